/*
 * Checks which remote names refuse_download_name turns down, so that a download stays below its
 * destination. It returns a message for a refused name and nothing for an accepted one, and the
 * table pairs each name with a part of that message.
 */
#include <gtest/gtest.h>

#include <string>

#include "sync/download_name.hpp"

namespace tev {
namespace {

TEST(DownloadName, NamesThatWouldLeaveTheDestinationAreRefused) {
    using namespace std::string_literals;
    struct Case {
        // A std::string rather than a C string, because "a\0b"s must keep the bytes after its NUL.
        std::string name;
        const char* refusal;  // part of the message, or null when the name is safe
    } cases[] = {
        {"a.txt", nullptr},
        {"dir/sub/a.txt", nullptr},
        {"dir/", nullptr},  // a directory placeholder below the destination
        {"a..b/..c", nullptr},
        {"./a", "'.' component"},
        {"dir/./sub/a", "'.' component"},
        {"a/.", "'.' component"},
        {"a//b", "empty component"},
        {"a//", "empty component"},
        {"/etc/passwd", "is absolute"},
        {"//x", "is absolute"},
        {"..", "'..' component"},
        {"../x", "'..' component"},
        {"a/../../x", "'..' component"},
        {"a/..", "'..' component"},
        {"", "names no file"},
        {".", "names no file"},
        {"./", "names no file"},
        {"a\0b"s, "NUL byte"},
    };
    for (const auto& c : cases) {
        auto refusal = refuse_download_name(c.name);
        if (!c.refusal) {
            EXPECT_FALSE(refusal) << c.name << ": " << refusal.value_or("");
            continue;
        }
        ASSERT_TRUE(refusal) << c.name;
        EXPECT_NE(refusal->find(c.refusal), std::string::npos) << *refusal;
        // rfind with position 0 can match at the start alone, so this is a prefix test.
        EXPECT_EQ(refusal->rfind("Refusing to download '", 0), 0u) << *refusal;
    }
}

TEST(DownloadName, RefusalShowsTheNameSafely) {
    // The ".." forces a refusal, which brings the escape byte into a message meant for a terminal.
    auto refusal = refuse_download_name("../\x1b[2Jx");
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace tev
