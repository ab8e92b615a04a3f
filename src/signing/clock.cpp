#include "signing/clock.hpp"

#include <mutex>

namespace tev::clock {

namespace {
std::mutex g_mutex;
TimeSource g_source;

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

void set_time_source(TimeSource source) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_source = std::move(source);
}

ScopedFixedTime::ScopedFixedTime(TimePoint fixed) : previous_(current_source()) {
    set_time_source([fixed] { return fixed; });
}

ScopedFixedTime::~ScopedFixedTime() {
    set_time_source(std::move(previous_));
}

TimePoint from_utc(int year, int month, int day, int hour, int minute, int second) {
    using namespace std::chrono;
    const sys_days d =
        year_month_day{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                       std::chrono::day{static_cast<unsigned>(day)}};
    return TimePoint{d} + hours{hour} + minutes{minute} + seconds{second};
}

}  // namespace tev::clock
