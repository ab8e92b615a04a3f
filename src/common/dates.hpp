#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tev {

// A date text that even the lenient parser cannot read.
class DateParseError : public std::invalid_argument {
  public:
    using std::invalid_argument::invalid_argument;
};

// A parsed date-time as written in its text: wall-clock fields plus the zone offset when the text
// names one (none for a date-time without a zone).
struct DateTime {
    int year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int microsecond = 0;
    std::optional<int> utc_offset;  // seconds east of UTC

    // Whole epoch seconds; a date-time without a zone counts as UTC.
    int64_t to_unix() const;
    // The wall-clock fields as a broken-down time (no zone conversion).
    std::tm to_tm() const;
    // strftime() of the wall-clock fields.
    std::string format(const char* fmt) const;
    // The same instant shifted by `seconds`, keeping the zone.
    DateTime plus_seconds(int64_t seconds) const;
    // Wall-clock fields of a UTC epoch value.
    static DateTime from_unix(int64_t epoch);

    bool operator==(const DateTime&) const = default;
};

// Lenient parser: ISO 8601 (extended and basic forms), RFC 822/1123/850 and asctime dates. Words that
// are not part of a date are ignored; the zone written in the text is kept. Throws DateParseError.
DateTime parse_date_lenient(std::string_view text);

// Service dates (ISO 8601 as in listings); fractional seconds are dropped.
DateTime dateS3toDateTime(std::string_view text);
int64_t dateS3toUnix(std::string_view text);

// HTTP header dates (RFC 822/1123) and ISO dates alike.
DateTime dateRFC822toDateTime(std::string_view text);
int64_t dateRFC822toUnix(std::string_view text);

// A service date as "%Y-%m-%d %H:%M", without converting the zone.
std::string formatDateTime(std::string_view text);

}  // namespace tev
