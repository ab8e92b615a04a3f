/*
 * Checks formatSize through its three argument kinds: int64_t, unsigned __int128 and double. The
 * argument's type picks the overload, so the casts and literals below decide what is tested. In
 * human form a size is divided by 1024 for as long as it is above 2048, up to T; otherwise it
 * comes back undivided with an empty unit.
 */
#include "common/format_size.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(FormatSize, IntegerForm) {
    struct Case {
        int64_t size;
        bool human;
        int64_t value;
        const char* unit;
    };
    // The limit itself does not step: 2048 stays whole while 2049 becomes 2 K, the rest being cut
    // off. INT64_MAX is just under 2^63, so dividing by 2^40 gives 8388607, not 8388608.
    const Case cases[] = {
        {1000, false, 1000, ""},
        {5LL << 30, false, 5LL << 30, ""},
        {0, true, 0, ""},
        {2048, true, 2048, ""},
        {2049, true, 2, "K"},
        {1536000, true, 1500, "K"},
        {5LL << 20, true, 5, "M"},
        // 2048.5 K is above 2048, so it steps on to M.
        {2097664, true, 2, "M"},
        {3LL << 30, true, 3, "G"},
        {7LL << 40, true, 7, "T"},
        // No unit beyond T: the value grows instead.
        {5000LL << 40, true, 5000, "T"},
        {INT64_MAX, true, 8388607, "T"},
        {-5000, true, -5000, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const auto [value, unit] = formatSize(c.size, c.human);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(unit, c.unit);
    }
}

TEST(FormatSize, ByteTotalsAgreeWithTheIntegerFormAndPassIt) {
    // Boundaries of every step, where real and integer division could disagree.
    for (int64_t size :
         {int64_t{0}, int64_t{2048}, int64_t{2049}, int64_t{2097152}, int64_t{2097153}, int64_t{2097664},
          int64_t{1536000}, (int64_t{2048} << 30) + 1, int64_t{5000} << 40, INT64_MAX}) {
        SCOPED_TRACE(size);
        for (bool human : {false, true}) {
            const auto [value, unit] = formatSize(size, human);
            const auto [total, total_unit] = formatSize(static_cast<unsigned __int128>(size), human);
            EXPECT_EQ(total, static_cast<unsigned __int128>(value));
            EXPECT_EQ(total_unit, unit);
        }
    }
    // Twice INT64_MAX is 2^64 - 2, which no int64_t holds; in T that is just under 2^24, hence
    // 16777215.
    const unsigned __int128 two_max = static_cast<unsigned __int128>(INT64_MAX) * 2;
    EXPECT_TRUE(formatSize(two_max, false).first == two_max);
    const auto [value, unit] = formatSize(two_max, true);
    EXPECT_TRUE(value == 16777215);
    EXPECT_EQ(unit, "T");
}

TEST(FormatSize, RealForm) {
    // The last argument keeps the fraction when true and drops it when false, with or without a
    // unit.
    auto [v1, u1] = formatSize(3500000.0, true, true);
    EXPECT_DOUBLE_EQ(v1, 3.337860107421875);
    EXPECT_EQ(u1, "M");

    auto [v2, u2] = formatSize(3500000.0, true, false);
    EXPECT_DOUBLE_EQ(v2, 3.0);
    EXPECT_EQ(u2, "M");

    auto [v3, u3] = formatSize(1234.75, false, true);
    EXPECT_DOUBLE_EQ(v3, 1234.75);
    EXPECT_EQ(u3, "");

    auto [v4, u4] = formatSize(1234.75, false, false);
    EXPECT_DOUBLE_EQ(v4, 1234.0);
    EXPECT_EQ(u4, "");
}

}  // namespace
}  // namespace tev
