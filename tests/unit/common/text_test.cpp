/*
 * Tests the conversions text goes through on its way to URLs, logs and the terminal: percent
 * encoding, caret notation, charset conversion and log escaping. Inside the program text is UTF-8;
 * the unicodise functions convert to it and the deunicodise functions from it. The terminal
 * functions share one process-wide encoding, which must be set before they are called and which
 * also applies to log output. The fixture puts that encoding back so that tests do not affect each
 * other.
 */
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "common/log.hpp"

namespace tev {
namespace {

struct QuoteCase {
    std::string in;
    bool quote_slash;
    std::string out;
};

TEST(S3Quote, EncodesEverythingButUnreservedCharacters) {
    // Encoding goes byte by byte, so a two-byte character gives two escapes. The flag decides only
    // about "/", which stays when it is false.
    const QuoteCase cases[] = {
        {"a b/c~d", true, "a%20b%2Fc~d"},
        {"a b/c~d", false, "a%20b/c~d"},
        {"\xC3\xA9", true, "%C3%A9"},            // e acute as UTF-8 bytes
        {"AZaz09-._~", true, "AZaz09-._~"},      // unreserved set stays
        {"a\\b", false, "a%5Cb"},                // back slash always encoded
        {"+&=?#%", true, "%2B%26%3D%3F%23%25"},  // never "+" for blank, reserved all encoded
        {"x y", false, "x%20y"},
        {std::string("\x00\x7F", 2), true, "%00%7F"},
        {"", true, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(s3_quote(c.in, c.quote_slash), c.out) << c.in;
}

TEST(UrlencodeString, VerbatimModeReturnsBytesUntouched) {
    EXPECT_EQ(base_urlencode_string("a b/%41\xC3\xA9", "verbatim"), "a b/%41\xC3\xA9");
    // A percent sign in the input is data and is encoded again: "%41" becomes "%2541", so text
    // that is already encoded must not be passed in this mode.
    EXPECT_EQ(base_urlencode_string("a b/%41\xC3\xA9", "normal"), "a%20b/%2541%C3%A9");
    EXPECT_EQ(base_urlencode_string("dir/file~1", "fixbucket"), "dir/file~1");
}

TEST(ReplaceNonprintables, CaretNotationAndWarningCount) {
    testing::internal::CaptureStderr();
    // The caret form flips bit 0x40 of the byte: newline 0x0A becomes "J" (0x4A) and 0x7F becomes
    // "?" (0x3F).
    EXPECT_EQ(base_replace_nonprintables("a\nb\x7F", true), "a^Jb^?");
    std::string err = testing::internal::GetCapturedStderr();
    // The count is of replaced characters, here the newline and 0x7F, and the message shows the
    // text after replacement, so the log line itself stays in one piece.
    EXPECT_NE(err.find("WARNING: 2 non-printable characters replaced in: a^Jb^?"), std::string::npos) << err;

    const std::pair<char, std::string> cases[] = {{'\0', "^@"},   {'\x01', "^A"}, {'\x1A', "^Z"},
                                                  {'\x1B', "^["}, {'\x1F', "^_"}, {'\t', "^I"}};
    for (const auto& [ch, out] : cases) EXPECT_EQ(base_replace_nonprintables(std::string(1, ch)), out);

    testing::internal::CaptureStderr();
    // With false the tab is still replaced but no warning is written. Bytes of UTF-8 characters
    // are not counted as non-printable.
    EXPECT_EQ(base_replace_nonprintables("\t\xC3\xA9 ok", false), "^I\xC3\xA9 ok");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Unicodise, Utf8InvalidSequencesBecomeReplacementCharacters) {
    // A cut-off but valid beginning gives one replacement character. In the encoded surrogate the
    // second byte is already not allowed after 0xED, so each of the three bytes is replaced on its
    // own.
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence is one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(base_unicodise(in, "UTF-8", true), out);
}

TEST(Unicodise, OtherEncodingsConvertBothWays) {
    EXPECT_EQ(base_unicodise("caf\xE9", "ISO-8859-1", true), "caf\xC3\xA9");
    EXPECT_EQ(base_deunicodise("caf\xC3\xA9", "latin1", true), "caf\xE9");
    // Unencodable characters become "?", one per character.
    EXPECT_EQ(base_deunicodise("a\xE2\x82\xAC"
                               "b\xF0\x9F\x98\x80",
                               "ISO-8859-1", true),
              "a?b?");
    // ANSI_X3.4-1968 is another name for ASCII, the one glibc reports for the C locale.
    EXPECT_EQ(base_deunicodise("caf\xC3\xA9", "ANSI_X3.4-1968", true), "caf?");
    EXPECT_EQ(base_unicodise("a\x80", "ASCII", true), "a\xEF\xBF\xBD");
    // An unknown encoding falls back to UTF-8 instead of failing.
    EXPECT_EQ(base_unicodise("ok\xC3\xA9", "no-such-encoding", true), "ok\xC3\xA9");
}

TEST(Unicodise, LogsConversionAtDebugLevel) {
    // The log level is global, so it is saved here and put back before the checks.
    int saved = log::level();
    log::set_level(log::DEBUG);
    testing::internal::CaptureStderr();
    base_unicodise("ab", "UTF-8");
    base_deunicodise("cd", "UTF-8");
    // The third argument keeps the call out of the log, which the last check confirms.
    base_unicodise("quiet", "UTF-8", true);
    std::string err = testing::internal::GetCapturedStderr();
    log::set_level(saved);
    EXPECT_NE(err.find("DEBUG: Unicodising 'ab' using UTF-8"), std::string::npos) << err;
    EXPECT_NE(err.find("DEBUG: DeUnicodising 'cd' using UTF-8"), std::string::npos) << err;
    EXPECT_EQ(err.find("quiet"), std::string::npos);
}

TEST(LogSafe, EscapesControlsAndBoundsLength) {
    // The note counts the bytes left out: 6 bytes at limit 4 keep 4 and report 2. Text of exactly
    // the limit gets no note. The NUL case passes its length, or the literal would be empty.
    const struct {
        std::string in;
        size_t limit;
        std::string out;
    } cases[] = {
        {"plain text \xC3\xBC", 1024, "plain text \xC3\xBC"},
        {"a\nb\rc\td", 1024, "a\\nb\\rc\\td"},
        {std::string("\0\x1b[31m\x7f", 7), 1024, "\\x00\\x1b[31m\\x7f"},
        {"abcdef", 4, "abcd...(2 more bytes)"},
        {"abcd", 4, "abcd"},
        // The cut backs off to a character boundary: the 2-byte ü is left out whole.
        {"abc\xC3\xBCz", 4, "abc...(3 more bytes)"},
        {"", 0, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(log_safe(c.in, c.limit), c.out) << c.in;
}

// Restores the UTF-8 terminal after each test.
class TerminalEncodingTest : public ::testing::Test {
  protected:
    // The encoding is process-wide and also shapes what log writes to stderr, so leaving it
    // changed would disturb later tests that compare that output.
    void TearDown() override { set_terminal_encoding("UTF-8"); }
};

TEST_F(TerminalEncodingTest, OutputTable) {
    // The key mixes a Latin letter with Cyrillic ones, so each single-byte encoding below can show
    // only part of it.
    const std::string key = "\xC3\xBC/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.txt";  // ü/ключ.txt
    const struct {
        const char* encoding;
        std::string text;
        std::string bytes;
    } cases[] = {
        // One "?" per character, not per byte.
        {"ANSI_X3.4-1968", key, "?/????.txt"},
        {"ascii", "caf\xC3\xA9 \xF0\x9F\x98\x80!", "caf? ?!"},
        {"ISO-8859-1", key, "\xFC/????.txt"},
        {"ISO-8859-5", key, "?/\xDA\xDB\xEE\xE7.txt"},
        // Invalid UTF-8 inside the program still comes out as one "?" per bad sequence.
        {"ISO-8859-1",
         "a\xFF"
         "b\xE2\x82",
         "a?b?"},
        // UTF-8 in any spelling passes unchanged, bad sequences included.
        {"utf8", key + "\xFF", key + "\xFF"},
        {"UTF-8", key, key},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        // A refused encoding would leave the previous one active, so the comparison below would
        // test the wrong table row.
        ASSERT_TRUE(set_terminal_encoding(c.encoding));
        EXPECT_EQ(encode_for_terminal(c.text), c.bytes);
    }
}

TEST_F(TerminalEncodingTest, ArgumentTable) {
    const struct {
        const char* encoding;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ISO-8859-1", "\xFC.txt", "\xC3\xBC.txt"},  // 0xFC is ü, sent on as UTF-8
        // Bytes the encoding cannot decode stay as they are, so a file name given under the C locale
        // (cron's) still names its file.
        {"ANSI_X3.4-1968", "\xC3\xBC/\xD0\xBA.txt", "\xC3\xBC/\xD0\xBA.txt"},
        {"ANSI_X3.4-1968", "\xFC.txt", "\xFC.txt"},
        {"ANSI_X3.4-1968", "plain.txt", "plain.txt"},
        {"UTF-8", "\xC3\xBC", "\xC3\xBC"},
        {"UTF-8", "a\xFC", "a\xFC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        ASSERT_TRUE(set_terminal_encoding(c.encoding));
        EXPECT_EQ(decode_from_terminal(c.bytes), c.text);
    }
}

TEST_F(TerminalEncodingTest, UnknownEncodingIsRefusedAndChangesNothing) {
    ASSERT_TRUE(set_terminal_encoding("ISO-8859-1"));
    EXPECT_FALSE(set_terminal_encoding("no-such-charset"));
    // The refused name must leave both the reported encoding and the conversion itself as they
    // were.
    EXPECT_EQ(terminal_encoding(), "ISO-8859-1");
    EXPECT_EQ(encode_for_terminal("\xC3\xBC"), "\xFC");
}

TEST_F(TerminalEncodingTest, DiagnosticsAreEncoded) {
    ASSERT_TRUE(set_terminal_encoding("ANSI_X3.4-1968"));
    testing::internal::CaptureStderr();
    log::warning("k\xC3\xBC");
    // The two bytes of the character become a single "?", the same rule as for
    // encode_for_terminal.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: k?\n");
}

TEST_F(TerminalEncodingTest, ConvertsFromManyThreadsAtOnce) {
    // The encoding is set once before the threads start, so they only share the converting, not a
    // change of setting.
    ASSERT_TRUE(set_terminal_encoding("ISO-8859-1"));
    std::vector<std::thread> threads;
    // Each thread writes only its own element, so the counters need no lock, and they are read
    // after the joins.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 2000; ++i) {
                // One character fits the encoding and the other does not, so both paths run in
                // each call.
                if (encode_for_terminal("\xC3\xBC\xD0\xBA") != "\xFC?") ++wrong[t];
                if (decode_from_terminal("\xFC") != "\xC3\xBC") ++wrong[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

}  // namespace
}  // namespace tev
