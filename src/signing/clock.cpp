/*
 * Supplies the current time through one process-wide source that can be replaced, with the system
 * clock behind it when the source is empty. Epoch seconds and HTTP dates both derive from now(),
 * so a fixed source changes them together. A mutex guards each access to the source.
 */
#include "signing/clock.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tev::clock {

namespace {
std::mutex g_mutex;
TimeSource g_source;

// Returns a copy so that the source is called after the lock is released; a source that itself
// calls into this clock then cannot deadlock.
TimeSource current_source() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_source;
}
}  // namespace

TimePoint now() {
    TimeSource source = current_source();
    return source ? source() : std::chrono::system_clock::now();
}

int64_t epoch_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
}

std::string http_date_now() {
    // Fixed tables, because strftime would take the names from the locale.
    static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t t = epoch_seconds();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                  kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

void set_time_source(TimeSource source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_source = std::move(source);
}

// The old source is saved before the body replaces it. Nested objects must end in reverse order,
// or an outer time comes back.
ScopedFixedTime::ScopedFixedTime(TimePoint fixed) : previous_(current_source()) {
    set_time_source([fixed] { return fixed; });
}

ScopedFixedTime::~ScopedFixedTime() {
    set_time_source(std::move(previous_));
}

TimePoint from_utc(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    // sys_days counts days from 1970-01-01, so 2 January 1970 at 01:00 becomes 86400 + 3600 =
    // 90000 seconds.
    const sys_days d =
        year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    return TimePoint{d} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace tev::clock
