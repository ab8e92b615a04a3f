#include <time.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>

#include "cli/handlers.hpp"
#include "client/signing_settings.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/clock.hpp"
#include "signing/sigv2.hpp"
#include "signing/sigv4.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kMaxV4Lifetime = 7 * kSecondsPerDay;
constexpr int64_t kEarliestExpiryDate = 1104508800;  // 2005-01-01 UTC
constexpr int64_t kLatestExpiryDate = 4070880000;    // 2099-01-01 UTC

constexpr const char* kDayError = "the day value is error, please reenter";
constexpr const char* kDateError =
    "the date value is error, it must be timestamp(20050101-20990101), "
    "you can get one with: date -d 'now + 1 year' +%s";

bool all_digits(const std::string& s) {
    return s.find_first_not_of("0123456789") == std::string::npos;
}

// Epoch seconds of the local wall-clock time `days` days from now, the fraction dropped.
int64_t local_days_from_now(int64_t days) {
    const time_t now = std::chrono::system_clock::to_time_t(clock::now());
    struct tm tm {};
    localtime_r(&now, &tm);
    if (days > INT_MAX - 31 - tm.tm_mday) throw ParameterError(kDayError);
    tm.tm_mday += static_cast<int>(days);
    tm.tm_isdst = -1;
    const time_t later = mktime(&tm);
    if (later == static_cast<time_t>(-1)) throw ParameterError(kDayError);
    return static_cast<int64_t>(later);
}

struct Expiry {
    int64_t epoch;     // absolute, for version 2
    int64_t lifetime;  // seconds from now, for version 4
};

// An absolute expiry, checked against the years a signature may name.
Expiry expiry_at(std::optional<int64_t> date) {
    if (!date || *date < kEarliestExpiryDate || *date > kLatestExpiryDate) throw ParameterError(kDateError);
    return {*date, *date - clock::epoch_seconds()};
}

Expiry expiry_from_config(const Config& cfg) {
    if (!all_digits(cfg.expiry_days) || !all_digits(cfg.expiry_date)) throw ParameterError(kDayError);

    if (!cfg.expiry_date.empty()) return expiry_at(parse_int64(cfg.expiry_date));
    int64_t days = 1;
    if (!cfg.expiry_days.empty()) {
        const auto parsed = parse_int64(cfg.expiry_days);
        if (!parsed) throw ParameterError(kDayError);
        days = *parsed;
    }
    return {local_days_from_now(days), days * kSecondsPerDay};
}

// The synopsis's second word: an epoch, or "+" and the seconds from now.
Expiry expiry_from_word(const std::string& word) {
    const bool offset = word.starts_with("+");
    const std::string digits = offset ? word.substr(1) : word;
    std::optional<int64_t> value;
    if (!digits.empty() && all_digits(digits)) value = parse_int64(digits);
    if (!value || !offset) return expiry_at(value);
    // Beyond the latest date either way; checked before the sum so it cannot overflow.
    if (*value > kLatestExpiryDate) throw ParameterError(kDateError);
    // The lifetime is the offset itself, whatever second the clock reads now.
    return {expiry_at(clock::epoch_seconds() + *value).epoch, *value};
}

}  // namespace

int cmd_sign(std::vector<std::string>& args) {
    const std::string string_to_sign = args.empty() ? std::string() : args.back();
    log::debug("string-to-sign: " + quoted_repr(string_to_sign));
    output("Signature: " + sign_string_v2(string_to_sign, signing_keys_of(Config::instance().credentials())));
    return EX_OK;
}

int cmd_signurl(std::vector<std::string>& args) {
    const Config& cfg = Config::instance();
    if (args.size() > 2) throw ParameterError("Expecting one Tevra URI and at most one expiry");
    // The URI first: words in the wrong order are named as such, not as a bad expiry.
    const auto uri = S3Uri::parse(args.empty() ? std::string() : args.front());
    if (uri->type() != S3UriS3::kType) throw ParameterError("Must be S3Uri. Got: " + uri->uri());
    log::debug("url to sign: " + quoted_repr(uri->uri()));
    const Expiry expiry = args.size() == 2 ? expiry_from_word(args[1]) : expiry_from_config(cfg);

    if (cfg.signature_v4) {
        log::debug("the expiry is " + std::to_string(expiry.lifetime));
        if (expiry.lifetime > kMaxV4Lifetime) throw ParameterError("the v4 presign can't exceed 7 days");
        output(sign_url_v4(uri->as<S3UriS3>(), expiry.lifetime, presign_settings_from(cfg)));
    } else {
        output(sign_url_v2(uri->as<S3UriS3>(), expiry.epoch, presign_settings_from(cfg)));
    }
    return EX_OK;
}

}  // namespace tev
