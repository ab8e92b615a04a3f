#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tev::clock {

using TimePoint = std::chrono::system_clock::time_point;
using TimeSource = std::function<TimePoint()>;

// Current time for signatures and expiries; the system clock unless a source is set.
TimePoint now();
// Whole epoch seconds of now().
int64_t epoch_seconds();
// now() as an HTTP date ("Tue, 15 Dec 2026 10:00:00 +0000"), in English whatever the locale.
std::string http_date_now();

// Replaces the time source; an empty function restores the system clock. Meant for set-up and tests,
// not for switching while worker threads sign.
void set_time_source(TimeSource source);

// Sets a fixed time for the life of the object and restores the previous source afterwards.
class ScopedFixedTime {
  public:
    explicit ScopedFixedTime(TimePoint fixed);
    ~ScopedFixedTime();
    ScopedFixedTime(const ScopedFixedTime&) = delete;
    ScopedFixedTime& operator=(const ScopedFixedTime&) = delete;

  private:
    TimeSource previous_;
};

// The time point of a UTC calendar time (for fixed times in tests and fixtures).
TimePoint from_utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

}  // namespace tev::clock
