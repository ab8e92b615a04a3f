/*
 * Checks how timestamps from listings become the displayed time, eight hours ahead of UTC, and ISO
 * text in UTC. For the displayed time a strict reader handles the usual form and returns an empty
 * optional for others, which listing_time leaves to the lenient parser. The tests give the same
 * input to the optional-returning functions and to the listing functions, so that their results
 * cannot drift apart.
 */
#include "cli/listing_time.hpp"

#include <gtest/gtest.h>

#include "common/dates.hpp"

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
        // ASSERT ends the test here on failure, because the next line dereferences the optional.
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
    // 21:59:59 at +02:00 is 19:59:59 UTC, and eight hours more is 03:59 on the next day.
    EXPECT_EQ(listing_time("2024-01-31T21:59:59+02:00"), "2024-02-01 03:59");
}

TEST(ListingTime, IsoTimesAreUtcWithMilliseconds) {
    struct Case {
        const char* text;
        const char* iso;
    };
    // The fraction is filled or cut to three digits: .5 becomes .500 and .123999 becomes .123.
    const Case cases[] = {
        {"2026-12-16T09:24:44.000Z", "2026-12-16T09:24:44.000Z"},
        {"2026-12-16T09:24:44Z", "2026-12-16T09:24:44.000Z"},
        {"2026-12-16T09:24:44.5Z", "2026-12-16T09:24:44.500Z"},
        {"2026-12-16T09:24:44.123999Z", "2026-12-16T09:24:44.123Z"},  // cut, never rounded up a second
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00.000Z"},         // a leap second
        {"1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00.000Z"},
        // the lenient path: zones, HTTP dates
        {"2024-01-31T23:59:59+02:00", "2024-01-31T21:59:59.000Z"},
        {"Wed, 16 Dec 2026 09:24:44 GMT", "2026-12-16T09:24:44.000Z"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(iso_utc_time(c.text)) << c.text;
        EXPECT_EQ(*iso_utc_time(c.text), c.iso) << c.text;
        EXPECT_EQ(listing_iso_time(c.text), c.iso) << c.text;
    }
    EXPECT_FALSE(iso_utc_time("not a date"));
    EXPECT_FALSE(iso_utc_time(""));
    // iso_utc_time reports unreadable text as an empty optional, while listing_iso_time throws.
    EXPECT_THROW(listing_iso_time("not a date"), DateParseError);
}

}  // namespace
}  // namespace tev
