#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "client/signing_settings.hpp"
#include "config/config.hpp"
#include "signing/clock.hpp"

namespace tev::testing_support {

// The key pair of the published AWS signing examples.
inline constexpr const char* kExampleAccessKey = "AKIAIOSFODNN7EXAMPLE";
inline constexpr const char* kExampleSecretKey = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";

// Gives each test the example keys and endpoint, a fixed clock at 2013-05-24 00:00:00 UTC and UTC as
// the local zone; restores the configuration, the clock and TZ afterwards.
class SigningTest : public ::testing::Test {
  public:
    // What the client would hand the signers for the configuration as the test set it.
    static SigningKeys keys() { return signing_keys_of(Config::instance().credentials()); }
    static PresignSettings presign() { return presign_settings_from(Config::instance()); }

  protected:
    void SetUp() override {
        saved_config_ = Config::instance();
        if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
        setenv("TZ", "UTC", 1);
        tzset();
        Config& cfg = Config::instance();
        cfg.access_key = kExampleAccessKey;
        cfg.secret_key = kExampleSecretKey;
        cfg.host_base = "s3.amazonaws.com";
        cfg.host_bucket = "%(bucket)s.s3.amazonaws.com";
        cfg.use_https = true;
        cfg.content_disposition.clear();
        cfg.content_type.clear();
        cfg.expiry_days.clear();
        cfg.expiry_date.clear();
        cfg.signature_v4 = false;
        clock::set_time_source([this] { return now_; });
    }

    void TearDown() override {
        clock::set_time_source(nullptr);
        Config::instance() = saved_config_;
        if (saved_tz_)
            setenv("TZ", saved_tz_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

    static constexpr int64_t kExampleEpoch = 1369353600;  // 2013-05-24T00:00:00Z
    clock::TimePoint now_ = clock::from_utc(2013, 5, 24);

  private:
    Config saved_config_;
    std::optional<std::string> saved_tz_;
};

}  // namespace tev::testing_support
