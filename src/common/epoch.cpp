/*
 * Turns the forms in which a time may be given into epoch seconds. The text overload tries an
 * offset from now ("+N"), then a plain decimal number, then a C-style date in local time; text
 * that fits none ends in unconvertible(), which throws ParameterError.
 */
#include "common/epoch.hpp"

#include <locale.h>
#include <time.h>

#include <optional>
#include <string_view>

#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

[[noreturn]] void unconvertible(const std::string& shown) {
    throw ParameterError(sformat(
        "Unable to convert %s to an epoch time. Pass an epoch time. Try `date -d 'now + 1 year' +%%s` "
        "(shell) to get one.",
        shown.c_str()));
}

// Whole text as a decimal integer (surrounding blanks allowed), like the usual int() conversion. A
// "+" is refused: on its own it marks an offset, and "++5" or "+ +5" is no number.
std::optional<int64_t> parse_decimal(std::string_view text) {
    text = trim(text);
    if (!text.empty() && text.front() == '+') return std::nullopt;
    return parse_int64(text);
}

// The C library's default date form, read with English names whatever the user's locale.
bool parse_c_date(const std::string& text, std::tm& out) {
    // Created on the first call and kept for the life of the process. Should newlocale fail, the
    // handle is null and no text is accepted as a date.
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    out = std::tm{};
    const char* end = c_locale ? ::strptime_l(text.c_str(), "%a %b %d %H:%M:%S %Y", &out, c_locale) : nullptr;
    // Text left over after the year makes the whole date invalid.
    return end && *end == '\0';
}

}  // namespace

int64_t time_to_epoch(int64_t epoch) {
    return epoch;
}

double time_to_epoch(const std::tm& local) {
    // mktime normalises the fields it is given in place, so it works on a copy.
    std::tm copy = local;
    return static_cast<double>(std::mktime(&copy));
}

double time_to_epoch(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double>(when.time_since_epoch()).count();
}

double time_to_epoch(const std::string& text) {
    if (!text.empty() && text[0] == '+') {
        // "+3600" gives the current time plus 3600 seconds. A "+" text without a valid number
        // fails right away and is not tried as a date.
        if (auto delta = parse_decimal(std::string_view(text).substr(1)))
            return epoch_now() + static_cast<double>(*delta);
        unconvertible(quoted_repr(text));
    }
    if (auto value = parse_decimal(text)) return static_cast<double>(*value);
    std::tm tm{};
    if (parse_c_date(text, tm)) {
        // The parsed text does not say whether daylight saving time applies. A negative value lets
        // mktime find out; the zero left by parse_c_date() would mean standard time and could put
        // summer dates off by an hour.
        tm.tm_isdst = -1;
        const time_t t = std::mktime(&tm);
        // mktime's failure value goes on to unconvertible() below.
        if (t != static_cast<time_t>(-1)) return static_cast<double>(t);
    } else {
        log::debug(
            sformat("Failed to parse date with strptime: time data %s does not match format '%%a %%b %%d "
                    "%%H:%%M:%%S %%Y'",
                    quoted_repr(text).c_str()));
    }
    unconvertible(quoted_repr(text));
}

double epoch_now() {
    return time_to_epoch(std::chrono::system_clock::now());
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock keeps the result unaffected when the system time is adjusted meanwhile.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace tev
