/*
 * Checks the two rules that decide whether a failed request is sent again. For an exception,
 * retryable_failure_text returns a non-empty text if another attempt may help and otherwise throws
 * the same failure back; for an HTTP status, transient_status gives a plain yes or no.
 */
#include "client/retry_rules.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/net_errors.hpp"
#include "transport/socket.hpp"

namespace tev {
namespace {

TEST(RetryRules, OnlyFailuresAnotherAttemptCanMendAreRetried) {
    struct Case {
        const char* name;
        std::exception_ptr failure;
        bool retried;
    };
    // Exception pointers let unrelated types share one table. The system_error rows show that the
    // errno decides, not the type: ETIMEDOUT is retried, ECONNREFUSED and ECONNRESET are not.
    const Case cases[] = {
        {"time-out", std::make_exception_ptr(SocketTimeout("timed out")), true},
        {"timed-out errno", std::make_exception_ptr(std::system_error(ETIMEDOUT, std::generic_category())),
         true},
        {"short read", std::make_exception_ptr(std::runtime_error("EOF")), true},
        {"refused", std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category())), false},
        {"reset", std::make_exception_ptr(std::system_error(ECONNRESET, std::generic_category())), false},
        {"unknown host", std::make_exception_ptr(ResolveError("no such host")), false},
        {"tls", std::make_exception_ptr(S3SSLError("handshake")), false},
        {"settings", std::make_exception_ptr(ParameterError("no keys")), false},
        {"local file", std::make_exception_ptr(InvalidFileError("truncated")), false},
        {"interrupt", std::make_exception_ptr(Interrupted()), false},
        {"memory", std::make_exception_ptr(std::bad_alloc()), false},
    };
    for (const Case& c : cases) {
        // Stays true only if the call returns; a throw is how a final failure is reported.
        bool retried = true;
        try {
            EXPECT_FALSE(retryable_failure_text(c.failure).empty()) << c.name;
        } catch (...) {
            retried = false;
            // The failure itself comes back, not a stand-in.
            EXPECT_TRUE(std::current_exception() == c.failure) << c.name;
        }
        EXPECT_EQ(retried, c.retried) << c.name;
    }
}

TEST(RetryRules, TransientStatuses) {
    for (int status : {429, 500, 502, 503, 504}) EXPECT_TRUE(transient_status(status)) << status;
    // 501 and 507 are here because being in the 5xx range is not enough to be transient.
    for (int status : {200, 400, 403, 404, 409, 501, 507}) EXPECT_FALSE(transient_status(status)) << status;
}

}  // namespace
}  // namespace tev
