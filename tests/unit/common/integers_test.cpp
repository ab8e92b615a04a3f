/*
 * Checks the decimal parsers and the 128-bit printer with tables of texts and expected results.
 * parse_int64 and parse_uint64 report a bad text as nullopt, while to_int64 and to_uint64 throw
 * std::invalid_argument with a message built from the caller's label and the text. Both forms take
 * the whole text or nothing.
 */
#include "common/integers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace tev {
namespace {

constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin64 = std::numeric_limits<int64_t>::min();

// One leading sign and leading zeros are accepted; spaces, a second sign, prefixes, exponents and
// separators are not. The limits are tested on both sides, since the minimum has a magnitude one
// larger than the maximum and cannot be parsed as a negated positive int64_t.
TEST(Integers, SignedTable) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    };
    const Case cases[] = {
        {"0", 0},
        {"5", 5},
        {"+5", 5},
        {"-5", -5},
        {"-0", 0},
        {"007", 7},
        {"9223372036854775807", kMax64},
        {"-9223372036854775808", kMin64},
        {"9223372036854775808", std::nullopt},   // one past the maximum
        {"-9223372036854775809", std::nullopt},  // one past the minimum
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+", std::nullopt},
        {"+-5", std::nullopt},
        {"--5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"5x", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"1_000", std::nullopt},
        {"1.0", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_int64(c.text), c.value);
    }
    // A NUL inside the text is not the end of it.
    EXPECT_EQ(parse_int64(std::string_view("5\0", 2)), std::nullopt);
}

// A plus sign is allowed but a minus never is, not even in "-0", which the signed parser reads as
// 0.
TEST(Integers, UnsignedTable) {
    struct Case {
        const char* text;
        std::optional<uint64_t> value;
    };
    const Case cases[] = {
        {"0", 0u},
        {"+5", 5u},
        {"9223372036854775808", 9223372036854775808u},
        {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"-0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {" 5", std::nullopt},
        {"5x", std::nullopt},
        {"0xff", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_uint64(c.text), c.value);
    }
}

TEST(Integers, ThrowingFormNamesWhatAndWhy) {
    EXPECT_EQ(to_int64("-12", "offset"), -12);
    EXPECT_EQ(to_uint64("12", "Content-Length"), 12u);
    struct Case {
        const char* text;
        bool is_signed;
        const char* message;
    };
    // The message tells three causes apart: empty, not a decimal number and out of range. The text
    // is quoted with control characters escaped, so a newline in it shows as \n and the message
    // stays on one line.
    const Case cases[] = {
        {"12x", false, "Invalid Content-Length '12x': not a decimal number"},
        {"", false, "Invalid Content-Length '': empty"},
        {"18446744073709551616", false, "Invalid Content-Length '18446744073709551616': out of range"},
        // Malformed beats too big: the reader looks at every character.
        {"99999999999999999999x", true,
         "Invalid Content-Length '99999999999999999999x': not a decimal number"},
        {"9223372036854775808", true, "Invalid Content-Length '9223372036854775808': out of range"},
        {"a\nb", true, "Invalid Content-Length 'a\\nb': not a decimal number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            if (c.is_signed)
                to_int64(c.text, "Content-Length");
            else
                to_uint64(c.text, "Content-Length");
            // Reached only when the call did not throw; without it an accepted bad text would pass
            // the test unnoticed.
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

TEST(Integers, DecimalTextOf128Bits) {
    EXPECT_EQ(to_decimal(0), "0");
    // The cast comes before the multiplication, because doubling kMax64 as int64_t would overflow.
    // The next check inverts zero to get the largest value, 2^128 - 1, with 39 digits.
    EXPECT_EQ(to_decimal(static_cast<unsigned __int128>(kMax64) * 2), "18446744073709551614");
    EXPECT_EQ(to_decimal(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455");
}

}  // namespace
}  // namespace tev
