#include "signing/clock.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(Clock, FixedTimeIsScopedAndRestored) {
    const auto outer = clock::from_utc(2020, 2, 29, 23, 59, 58);
    {
        clock::ScopedFixedTime fixed(outer);
        EXPECT_EQ(clock::epoch_seconds(), 1583020798);
        {
            clock::ScopedFixedTime inner(clock::from_utc(1970, 1, 1));
            EXPECT_EQ(clock::epoch_seconds(), 0);
        }
        EXPECT_EQ(clock::now(), outer);
    }
    // Back on the system clock.
    const auto before = std::chrono::system_clock::now();
    EXPECT_GE(clock::now(), before);
}

// Request and CDN dates are English whatever the process locale says.
TEST(Clock, HttpDateOfTheClockInEnglish) {
    clock::ScopedFixedTime fixed(clock::from_utc(2020, 2, 29, 23, 59, 58));
    EXPECT_EQ(clock::http_date_now(), "Sat, 29 Feb 2020 23:59:58 +0000");
}

TEST(Clock, SourceFunctionIsCalledOnEveryRead) {
    int64_t tick = 0;
    clock::set_time_source([&tick] { return clock::TimePoint(std::chrono::seconds(++tick)); });
    EXPECT_EQ(clock::epoch_seconds(), 1);
    EXPECT_EQ(clock::epoch_seconds(), 2);
    clock::set_time_source(nullptr);
}

}  // namespace
}  // namespace tev
