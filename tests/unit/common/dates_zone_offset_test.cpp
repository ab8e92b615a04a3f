#include <gtest/gtest.h>

#include "common/dates.hpp"

using namespace tev;

// Zone offsets whose digit runs are far too long must be rejected, not wrap around.
TEST(DatesZoneOffset, AbsurdMinutesAreRejected) {
    const char* cases[] = {
        "2024-01-02 03:04:05 +01:999999999999", "2024-01-02 03:04:05 -1:4294967296",
        "2024-01-02 03:04:05 +0:35791395",
        "2024-01-02 03:04:05 +0:71582789",  // 60 times this wraps to 44 in 32 bits
    };
    for (const char* text : cases) EXPECT_THROW(parse_date_lenient(text), DateParseError) << text;
}

TEST(DatesZoneOffset, ColonFormStillParses) {
    const DateTime dt = parse_date_lenient("2024-01-02 03:04:05 -05:30");
    ASSERT_TRUE(dt.utc_offset.has_value());
    EXPECT_EQ(*dt.utc_offset, -(5 * 3600 + 30 * 60));
}
