/*
 * Checks that fetch_role_credentials rejects a malformed endpoint with a system_error carrying
 * EINVAL and a message that quotes the address.
 */
#include "client/role_source.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tev {
namespace {

// An address the role services cannot be asked at is refused before anything is sent.
TEST(RoleSource, RefusesUnusableAddresses) {
    struct Case {
        const char* endpoint;
        const char* message;
    };
    // A port fails both when it is too large (70000) and when other characters follow its digits
    // (80x), with the same message.
    const Case cases[] = {
        {"169.254.169.254", "Not an http or https address: 169.254.169.254"},
        {"ftp://127.0.0.1", "Not an http or https address: ftp://127.0.0.1"},
        {"http://127.0.0.1:70000", "Port out of range 0-65535 in address: http://127.0.0.1:70000"},
        {"http://127.0.0.1:80x", "Port out of range 0-65535 in address: http://127.0.0.1:80x"},
        {"https://[::1", "No closing ']' in address: https://[::1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        // The address check has to hold for both sources.
        for (const auto source : {RoleRequest::Source::Sts, RoleRequest::Source::InstanceMetadata}) {
            RoleRequest request;
            request.source = source;
            request.endpoint = c.endpoint;
            try {
                fetch_role_credentials(request);
                // Returning normally is the failure here, since no row holds a usable address.
                ADD_FAILURE() << "accepted";
            } catch (const std::system_error& e) {
                EXPECT_EQ(e.code().value(), EINVAL);
                // Searched for rather than compared, as what() of a system_error also carries the
                // text of the error code.
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        }
    }
}

}  // namespace
}  // namespace tev
