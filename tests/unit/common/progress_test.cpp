/*
 * Checks the text ProgressCR writes: a label line first, then status lines that each begin with a
 * carriage return to redraw in place. Each test replaces the meter's clock and sets time_start to
 * match, so elapsed time and speed are exact and nothing sleeps.
 */
#include "common/progress.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tev {
namespace {

// A meter writing into memory with a hand-driven clock.
struct Captured {
    char* buf = nullptr;
    size_t len = 0;
    // Must stay declared after buf and len: members are initialized in order, and open_memstream
    // keeps the addresses of both.
    std::FILE* f = open_memstream(&buf, &len);
    ~Captured() {
        // The stream has to be closed before the buffer is freed, since closing still flushes into
        // it.
        std::fclose(f);
        std::free(buf);
    }
    std::string text() {
        // buf and len are only up to date after a flush.
        std::fflush(f);
        return std::string(buf, len);
    }
};

TEST(ProgressCR, LabelLineThenStatusLines) {
    Captured out;
    ProgressCR p(
        {{"action", "upload"}, {"source", "a"}, {"destination", "tevra://b/a"}, {"extra", "[1 of 2]"}},
        2097152, out.f);
    EXPECT_EQ(out.text(), "upload: 'a' -> 'tevra://b/a'  [1 of 2]\n");
    double now = 1000;
    p.clock = [&] { return now; };
    p.time_start = 1000;
    now = 1003;
    p.update(1048576);
    // 1048576 bytes in 3 s are 349525.33 B/s, or 341.33 KB/s.
    EXPECT_EQ(p.status_line(), " 1048576 of 2097152    50% in    3s   341.33 KB/s");
    EXPECT_TRUE(out.text().ends_with("\n\r 1048576 of 2097152    50% in    3s   341.33 KB/s")) << out.text();
}

TEST(ProgressCR, RedrawsAtMostOncePerSecondButAlwaysWhenDone) {
    Captured out;
    ProgressCR p({{"action", "download"}}, 100, out.f);
    double now = 5000;
    p.clock = [&] { return now; };
    p.time_start = now;
    p.update(10);
    size_t after_first = out.text().size();
    now += 0.5;
    // A position of -1 means the second argument is added instead: 10 + 10 = 20. The position
    // moves even though nothing is drawn.
    p.update(-1, 10);
    EXPECT_EQ(out.text().size(), after_first);
    EXPECT_EQ(p.current_position, 20);
    p.done("done");
    EXPECT_TRUE(out.text().ends_with("\r  20 of 100    20% in    0s    40.00 B/s  done\n")) << out.text();
}

TEST(ProgressCR, EdgeValues) {
    Captured out;
    ProgressCR empty({}, 0, out.f);
    double now = 10;
    empty.clock = [&] { return now; };
    empty.time_start = now;
    empty.update(0);
    // Neither a zero total nor zero elapsed time may lead to a division; both show as 0.
    EXPECT_EQ(empty.status_line(), " 0 of 0     0% in    0s     0.00 B/s");

    ProgressCR resumed({}, 5000, out.f);
    resumed.clock = [&] { return now; };
    resumed.time_start = now;
    resumed.initial_position = 1000;
    resumed.current_position = 1000;
    resumed.update(-1, -1);
    EXPECT_EQ(resumed.status_line(), " 1000 of 5000    20% in    0s     0.00 B/s");
    now += 2;
    resumed.update(3048);
    // Speed leaves out what was there before the resume: (3048 - 1000) / 2 s = 1024 B/s. The
    // percentage counts it, and 60.96 is cut to 60.
    EXPECT_EQ(resumed.status_line(), " 3048 of 5000    60% in    2s  1024.00 B/s");
}

}  // namespace
}  // namespace tev
