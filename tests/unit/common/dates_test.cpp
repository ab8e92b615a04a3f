/*
 * Reads the date forms used by the service and by HTTP headers, and checks epoch seconds,
 * formatting and arithmetic. The S3 and the RFC 822 functions accept the same texts and differ in
 * whether fractions of a second survive.
 */
#include "common/dates.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

struct UnixCase {
    const char* text;
    int64_t epoch;
};

// Zones are subtracted to reach UTC: 17:56:34+02:00 and 11:56:34 EDT both mean 15:56:34. Fractions
// are cut, not rounded, so 10.999 gives 10. A date alone means midnight. A result of -1 is a valid
// time before 1970, not an error code.
TEST(Dates, ServiceAndHttpFormsGiveEpochSeconds) {
    const UnixCase cases[] = {
        {"1970-01-01T00:00:10.999Z", 10},
        {"2020-06-27T15:56:34.123Z", 1593273394},
        {"2020-06-27T15:56:34Z", 1593273394},
        {"2020-06-27T15:56:34", 1593273394},  // no zone counts as UTC
        {"2020-06-27 15:56:34 UTC", 1593273394},
        {"2020-06-27T17:56:34+02:00", 1593273394},
        {"2020-06-27T10:56:34-0500", 1593273394},
        {"20200627T155634Z", 1593273394},               // ISO 8601 basic form
        {"Sat, 27 Jun 2020 15:56:34 GMT", 1593273394},  // RFC 1123
        {"Sat, 27 Jun 2020 17:56:34 +0200", 1593273394},
        {"Sat, 27 Jun 2020 11:56:34 EDT", 1593273394},
        {"Saturday, 27-Jun-20 15:56:34 GMT", 1593273394},  // RFC 850
        {"Sat Jun 27 15:56:34 2020", 1593273394},          // asctime
        {"2020-06-27", 1593216000},
        {"2000-02-29T23:59:59Z", 951868799},
        {"1969-12-31T23:59:59Z", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dateRFC822toUnix(c.text), c.epoch) << c.text;
        EXPECT_EQ(dateS3toUnix(c.text), c.epoch) << c.text;
    }
}

// The hour stays 15 as written; the zone is kept beside it as an offset of 19800 seconds.
TEST(Dates, ServiceDateDropsFractionAndKeepsZone) {
    DateTime dt = dateS3toDateTime("2020-06-27T15:56:34.123456+05:30");
    EXPECT_EQ(dt.microsecond, 0);
    EXPECT_EQ(dt.hour, 15);
    ASSERT_TRUE(dt.utc_offset.has_value());
    EXPECT_EQ(*dt.utc_offset, 5 * 3600 + 30 * 60);

    DateTime rfc = dateRFC822toDateTime("2020-06-27T15:56:34.123456Z");
    EXPECT_EQ(rfc.microsecond, 123456);
    EXPECT_FALSE(dateRFC822toDateTime("2020-06-27 15:56").utc_offset.has_value());
}

// Nothing is converted to UTC: 23:05 at +09:00 prints as 23:05, not 14:05.
TEST(Dates, FormatDateTimeKeepsWrittenZone) {
    EXPECT_EQ(formatDateTime("2020-06-27T15:56:34.000Z"), "2020-06-27 15:56");
    EXPECT_EQ(formatDateTime("2020-06-27T23:05:00+09:00"), "2020-06-27 23:05");
    EXPECT_EQ(formatDateTime("Sat, 27 Jun 2020 15:56:34 GMT"), "2020-06-27 15:56");
}

TEST(Dates, WordsThatAreNotPartOfADateAreIgnored) {
    EXPECT_EQ(dateRFC822toUnix("expires on Sat, 27 Jun 2020 15:56:34 GMT please"), 1593273394);
}

// 20:30 plus eight hours is 28:30, which rolls over to 04:30 on the first day of the next year.
TEST(Dates, PlusSecondsCrossesDayAndYearBoundaries) {
    DateTime dt = dateS3toDateTime("2020-12-31T20:30:00Z").plus_seconds(8 * 3600);
    EXPECT_EQ(dt.format("%Y-%m-%d %H:%M"), "2021-01-01 04:30");
    EXPECT_EQ(dt.utc_offset, std::optional<int>(0));
    EXPECT_EQ(DateTime::from_unix(1593273394), dateRFC822toDateTime("2020-06-27T15:56:34"));
}

// Covers missing parts as well as impossible values: "12:30" has no date, "Jun 2020" no day, and
// 2021 is not a leap year.
TEST(Dates, UnreadableTextIsAValueFailure) {
    const char* bad[] = {
        "", "tomorrow", "12:30", "2020-13-01T00:00:00Z", "2021-02-29", "2020-06-27T25:00:00Z", "Jun 2020"};
    for (const char* t : bad) EXPECT_THROW(dateRFC822toDateTime(t), DateParseError) << t;
    EXPECT_THROW(dateS3toUnix("not a date"), std::invalid_argument);
}

}  // namespace
}  // namespace tev
