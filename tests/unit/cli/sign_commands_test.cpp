#include <gtest/gtest.h>

#include "cli/handlers.hpp"
#include "client/signing_settings.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "signing/signing_fixture.hpp"
#include "signing/sigv2.hpp"

namespace tev {
namespace {

class SignCommandsTest : public testing_support::SigningTest {
  protected:
    // Runs a handler; returns its exit code and what it printed.
    std::pair<int, std::string> run(int (*handler)(std::vector<std::string>&),
                                    std::vector<std::string> args) {
        ::testing::internal::CaptureStdout();
        int rc = -1;
        try {
            rc = handler(args);
        } catch (...) {
            ::testing::internal::GetCapturedStdout();
            throw;
        }
        return {rc, ::testing::internal::GetCapturedStdout()};
    }

    // The message of the ParameterError a signurl run raises, and that it printed nothing.
    std::string signurl_failure(std::vector<std::string> args) {
        ::testing::internal::CaptureStdout();
        std::string message = "(no failure)";
        try {
            cmd_signurl(args);
        } catch (const ParameterError& e) {
            message = e.what();
        }
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        return message;
    }

    static std::string param(const std::string& url, const std::string& name) {
        const auto start = url.find(name + "=");
        if (start == std::string::npos) return "";
        const auto value = start + name.size() + 1;
        return url.substr(value, url.find('&', value) - value);
    }
};

TEST_F(SignCommandsTest, SignPrintsTheSignatureOfTheLastArgument) {
    const auto [rc, out] =
        run(cmd_sign, {"ignored", "GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg"});
    EXPECT_EQ(rc, EX_OK);
    EXPECT_EQ(out, "Signature: bWq2s1WEIj+Ydj0vQ697zp+IXMU=\n");
    EXPECT_EQ(run(cmd_sign, {""}).second,
              "Signature: " + sign_string_v2("", signing_keys_of(Config::instance().credentials())) + "\n");
}

TEST_F(SignCommandsTest, SignurlDefaultsToVersion2AndOneDay) {
    const auto [rc, out] = run(cmd_signurl, {"tevra://examplebucket/test.txt"});
    EXPECT_EQ(rc, EX_OK);
    EXPECT_EQ(
        out.rfind("https://examplebucket.s3.amazonaws.com/test.txt?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE", 0),
        0u);
    EXPECT_EQ(param(out, "Expires"), std::to_string(kExampleEpoch + 86400));
}

TEST_F(SignCommandsTest, SignurlExpirySettings) {
    struct Case {
        const char* days;
        const char* date;
        bool v4;
        const char* param;
        int64_t expected;
    };
    const Case cases[] = {
        {"2", "", false, "Expires", kExampleEpoch + 2 * 86400},
        {"2", "", true, "X-Amz-Expires", 172800},
        {"", "", true, "X-Amz-Expires", 86400},
        {"7", "", true, "X-Amz-Expires", 604800},
        {"", "1400000000", false, "Expires", 1400000000},
        {"", "1369357200", true, "X-Amz-Expires", 3600},
        {"3", "1369357200", false, "Expires", 1369357200},                      // the date wins
        {"", "1104508800", true, "X-Amz-Expires", 1104508800 - kExampleEpoch},  // in the past: used as it is
    };
    Config& cfg = Config::instance();
    for (const auto& c : cases) {
        cfg.expiry_days = c.days;
        cfg.expiry_date = c.date;
        cfg.signature_v4 = c.v4;
        const auto [rc, out] = run(cmd_signurl, {"tevra://examplebucket/test.txt"});
        EXPECT_EQ(rc, EX_OK);
        EXPECT_EQ(param(out, c.param), std::to_string(c.expected)) << c.days << "/" << c.date << "/" << c.v4;
    }
}

TEST_F(SignCommandsTest, SignurlDaysFollowTheLocalWallClock) {
    // Europe/Berlin moves to summer time on 2013-03-31, so one local day from noon before is 23 hours.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    now_ = clock::from_utc(2013, 3, 30, 12);
    const auto [rc, out] = run(cmd_signurl, {"tevra://examplebucket/test.txt"});
    EXPECT_EQ(rc, EX_OK);
    EXPECT_EQ(param(out, "Expires"), std::to_string(clock::epoch_seconds() + 23 * 3600));
}

TEST_F(SignCommandsTest, SignurlVersion4MatchesThePublishedExample) {
    Config::instance().signature_v4 = true;
    const auto [rc, out] = run(cmd_signurl, {"tevra://examplebucket/test.txt"});
    EXPECT_EQ(rc, EX_OK);
    EXPECT_EQ(param(out, "X-Amz-Signature"),
              "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404\n");
}

TEST_F(SignCommandsTest, SignurlSecondWordIsTheExpiry) {
    struct Case {
        const char* word;
        bool v4;
        const char* param;
        int64_t expected;
    };
    const Case cases[] = {
        {"+3600", false, "Expires", kExampleEpoch + 3600},
        {"+604800", true, "X-Amz-Expires", 604800},
        {"1400000000", false, "Expires", 1400000000},
        {"1369357200", true, "X-Amz-Expires", 3600},
    };
    Config& cfg = Config::instance();
    cfg.expiry_days = "3";  // the word wins over the settings
    for (const auto& c : cases) {
        cfg.signature_v4 = c.v4;
        const auto [rc, out] = run(cmd_signurl, {"tevra://examplebucket/test.txt", c.word});
        EXPECT_EQ(rc, EX_OK);
        EXPECT_EQ(param(out, c.param), std::to_string(c.expected)) << c.word << "/" << c.v4;
    }
}

TEST_F(SignCommandsTest, SignurlFailures) {
    struct Case {
        const char* days;
        const char* date;
        bool v4;
        std::vector<std::string> args;
        const char* message_start;
    };
    const std::vector<std::string> uri{"tevra://b1x/k"};
    const Case cases[] = {
        {"-1", "", false, uri, "the day value is error, please reenter"},
        {"2d", "", false, uri, "the day value is error, please reenter"},
        {"", "+3600", false, uri, "the day value is error, please reenter"},
        {"99999999999999999999", "", false, uri, "the day value is error, please reenter"},
        {"9223372036854775807", "", true, uri, "the day value is error, please reenter"},
        {"8", "", true, uri, "the v4 presign can't exceed 7 days"},
        {"", "1104508799", false, uri, "the date value is error, it must be timestamp(20050101-20990101)"},
        {"", "4070880001", true, uri, "the date value is error, it must be timestamp(20050101-20990101)"},
        {"", "99999999999999999999999", false, uri, "the date value is error"},
        {"", "", false, {"+3600"}, "Must be S3Uri. Got: file://+3600"},
        {"", "", false, {"+3600", "tevra://b1x/k"}, "Must be S3Uri. Got: file://+3600"},
        {"", "", false, {"tevra://b1x/k", "+1h"}, "the date value is error"},
        {"", "", false, {"tevra://b1x/k", "+"}, "the date value is error"},
        {"", "", false, {"tevra://b1x/k", "-3600"}, "the date value is error"},
        {"", "", false, {"tevra://b1x/k", "1104508799"}, "the date value is error"},
        {"", "", false, {"tevra://b1x/k", "+9223372036854775807"}, "the date value is error"},
        {"", "", true, {"tevra://b1x/k", "+604801"}, "the v4 presign can't exceed 7 days"},
        {"", "", false, {"tevra://b1x/k", "+60", "+60"}, "Expecting one Tevra URI and at most one expiry"},
    };
    Config& cfg = Config::instance();
    for (const auto& c : cases) {
        cfg.expiry_days = c.days;
        cfg.expiry_date = c.date;
        cfg.signature_v4 = c.v4;
        const std::string message = signurl_failure(c.args);
        EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << message;
    }
    cfg.expiry_days = "";
    cfg.expiry_date = "1";
    EXPECT_NE(signurl_failure({"tevra://b1x/k"}).find("date -d 'now + 1 year' +%s"), std::string::npos);
}

}  // namespace
}  // namespace tev
