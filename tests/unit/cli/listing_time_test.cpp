#include "cli/listing_time.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(ListingTime, DirectReadingAgreesWithTheLenientParser) {
    struct Case {
        const char* text;
        const char* shown;
    };
    const Case cases[] = {
        {"2024-01-31T23:59:59.000Z", "2024-02-01 07:59"},
        {"2024-02-28T16:00:00.000Z", "2024-02-29 00:00"},  // into a leap day
        {"2023-02-28T16:00:00Z", "2023-03-01 00:00"},
        {"2026-12-31T15:59:59.999999Z", "2026-12-31 23:59"},
        {"2026-12-31T16:00:00.000Z", "2027-01-01 00:00"},
        {"1970-01-01T00:00:00.000Z", "1970-01-01 08:00"},
        {"2000-02-29T12:30:00.5Z", "2000-02-29 20:30"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(fast_listing_time(c.text)) << c.text;
        EXPECT_EQ(*fast_listing_time(c.text), c.shown) << c.text;
        EXPECT_EQ(listing_time(c.text), c.shown) << c.text;
    }
}

TEST(ListingTime, OtherFormsTakeTheLenientPath) {
    // Offsets, missing zones, impossible dates and junk are left to the lenient parser.
    for (const char* text : {"2024-01-31T23:59:59+02:00", "2024-01-31T23:59:59", "2023-02-29T00:00:00Z",
                             "2024-13-01T00:00:00Z", "2024-01-31T24:00:00Z", "2024-01-31 23:59:59Z", "x"}) {
        EXPECT_FALSE(fast_listing_time(text)) << text;
    }
    EXPECT_EQ(listing_time("2024-01-31T21:59:59+02:00"), "2024-02-01 03:59");
}

}  // namespace
}  // namespace tev
