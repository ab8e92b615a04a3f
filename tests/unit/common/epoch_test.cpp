/*
 * Checks the conversion of integers, texts, std::tm and time points to epoch seconds, and the two
 * clock helpers. Results that depend on the current time are held between two clock readings
 * instead of being compared with a fixed value. The local-time test changes TZ for the whole
 * process and puts it back at the end.
 */
#include "common/epoch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>

#include "common/errors.hpp"

namespace tev {
namespace {

// Reads the clock directly, so that epoch_now is not checked against itself.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(TimeToEpoch, NumbersAndOffsets) {
    EXPECT_EQ(time_to_epoch(int64_t{1700000000}), 1700000000);
    EXPECT_DOUBLE_EQ(time_to_epoch(std::string("1700000000")), 1700000000.0);

    const double before = now();
    const double expiry = time_to_epoch(std::string("+3600"));
    const double after = now();
    EXPECT_GE(expiry, before + 3600);
    EXPECT_LE(expiry, after + 3600);
}

TEST(TimeToEpoch, LocalTimeForms) {
    // A fixed zone keeps the expected values independent of the machine.
    const char* old_tz = std::getenv("TZ");
    // setenv may invalidate the pointer getenv returned, so the value is copied first. Afterwards
    // old_tz serves only to tell whether TZ was set.
    const std::string saved = old_tz ? old_tz : "";
    setenv("TZ", "UTC", 1);
    tzset();

    EXPECT_DOUBLE_EQ(time_to_epoch(std::string("Thu Aug 21 01:44:15 2025")), 1755740655.0);
    std::tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 125 and 7 mean August 2025, the same moment
    // as the text above.
    tm.tm_year = 125;
    tm.tm_mon = 7;
    tm.tm_mday = 21;
    tm.tm_hour = 1;
    tm.tm_min = 44;
    tm.tm_sec = 15;
    EXPECT_DOUBLE_EQ(time_to_epoch(tm), 1755740655.0);
    EXPECT_DOUBLE_EQ(time_to_epoch(std::chrono::system_clock::from_time_t(1755740655)), 1755740655.0);

    if (old_tz)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(TimeToEpoch, UnconvertibleTextsFail) {
    for (const char* text : {"tomorrow", "", "+", "+soon", "12abc", "Thu Aug 21 01:44:15 2025 extra"}) {
        SCOPED_TRACE(text);
        try {
            time_to_epoch(std::string(text));
            FAIL() << "converted";
        } catch (const ParameterError& e) {
            const std::string msg = e.what();
            // rfind with position 0 matches only at the start, so this tests the beginning of the
            // message.
            EXPECT_EQ(
                msg.rfind(
                    "Unable to convert '" + std::string(text) + "' to an epoch time. Pass an epoch time.", 0),
                0u)
                << msg;
            EXPECT_NE(msg.find("date -d 'now + 1 year' +%s"), std::string::npos);
        }
    }
}

TEST(Clocks, WallNowAndSteadyDurations) {
    const double before = now();
    const double got = epoch_now();
    EXPECT_GE(got, before);
    EXPECT_LE(got, now());

    using std::chrono::steady_clock;
    // The upper bounds leave five seconds for a slow machine: a start 1.5 s ago may measure up to
    // 6.5.
    const struct {
        steady_clock::duration ago;
        double low, high;
    } cases[] = {
        {std::chrono::seconds(0), 0.0, 5.0},
        {std::chrono::milliseconds(1500), 1.5, 6.5},
        {-std::chrono::seconds(10), -10.0, -5.0},  // a start in the future: negative, not clamped
    };
    for (const auto& c : cases) {
        const double s = seconds_since(steady_clock::now() - c.ago);
        EXPECT_GE(s, c.low);
        EXPECT_LE(s, c.high);
    }
}

}  // namespace
}  // namespace tev
