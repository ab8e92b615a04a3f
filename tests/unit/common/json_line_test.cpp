/*
 * Checks the JSON writer at two levels: append_json_string, which turns raw bytes into a quoted
 * ASCII string, and JsonLine, which chains fields into one object. Valid UTF-8 must survive a
 * round trip through a strict parser; other bytes get an escape that keeps their value but is not
 * valid Unicode.
 */
#include "common/json_line.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tev {
namespace {

std::string as_json(std::string_view bytes) {
    std::string out;
    append_json_string(out, bytes);
    return out;
}

TEST(JsonLine, NamesAreEscapedAsAsciiAndReadBackExactly) {
    struct Case {
        std::string name;
        const char* json;
    };
    const Case cases[] = {
        {"plain/key.txt", R"("plain/key.txt")"},
        {"with space and \"quotes\" \\ back", R"("with space and \"quotes\" \\ back")"},
        {"tab\tline\nreturn\rff\fbs\b", R"("tab\tline\nreturn\rff\fbs\b")"},
        {std::string("nul\0bell\x07 esc\x1b del\x7f", 19), R"("nul\u0000bell\u0007 esc\u001b del\u007f")"},
        {"caf\xc3\xa9 \xe2\x82\xac", R"("caf\u00e9 \u20ac")"},
        {"\xf0\x9f\x98\x80 beyond the BMP", R"("\ud83d\ude00 beyond the BMP")"},
        {"\xe2\x80\xa8 line separator", R"("\u2028 line separator")"},
        {"</script>", R"("</script>")"},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const std::string out = as_json(c.name);
        EXPECT_EQ(out, c.json);
        // DEL (0x7f) is excluded too, although JSON itself would allow it unescaped.
        for (char ch : out) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << out;
        // A strict parser gives back the very bytes.
        EXPECT_EQ(nlohmann::json::parse(out).get<std::string>(), c.name);
    }
}

TEST(JsonLine, BytesThatAreNotUtf8BecomeLoneLowSurrogates) {
    struct Case {
        std::string bytes;
        const char* json;
    };
    const Case cases[] = {
        {"latin1 caf\xe9", R"("latin1 caf\udce9")"},
        {"\xff\xfe", R"("\udcff\udcfe")"},
        {"stray \x80 continuation", R"("stray \udc80 continuation")"},
        {"cut \xe2\x82", R"("cut \udce2\udc82")"},  // a sequence cut short
        {"cut at end \xf0\x9f\x98", R"("cut at end \udcf0\udc9f\udc98")"},
        {"overlong \xc0\xaf", R"("overlong \udcc0\udcaf")"},
        {"overlong \xe0\x80\xaf", R"("overlong \udce0\udc80\udcaf")"},
        {"surrogate \xed\xa0\x80", R"("surrogate \udced\udca0\udc80")"},  // U+D800 written as UTF-8
        {"too high \xf4\x90\x80\x80", R"("too high \udcf4\udc90\udc80\udc80")"},
        {"mixed \xc3\xa9\xe9", R"("mixed \u00e9\udce9")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(as_json(c.bytes), c.json);
    }
}

TEST(JsonLine, FieldsKeepTheirOrderAndTypes) {
    JsonLine line;
    // digits writes its text unquoted, which lets a total beyond 64 bits stay a JSON number; raw
    // inserts ready-made JSON as it stands. An absent optional becomes null instead of dropping
    // the field.
    const std::string text = line.str("type", "object")
                                 .num("size", -5)
                                 .num_or_null("none", std::nullopt)
                                 .str_or_null("md5", std::string("abc"))
                                 .digits("total", "36893488147419103228")
                                 .boolean("interrupted", false)
                                 .raw("acl", "[]")
                                 .take();
    EXPECT_EQ(text, R"({"type":"object","size":-5,"none":null,"md5":"abc","total":36893488147419103228,)"
                    R"("interrupted":false,"acl":[]})");
    EXPECT_EQ(line.take(), "{}");  // the builder starts over
    EXPECT_EQ(line.str("k", "v").take(), R"({"k":"v"})");
}

}  // namespace
}  // namespace tev
