/*
 * Checks how a caught failure becomes an exit code and a text on standard error. Each case throws
 * inside a lambda; map() catches the exception, passes it to exit_code_for_failure and returns the
 * code with the captured text. Failures with a known meaning are compared by exact text, so even a
 * changed space fails them, while the crash report and the out-of-memory advice are searched for
 * the parts that matter.
 */
#include "cli/failures.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <system_error>

#include "cli/commands.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/net_errors.hpp"

namespace tev {
namespace {

struct Outcome {
    int rc;
    std::string err;
};

// Runs the thrower and records what exit_code_for_failure makes of its exception. A thrower that
// returned normally would leave e null, so each one has to throw.
Outcome map(const std::function<void()>& thrower) {
    std::exception_ptr e;
    try {
        thrower();
    } catch (...) {
        // The exception_ptr keeps the exception object alive after the catch block ends, and it
        // can hold any type, including the int thrown by a later case.
        e = std::current_exception();
    }
    testing::internal::CaptureStderr();
    int rc = exit_code_for_failure(e);
    return {rc, testing::internal::GetCapturedStderr()};
}

Response response(int status, const std::string& reason, const std::string& body) {
    Response r;
    r.status = status;
    r.reason = reason;
    r.data = body;
    return r;
}

// For a std::system_error the errno decides: ECONNREFUSED and EHOSTUNREACH give
// EX_CONNECTIONREFUSED with a text, but EPIPE gives EX_IOERR in silence. ExitRequest(3) is silent
// too and returns its own 3.
TEST(FailureMap, MessagesAndCodes) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int rc;
        std::string err;
    } cases[] = {
        {"parameter", [] { throw ParameterError("bad"); }, EX_USAGE, "ERROR: Parameter problem: bad\n"},
        {"invalid file", [] { throw InvalidFileError("nofile"); }, EX_USAGE,
         "ERROR: Parameter problem: nofile\n"},
        {"upload", [] { throw S3UploadError("up"); }, EX_TEMPFAIL,
         "ERROR: S3 Temporary Error: up.  Please try again later.\n"},
        {"download", [] { throw S3DownloadError("down"); }, EX_TEMPFAIL,
         "ERROR: S3 Temporary Error: down.  Please try again later.\n"},
        {"request", [] { throw S3RequestError("req"); }, EX_TEMPFAIL,
         "ERROR: S3 Temporary Error: req.  Please try again later.\n"},
        {"s3 error", [] { throw S3Error(response(503, "Service Unavailable", "")); }, EX_SERVICE,
         "ERROR: Tevra error: 503 (Service Unavailable)\n"},
        {"tls", [] { throw S3SSLCertificateError("bad cert"); }, EX_ACCESSDENIED,
         "ERROR: SSL certificate verification failure: bad cert\n"},
        {"exit", [] { throw ExitRequest(3); }, 3, ""},
        {"refused", [] { throw std::system_error(ECONNREFUSED, std::generic_category(), "c"); },
         EX_CONNECTIONREFUSED, "ERROR: Could not connect to server: c: Connection refused\n"},
        {"unreachable", [] { throw std::system_error(EHOSTUNREACH, std::system_category(), "h"); },
         EX_CONNECTIONREFUSED, "ERROR: Could not connect to server: h: No route to host\n"},
        {"pipe", [] { throw std::system_error(EPIPE, std::generic_category(), "p"); }, EX_IOERR, ""},
        {"resolve", [] { throw ResolveError("Name or service not known"); }, EX_IOERR,
         "ERROR: Name or service not known\n"
         "ERROR: Connection Error: Error resolving a server hostname.\n"
         "Please check the servers address specified in 'host_base', 'host_bucket', 'cloudfront_host', "
         "'website_endpoint'\n"},
    };
    for (const auto& c : cases) {
        Outcome o = map(c.thrower);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_EQ(o.err, c.err) << c.name;
    }
}

TEST(FailureMap, NotFoundErrorUsesStatusCode) {
    const std::string body =
        "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does not exist."
        "</Message></Error>";
    // The Code from the XML body takes the place of the reason phrase, so NoSuchKey appears where
    // Not Found would, followed by the Message. Status 404 selects EX_NOTFOUND, whereas 503 in the
    // table above gives EX_SERVICE.
    Outcome o = map([&] { throw S3Error(response(404, "Not Found", body)); });
    EXPECT_EQ(o.rc, EX_NOTFOUND);
    EXPECT_EQ(o.err, "ERROR: Tevra error: 404 (NoSuchKey): The specified key does not exist.\n");
}

TEST(FailureMap, CrashReportRows) {
    struct Case {
        const char* name;
        std::function<void()> thrower;
        int rc;
        std::string problem;
    } cases[] = {
        {"response", [] { throw S3ResponseError("odd answer"); }, EX_SOFTWARE,
         "Problem: S3ResponseError: odd answer\n"},
        {"other errno", [] { throw std::system_error(EACCES, std::generic_category(), "open"); }, EX_IOERR,
         "Problem: system_error: open: Permission denied\n"},
        {"general", [] { throw std::runtime_error("unexpected state"); }, EX_GENERAL,
         "Problem: runtime_error: unexpected state\n"},
        {"not a std exception", [] { throw 7; }, EX_GENERAL, "Problem: int: \n"},
    };
    for (const auto& c : cases) {
        Outcome o = map(c.thrower);
        EXPECT_EQ(o.rc, c.rc) << c.name;
        EXPECT_NE(o.err.find("An unexpected error has occurred."), std::string::npos) << c.name;
        // The problem line shows the type name without its namespace, runtime_error for
        // std::runtime_error. A thrown int has no message, so nothing follows its second colon and
        // space.
        EXPECT_NE(o.err.find(c.problem), std::string::npos) << c.name << "\n" << o.err;
    }
}

TEST(FailureMap, OutOfMemory) {
    Outcome o = map([] { throw std::bad_alloc(); });
    EXPECT_EQ(o.rc, EX_OSERR);
    EXPECT_NE(o.err.find("exceeded the memory available"), std::string::npos);
    EXPECT_NE(o.err.find("750,000 files"), std::string::npos);
    // Running out of memory prints its own advice and must not add the general crash report.
    EXPECT_EQ(o.err.find("An unexpected error"), std::string::npos);
}

}  // namespace
}  // namespace tev
