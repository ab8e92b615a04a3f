/*
 * Parses dates in many notations and converts them to and from Unix time. Parser scans the text
 * once from left to right, and each number, word or sign fills whichever fields are still open, so
 * what a token means depends on what came before it; finish then checks the collected fields. The
 * DateTime methods do their calendar arithmetic through two helpers that count days from
 * 1970-01-01. The S3 and RFC 822 functions are thin layers over the same lenient parser.
 */
#include "common/dates.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>

#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day at the very end; January and February
    // belong to the previous year.
    y -= m <= 2;
    // An era is 400 years or 146097 days. The adjustment for negative years makes the division
    // round down instead of toward zero.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the year is 1969, era 4, year of era 369, day of year 306 and day of era
    // 135080; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civil_from_days(int64_t z, int& y, int& m, int& d) {
    // Undoes days_from_civil step by step, starting from the same shift of 719468 days.
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March as 0. Day 0 gives day of year 306 and mp 10, which is January,
    // so the year is raised by one from 1969 to 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(static_cast<int64_t>(yoe) + era * 400 + (m <= 2));
}

bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(int y, int m) {
    static constexpr std::array<int, 12> days = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Indexes the table with m - 1, so m must be 1 to 12; finish() tests the month before it calls
    // this.
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// 1-12 for an English month name or its three-letter abbreviation, else 0.
int month_from_word(const std::string& w) {
    static constexpr std::array<const char*, 12> names = {"january",   "february", "march",    "april",
                                                          "may",       "june",     "july",     "august",
                                                          "september", "october",  "november", "december"};
    for (int i = 0; i < 12; ++i) {
        std::string_view full = names[i];
        // Expects lower-case input. "sept" is the one abbreviation accepted beyond the
        // three-letter forms.
        if (w == full || (w.size() == 3 && full.substr(0, 3) == w) || (w == "sept" && i == 8)) return i + 1;
    }
    return 0;
}

// Offset in seconds of a zone name (UTC and the RFC 822 North American zones).
std::optional<int> zone_from_word(const std::string& w) {
    static const std::array<std::pair<const char*, int>, 12> zones = {{{"z", 0},
                                                                       {"utc", 0},
                                                                       {"ut", 0},
                                                                       {"gmt", 0},
                                                                       {"est", -5},
                                                                       {"edt", -4},
                                                                       {"cst", -6},
                                                                       {"cdt", -5},
                                                                       {"mst", -7},
                                                                       {"mdt", -6},
                                                                       {"pst", -8},
                                                                       {"pdt", -7}}};
    // The table holds whole hours: "est" gives -5 * 3600 = -18000.
    for (const auto& [name, hours] : zones)
        if (w == name) return hours * 3600;
    return std::nullopt;
}

// A single-use scanner: i_ is the next unread character, and an empty optional marks a field not
// yet found. It keeps a view, so the text must outlive the parser.
class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    DateTime run() {
        // Each branch consumes at least one character, which guarantees that the loop ends.
        while (i_ < s_.size()) {
            char c = s_[i_];
            if (std::isdigit(static_cast<unsigned char>(c))) {
                number();
            } else if (std::isalpha(static_cast<unsigned char>(c))) {
                word();
            } else if ((c == '+' || c == '-') && hour_ && !dt_.utc_offset && digit_at(i_ + 1)) {
                // A sign counts as a zone offset only once an hour is known, so a "-" before any
                // time is skipped as punctuation.
                offset();
            } else {
                ++i_;
            }
        }
        return finish();
    }

  private:
    bool digit_at(size_t k) const { return k < s_.size() && std::isdigit(static_cast<unsigned char>(s_[k])); }
    bool alpha_at(size_t k) const { return k < s_.size() && std::isalpha(static_cast<unsigned char>(s_[k])); }

    std::string_view digits() {
        size_t start = i_;
        while (digit_at(i_)) ++i_;
        return s_.substr(start, i_ - start);
    }
    std::string_view letters() {
        size_t start = i_;
        while (alpha_at(i_)) ++i_;
        return s_.substr(start, i_ - start);
    }
    // Saturates, so that absurd digit runs fail validation instead of overflowing.
    static int to_int(std::string_view d) {
        int v = 0;
        for (char c : d) {
            // Up to this limit v * 10 + 9 is at most 999999999, which fits an int.
            if (v > 99999999) return 999999999;
            v = v * 10 + (c - '0');
        }
        return v;
    }
    static int full_year(std::string_view d) {
        int v = to_int(d);
        // One or two digits pivot at 69: 68 becomes 2068 and 69 becomes 1969.
        if (d.size() <= 2) return v < 69 ? 2000 + v : 1900 + v;
        return v;
    }

    void set_date(int y, int m, int d) {
        if (year_) return;  // the first full date wins; later numbers are noise
        year_ = y;
        month_ = m;
        day_ = d;
    }

    void number() {
        size_t start = i_;
        std::string_view d = digits();
        char next = i_ < s_.size() ? s_[i_] : '\0';

        // The shapes are tried from most to least specific, and each returns once it has matched.
        // This one needs three numbers with the same separator twice.
        if ((next == '-' || next == '/' || next == '.') && !year_) {
            if (digit_at(i_ + 1)) {
                size_t save = i_;
                ++i_;
                std::string_view d2 = digits();
                if (i_ < s_.size() && s_[i_] == next && digit_at(i_ + 1)) {
                    ++i_;
                    std::string_view d3 = digits();
                    // Four leading digits mean year first. Otherwise a first number above 12 must
                    // be the day: 27/06/2020 is 27 June, while 06/07/2020 is read as 7 June.
                    if (d.size() == 4)
                        set_date(to_int(d), to_int(d2), to_int(d3));
                    else if (to_int(d) > 12)
                        set_date(full_year(d3), to_int(d2), to_int(d));
                    else
                        set_date(full_year(d3), to_int(d), to_int(d2));
                    return;
                }
                // No third part followed, so step back to the separator; d is then judged alone by
                // the rules below and the second number is scanned again later.
                i_ = save;
            } else if (alpha_at(i_ + 1)) {
                // 27-Jun-20 (RFC 850)
                size_t save = i_;
                ++i_;
                int m = month_from_word(to_lower(letters()));
                // The second separator must equal the first; a word that is no month also leads to
                // the step back below.
                if (m && i_ < s_.size() && s_[i_] == next && digit_at(i_ + 1)) {
                    ++i_;
                    std::string_view y = digits();
                    set_date(full_year(y), m, to_int(d));
                    return;
                }
                i_ = save;
            }
        }
        // The first clock time wins. Seconds are optional, and a fraction is read only after them.
        if (next == ':' && d.size() <= 2 && digit_at(i_ + 1) && !hour_) {
            hour_ = to_int(d);
            ++i_;
            minute_ = to_int(digits());
            if (i_ < s_.size() && s_[i_] == ':' && digit_at(i_ + 1)) {
                ++i_;
                second_ = to_int(digits());
                fraction();
            }
            return;
        }
        if (d.size() == 8 && !year_) {  // 20200627 (ISO 8601 basic)
            set_date(to_int(d.substr(0, 4)), to_int(d.substr(4, 2)), to_int(d.substr(6, 2)));
            return;
        }
        // A compact time needs a date before it and a "T" directly in front, which word() has
        // already consumed; otherwise four digits could be a year.
        if ((d.size() == 6 || d.size() == 4) && year_ && !hour_ && start > 0 &&
            (s_[start - 1] == 'T' || s_[start - 1] == 't')) {  // T155634 / T1556
            hour_ = to_int(d.substr(0, 2));
            minute_ = to_int(d.substr(2, 2));
            if (d.size() == 6) second_ = to_int(d.substr(4, 2));
            fraction();
            return;
        }
        // Loose numbers go by size and order: in "27 Jun 20" the 27 is the day, and 20 becomes the
        // year 2020 because day and month are already set.
        if (d.size() == 4 && !year_) {
            year_ = to_int(d);
        } else if (d.size() <= 2 && !day_) {
            day_ = to_int(d);
        } else if (d.size() <= 2 && day_ && !year_ && month_) {
            year_ = full_year(d);
        }
        // Anything else is noise.
    }

    void fraction() {
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == ',') && digit_at(i_ + 1)) {
            ++i_;
            std::string_view f = digits();
            std::string us(f.substr(0, 6));
            // Cut or padded to six digits so that the value is in microseconds: ".5" gives 500000
            // and ".1234567" gives 123456.
            us.resize(6, '0');
            dt_.microsecond = to_int(us);
        }
    }

    void word() {
        std::string w = to_lower(letters());
        if (w == "t" && digit_at(i_)) return;  // date/time separator
        // The first month name wins; a later one falls through to the checks below.
        if (int m = month_from_word(w); m && !month_) {
            month_ = m;
            return;
        }
        if ((w == "am" || w == "pm") && hour_) {
            // Clearing 12 first makes 12 am hour 0 and 12 pm hour 12, while 3 pm becomes 15. An
            // hour such as 13 with pm ends up at 25 and fails in finish().
            if (*hour_ == 12) *hour_ = 0;
            if (w == "pm") *hour_ += 12;
            return;
        }
        // Zone names count once an hour or a year is known, and the first zone found is kept.
        if (auto z = zone_from_word(w); z && (hour_ || year_) && !dt_.utc_offset) {
            dt_.utc_offset = *z;
            return;
        }
        // Weekday names and other words are ignored.
    }

    void offset() {
        int sign = s_[i_] == '-' ? -1 : 1;
        ++i_;
        std::string_view d = digits();
        int h = 0, m = 0;
        // Reads "+0530", "+05:30" and "+5"; the first two give 5 * 3600 + 30 * 60 = 19800 seconds.
        if (d.size() == 4) {
            h = to_int(d.substr(0, 2));
            m = to_int(d.substr(2, 2));
        } else if (d.size() <= 2) {
            h = to_int(d);
            if (i_ < s_.size() && s_[i_] == ':' && digit_at(i_ + 1)) {
                ++i_;
                m = to_int(digits());
            }
        } else {
            // Three digits or more than four fit no offset form; they are consumed and the zone
            // stays open.
            return;
        }
        // Huge minute runs would overflow int; capped, they fail the range check in finish().
        const int64_t secs = std::min<int64_t>(int64_t{h} * 3600 + int64_t{m} * 60, 86400);
        dt_.utc_offset = sign * static_cast<int>(secs);
    }

    DateTime finish() {
        // Year, month and day are required. A missing time becomes midnight, and a missing zone
        // stays empty.
        if (!year_ || !month_ || !day_) throw DateParseError("Unable to parse date: '" + log_safe(s_) + "'");
        dt_.year = *year_;
        dt_.month = *month_;
        dt_.day = *day_;
        dt_.hour = hour_.value_or(0);
        dt_.minute = minute_;
        dt_.second = second_;
        // The order matters: the month range is tested before days_in_month uses it as an index.
        // Second 60 is rejected.
        bool valid = dt_.year >= 1 && dt_.year <= 9999 && dt_.month >= 1 && dt_.month <= 12 && dt_.day >= 1 &&
                     dt_.day <= days_in_month(dt_.year, dt_.month) && dt_.hour <= 23 && dt_.minute <= 59 &&
                     dt_.second <= 59 &&
                     (!dt_.utc_offset || (*dt_.utc_offset > -86400 && *dt_.utc_offset < 86400));
        if (!valid) throw DateParseError("Date out of range: '" + log_safe(s_) + "'");
        return dt_;
    }

    std::string_view s_;
    size_t i_ = 0;
    DateTime dt_;
    std::optional<int> year_, month_, day_, hour_;
    int minute_ = 0, second_ = 0;
};

}  // namespace

int64_t DateTime::to_unix() const {
    int64_t t = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // Local time minus offset is UTC: midnight on 1970-01-01 at +01:00 gives -3600. Without a zone
    // the time is taken as UTC, and microseconds are not included.
    return t - utc_offset.value_or(0);
}

std::tm DateTime::to_tm() const {
    // Carries the wall clock as stored, without applying utc_offset.
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    int64_t days = days_from_civil(year, month, day);
    // The remainder lies between -6 and 6, so adding 11 keeps it positive: day 0 gives 11 % 7 = 4,
    // Thursday, and day -1 gives 3, Wednesday.
    tm.tm_wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    tm.tm_yday = static_cast<int>(days - days_from_civil(year, 1, 1));
    tm.tm_isdst = 0;
    return tm;
}

std::string DateTime::format(const char* fmt) const {
    std::tm tm = to_tm();
    char buf[256];
    size_t n = std::strftime(buf, sizeof(buf), fmt, &tm);
    // strftime returns 0 when the result does not fit the buffer, and the text is then empty.
    return std::string(buf, n);
}

DateTime DateTime::from_unix(int64_t epoch) {
    DateTime dt;
    // Rounds down for negative times so that rem stays within 0 to 86399: epoch -1 gives day -1
    // and rem 86399, which is 1969-12-31 23:59:59.
    int64_t days = epoch >= 0 ? epoch / 86400 : -((-epoch + 86399) / 86400);
    int64_t rem = epoch - days * 86400;
    civil_from_days(days, dt.year, dt.month, dt.day);
    dt.hour = static_cast<int>(rem / 3600);
    dt.minute = static_cast<int>(rem % 3600 / 60);
    dt.second = static_cast<int>(rem % 60);
    return dt;
}

DateTime DateTime::plus_seconds(int64_t seconds) const {
    // Shift the wall clock as if it were UTC, then put the zone back.
    DateTime naive = *this;
    // With the zone left in, to_unix() would subtract the offset and the result would be shifted
    // by it.
    naive.utc_offset.reset();
    DateTime out = from_unix(naive.to_unix() + seconds);
    out.microsecond = microsecond;
    out.utc_offset = utc_offset;
    return out;
}

DateTime parse_date_lenient(std::string_view text) {
    return Parser(text).run();
}

DateTime dateS3toDateTime(std::string_view text) {
    // Fractional seconds are not kept: every "." with its digits becomes ".000".
    std::string t;
    t.reserve(text.size() + 4);
    for (size_t i = 0; i < text.size(); ++i) {
        t += text[i];
        if (text[i] == '.') {
            while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
            // A "." without digits after it also gains the zeros.
            t += "000";
        }
    }
    return parse_date_lenient(t);
}

int64_t dateS3toUnix(std::string_view text) {
    return dateS3toDateTime(text).to_unix();
}

DateTime dateRFC822toDateTime(std::string_view text) {
    return parse_date_lenient(text);
}

int64_t dateRFC822toUnix(std::string_view text) {
    // Unlike the S3 variant, the text reaches the parser unchanged.
    return dateRFC822toDateTime(text).to_unix();
}

std::string formatDateTime(std::string_view text) {
    // Shows the wall clock as written, with no change of zone: "2020-06-27T15:56:34.123Z" becomes
    // "2020-06-27 15:56".
    return dateS3toDateTime(text).format("%Y-%m-%d %H:%M");
}

}  // namespace tev
