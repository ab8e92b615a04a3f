/*
 * Tests the string helpers: ASCII case mapping, trimming, quote removal, replacing, splitting, hex
 * and the checks on HTTP header text. Most tests are tables of inputs and exact results. They work
 * on bytes, so several cases show what happens to UTF-8 and to embedded NUL bytes.
 */
#include "common/strings.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(Strings, CaseMappingTouchesAsciiLettersOnly) {
    EXPECT_EQ(to_lower("Host-Name.EXAMPLE:80"), "host-name.example:80");
    EXPECT_EQ(to_upper("put_Object"), "PUT_OBJECT");
    // UTF-8 bytes pass unchanged whatever the locale.
    EXPECT_EQ(to_lower("\xC3\x84Z"), "\xC3\x84z");
    EXPECT_TRUE(iequals("Content-MD5", "content-md5"));
    // A common prefix is not enough: the lengths must match as well.
    EXPECT_FALSE(iequals("content-md5", "content-md"));
    EXPECT_TRUE(istarts_with("X-Amz-Date", "x-amz-"));
    EXPECT_FALSE(istarts_with("x-am", "x-amz-"));
}

TEST(Strings, Trim) {
    struct Case {
        const char* in;
        const char* chars;
        const char* out;
    };
    // A null chars means trim is called with its default set, which takes blanks, tabs, CR and LF.
    // A given set replaces the default, so the last case keeps its newlines.
    const Case cases[] = {
        {" \t value \r\n", nullptr, "value"},
        {"   ", nullptr, ""},
        {"", nullptr, ""},
        {"a b", nullptr, "a b"},
        {"\"'abc'\"", "\"'", "abc"},
        {"\n x \n", " \t", "\n x \n"},
    };
    for (const auto& c : cases) {
        const std::string_view got = c.chars ? trim(c.in, c.chars) : trim(c.in);
        EXPECT_EQ(got, c.out) << "input: '" << c.in << "'";
    }
}

// Trimming keeps quotes inside the text; erasing takes every one, so the two differ on inner quotes.
TEST(Strings, QuotesTrimmedAtTheEndsOrErasedEverywhere) {
    struct Case {
        const char* in;
        const char* trimmed;
        const char* erased;
    };
    // Both quote characters count, in any mix and without pairing. In the last case the outer
    // blanks stop the trimming, but erasing still reaches the quotes.
    const Case cases[] = {
        {"\"d41d8cd98f00b204e9800998ecf8427e\"", "d41d8cd98f00b204e9800998ecf8427e",
         "d41d8cd98f00b204e9800998ecf8427e"},
        {"'abc'", "abc", "abc"},
        {"\"'abc\"", "abc", "abc"},
        {"a\"b'c", "a\"b'c", "abc"},
        {"\"a\"b\"", "a\"b", "ab"},
        {"\"\"", "", ""},
        {"", "", ""},
        {" \"abc\" ", " \"abc\" ", " abc "},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim_quotes(c.in), c.trimmed) << c.in;
        EXPECT_EQ(erase_quotes(c.in), c.erased) << c.in;
    }
}

TEST(Strings, ReplaceAllDoesNotRescanTheReplacement) {
    EXPECT_EQ(replace_all("%(b)s.%(b)s", "%(b)s", "x%(b)s"), "x%(b)s.x%(b)s");
    // An empty search text matches nothing, so the input comes back as it was.
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

TEST(Strings, SplitAndJoinAreInverse) {
    // Empty pieces are kept, also at the end: "a//b/" has three slashes and so gives four parts.
    // Dropping them would break the round trip through join.
    const std::vector<std::string> parts{"a", "", "b", ""};
    EXPECT_EQ(split("a//b/", '/'), parts);
    EXPECT_EQ(join(parts, '/'), "a//b/");
    // Splitting an empty text gives one empty part, not an empty list.
    EXPECT_EQ(split("", '/'), std::vector<std::string>{""});
}

TEST(Strings, Hex) {
    // The length is passed because the first byte is NUL, which would otherwise end the literal at
    // once.
    EXPECT_EQ(to_hex(std::string("\x00\x7f\xff", 3)), "007fff");
    const std::pair<char, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {' ', -1}};
    for (const auto& [c, v] : digits) EXPECT_EQ(hex_value(c), v) << c;
}

TEST(Strings, HeaderNamesAndValuesThatCanBeSent) {
    for (const char* name : {"X-Amz-Meta-1", "!#$%&'*+-.^_`|~", "a"})
        EXPECT_TRUE(is_http_token(name)) << name;
    for (const char* name : {"", "a b", "a:b", "a\r", "(x)", "\xC3\xBC", "a\"b", "a/b"})
        EXPECT_FALSE(is_http_token(name)) << name;
    EXPECT_EQ(unsendable_header_chars("plain\tvalue \xC3\xBC"), "");
    // The result lists the offending bytes in order, repeats included: of these 7 bytes, CR, LF,
    // NUL and the last LF come back. Tabs and UTF-8 bytes are allowed in values, although names
    // refuse them.
    EXPECT_EQ(unsendable_header_chars(std::string("a\r\nb\0c\n", 7)), std::string("\r\n\0\n", 4));
}

}  // namespace
}  // namespace tev
