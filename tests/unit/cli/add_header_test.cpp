#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/entry.hpp"
#include "client/client_fixture.hpp"
#include "config/test_env.hpp"

namespace tev {
namespace {

using AddHeaderTest = clienttest::LoopbackClientTest;

// A header value that could never be sent ends the run as a parameter problem before any request.
TEST_F(AddHeaderTest, UnsendableValueStopsTheRunBeforeAnyRequest) {
    test::ScopedEnv env;
    env.set("AWS_EC2_METADATA_DISABLED", "true");
    clienttest::ScriptedServer server({clienttest::answer(200, "OK", "<ListAllMyBucketsResult/>")});
    const std::string config =
        env.write_file("c.cfg",
                       "[default]\naccess_key = AK\nsecret_key = SK\nuse_https = False\n"
                       "host_bucket = nobucket.test\nhost_base = 127.0.0.1:" +
                           std::to_string(server.port()) + "\n");
    std::vector<std::string> words = {"tevcli", "-c", config, "--add-header=X-A:b\r\nX-Injected: 1", "ls"};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStderr();
    const int rc = cli_main(static_cast<int>(argv.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ERROR: Parameter problem: Invalid character(s) in header value of 'X-A': \"\\r\\n\"\n");
    EXPECT_EQ(rc, 64);
    EXPECT_TRUE(server.requests().empty());

    // The same run with a clean value does reach the server.
    words[3] = "--add-header=X-A:b";
    argv.clear();
    for (auto& w : words) argv.push_back(w.data());
    testing::internal::CaptureStdout();
    EXPECT_EQ(cli_main(static_cast<int>(argv.size()), argv.data()), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(server.requests().size(), 1u);
}

}  // namespace
}  // namespace tev
