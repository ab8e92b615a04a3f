/*
 * Switches the terminal encoding, prints one key through output() and compares the captured stdout
 * with the line expected in that encoding.
 */
#include "transfer/output.hpp"

#include <gtest/gtest.h>

#include "common/text.hpp"

namespace tev {
namespace {

TEST(Output, ResultLinesGoOutInTheTerminalEncoding) {
    const std::string key = "tevra://b/\xC3\xBC/\xD0\xBA\xD0\xBB\xD1\x8E\xD1\x87.txt";
    // Replacement goes by character, not byte: the two bytes \xC3\xBC become one ?.
    const struct {
        const char* encoding;
        std::string line;
    } cases[] = {
        {"ANSI_X3.4-1968", "tevra://b/?/????.txt\n"},
        {"ISO-8859-1", "tevra://b/\xFC/????.txt\n"},
        {"UTF-8", key + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        ASSERT_TRUE(set_terminal_encoding(c.encoding));
        testing::internal::CaptureStdout();
        output(key);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.line);
    }
    set_terminal_encoding("UTF-8");
}

}  // namespace
}  // namespace tev
