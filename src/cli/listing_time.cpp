#include "cli/listing_time.hpp"

#include <cstdint>

#include "common/dates.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Listing times are shown as the service's UTC time plus 8 hours; "" when the text does not parse.
std::string convert_date_data8(const std::string& text) {
    try {
        DateTime dt = parse_date_lenient(text);
        return DateTime::from_unix(dt.to_unix() + kShownTimeOffset).format("%Y-%m-%d %H:%M");
    } catch (const std::exception&) {
        return "";
    }
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civil_from_days(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp + (mp < 10 ? 3 : -9);
    y = yoe + era * 400 + (m <= 2);
}

// Minutes since the epoch (UTC) with the seconds and milliseconds of a listing date.
struct ListedInstant {
    int64_t minutes;
    int second;  // 0-60
    int millis;
};

// The form every listing date has, "YYYY-MM-DDTHH:MM:SS[.fff]Z", read directly: the lenient parser costs
// more than the rest of a listing line. Anything else (or an impossible date) takes the slow path.
std::optional<ListedInstant> read_listing_date(std::string_view t) {
    auto num = [&](size_t at, size_t len, int64_t& out) {
        out = 0;
        for (size_t i = at; i < at + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    if (t.size() < 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':')
        return {};
    size_t end = 19;
    int millis = 0;
    if (t[end] == '.') {
        ++end;
        for (int scale = 100; end < t.size() && t[end] >= '0' && t[end] <= '9'; ++end, scale /= 10)
            millis += (t[end] - '0') * scale;
    }
    if (end + 1 != t.size() || t[end] != 'Z') return {};
    int64_t y, mo, d, h, mi, s;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
        !num(17, 2, s))
        return {};
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || s > 60) return {};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (mo == 2 && d == 29 && !leap) return {};
    return ListedInstant{(days_from_civil(y, mo, d) * 24 + h) * 60 + mi, static_cast<int>(s), millis};
}

int64_t floor_div(int64_t a, int64_t b) {
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

// "YYYY-MM-DD HH:MM" of minutes since the epoch, then ":SS" when seconds are given; none outside years
// 0-9999.
std::optional<std::string> civil_text(int64_t minutes, std::optional<int64_t> seconds = std::nullopt) {
    const int64_t days = floor_div(minutes, 1440), rest = minutes - days * 1440;
    int64_t y, mo, d;
    civil_from_days(days, y, mo, d);
    if (y < 0 || y > 9999) return {};
    std::string out = seconds ? "0000-00-00 00:00:00" : "0000-00-00 00:00";
    auto put = [&out](size_t at, int64_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i, value /= 10)
            out[at + static_cast<size_t>(i)] = char('0' + value % 10);
    };
    put(0, y, 4);
    put(5, mo, 2);
    put(8, d, 2);
    put(11, rest / 60, 2);
    put(14, rest % 60, 2);
    if (seconds) put(17, *seconds, 2);
    return out;
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of an instant in epoch seconds.
std::optional<std::string> iso_text(int64_t epoch, int millis) {
    const int64_t minutes = floor_div(epoch, 60);
    auto out = civil_text(minutes, epoch - minutes * 60);
    if (!out) return {};
    (*out)[10] = 'T';
    *out += sformat(".%03dZ", millis);
    return out;
}

}  // namespace

// A date that even the plain formatter cannot read is a value failure, never shown raw.
std::string listing_time(const std::string& text) {
    if (auto fast = fast_listing_time(text)) return *fast;
    std::string converted = convert_date_data8(text);
    return converted.empty() ? formatDateTime(text) : converted;
}

std::optional<std::string> fast_listing_time(std::string_view text) {
    auto at = read_listing_date(text);
    if (!at) return {};
    // Shown as UTC plus 8 hours, like the slow path.
    return civil_text(at->minutes + 8 * 60);
}

std::optional<std::string> iso_utc_time(std::string_view text) {
    if (auto at = read_listing_date(text)) return iso_text(at->minutes * 60 + at->second, at->millis);
    try {
        const DateTime dt = parse_date_lenient(text);
        return iso_text(dt.to_unix(), dt.microsecond / 1000);
    } catch (const DateParseError&) {
        return {};
    }
}

std::string listing_iso_time(std::string_view text) {
    if (auto iso = iso_utc_time(text)) return *iso;
    // What the plain formatter reads, or its value failure.
    if (auto iso = iso_text(dateS3toUnix(text), 0)) return *iso;
    throw DateParseError("Date out of range: '" + log_safe(text) + "'");
}

}  // namespace tev
