/*
 * Checks the path of a pattern from its source text to its effect on names. Globs are translated
 * to regular expressions, process_patterns gathers them from arguments and files, and Pattern
 * searches names with the result. The last tests apply whole sets of exclude and include patterns,
 * first to a finished list and then to directory names during a walk. The rule behind both is that
 * an include pattern only takes back what an exclude pattern has hit.
 */
#include "sync/patterns.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "common/errors.hpp"
#include "temp_dir.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

// Pins the exact text of the translation. In a set, a leading "!" negates, a leading "^" is
// escaped to stay literal, and a "]" in first place is a member. A "[" that is never closed
// becomes a literal bracket. A multi-byte UTF-8 character gets one backslash in front, not one per
// byte.
TEST(GlobToRegex, Translation) {
    const std::pair<const char*, const char*> cases[] = {
        {"*.jpg", "(?s:.*\\.jpg)\\Z"},
        {"a?c", "(?s:a.c)\\Z"},
        {"logs/", "(?s:logs\\/)\\Z"},
        {"[abc]x", "(?s:[abc]x)\\Z"},
        {"[!abc]", "(?s:[^abc])\\Z"},
        {"[^a]", "(?s:[\\^a])\\Z"},
        {"[]a]", "(?s:[]a])\\Z"},
        {"[!]a]", "(?s:[^]a])\\Z"},
        {"[a\\b]", "(?s:[a\\\\b])\\Z"},
        {"[abc", "(?s:\\[abc)\\Z"},
        {"a-b_c 1", "(?s:a\\-b_c\\ 1)\\Z"},
        {"caf\xc3\xa9", "(?s:caf\\\xc3\xa9)\\Z"},
        {"", "(?s:)\\Z"},
    };
    for (const auto& [glob, re] : cases) EXPECT_EQ(glob_to_regex(glob), re) << glob;
    // The explicit length keeps the zero byte in the view; built from the pointer alone, the view
    // would end after "a".
    EXPECT_EQ(glob_to_regex(std::string_view("a\0b", 3)), "(?s:a\\000b)\\Z");
}

// A match may begin anywhere but must reach the end of the name, so "a.txt" finds "data.txt" from
// its fourth character on. Wildcards also match "/", which lets "*.jpg" reach into subdirectories.
TEST(Pattern, SearchIsUnanchoredAtTheStartAndEndsAtTheEnd) {
    struct Case {
        const char* glob;
        const char* name;
        bool found;
    };
    const Case cases[] = {
        {"*.jpg", "a.jpg", true},
        {"*.jpg", "dir/sub/b.jpg", true},
        {"*.jpg", "a.jpg.bak", false},
        {"*.jpg", "a.jpg\n", false},  // the end-of-text anchor admits no final newline
        {"a.txt", "data.txt", true},
        {"a.txt", "dir/a.txt", true},
        {"a?txt", "a/txt", true},
        {"logs/", "var/logs/", true},
        {"logs/", "var/logs/x.log", false},
        {"[!a]b", "ab", false},
        {"[!a]b", "cb", true},
        {"caf\xc3\xa9", "un caf\xc3\xa9", true},
        {"?", "\xc3\xa9", true},
        {"*", "bad\xff name", true},
    };
    for (const auto& c : cases) {
        Pattern p(glob_to_regex(c.glob));
        EXPECT_EQ(p.search(c.name), c.found) << c.glob << " ~ " << c.name;
    }
    // An expression that is not made from a glob keeps its own anchors, so "^" ties this one to
    // the start of the name. A malformed expression is refused in the constructor, before any
    // search.
    Pattern re("^dir/.*\\.tmp$");
    EXPECT_TRUE(re.search("dir/a.tmp"));
    EXPECT_FALSE(re.search("x/dir/a.tmp"));
    EXPECT_THROW(Pattern("a(b"), ParameterError);
}

// The text of the expression decides, not a trial match. It must end in a slash and an end anchor,
// and the slash must be escaped or followed by a closing group: "x\/$" counts, "x/$" does not.
TEST(Pattern, DirectoryPatterns) {
    const std::pair<std::string, bool> cases[] = {
        {glob_to_regex("cache/"), true},
        {glob_to_regex("*.tmp"), false},
        {"(x/)$", true},
        {"(x/)\\Z", true},
        {"x\\/$", true},
        {"x\\/\\Z(?ms)", true},
        {"x/$", false},
        {"x/", false},
    };
    for (const auto& [text, dir] : cases) EXPECT_EQ(Pattern(text).is_dir_pattern(), dir) << text;
    EXPECT_TRUE(Pattern("x\\/\\Z(?ms)").search("a/x/"));
}

class PatternFiles : public ::testing::Test {
  protected:
    // The temporary stream is closed at the end of its statement, so the content is on disk when
    // the returned path is read.
    std::string write(const std::string& name, const std::string& content) {
        const auto p = (dir_ / name).string();
        std::ofstream(p) << content;
        return p;
    }
    test::TempDir tmp_{"patterns-test"};
    // Initialised from tmp_ and therefore declared after it.
    const fs::path dir_{tmp_.path()};
};

TEST_F(PatternFiles, CommentsAndBlankLinesAreSkipped) {
    const auto f = write("ex", "# comment\n\n   \n  *.bak  \n[#]x\n");
    // Patterns already given stay in front of those from the file. Blanks around "*.bak" are
    // trimmed, and "[#]x" survives because its line starts with "[", which is the way to match a
    // name that begins with "#".
    EXPECT_EQ(process_patterns_from_file(f, {"given"}), (std::vector<std::string>{"given", "*.bak", "[#]x"}));
    const auto list = process_patterns({"*.log"}, {f}, true, "exclude");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].text(), glob_to_regex("*.log"));  // command line first, then the files
    EXPECT_EQ(list[1].text(), glob_to_regex("*.bak"));
    EXPECT_TRUE(list[2].search("#x"));
    EXPECT_TRUE(process_patterns({}, {}, true, "include").empty());
}

TEST_F(PatternFiles, UnreadableFileThrowsWithErrno) {
    try {
        process_patterns({}, {(dir_ / "missing").string()}, false, "rexclude");
        FAIL() << "no error";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOENT);
    }
}

// Builds a case-sensitive list whose records have distinct full names, so a test can tell whether
// a record stayed with its key.
FileDict names_list(std::initializer_list<const char*> names) {
    FileDict d(false);
    for (const char* n : names) {
        FileRecord r;
        r.full_name = std::string("/src/") + n;
        d.set(n, r);
    }
    return d;
}

// The filter shrinks the list in place and returns what it removed. "keep.log" also rescues
// "xkeep.log", as the search may start in mid-name, while "d/" leaves "d/c.log" alone because that
// name does not end in the slash.
TEST(FilterExcludeInclude, IncludeOnlyRescues) {
    struct Case {
        const char* what;
        std::vector<std::string> exclude;  // globs
        std::vector<std::string> include;
        std::vector<std::string> kept;
        std::vector<std::string> excluded;
    };
    const Case cases[] = {
        {"include rescues, unanchored at the start",
         {"*.log"},
         {"keep.log"},
         {"b.txt", "keep.log", "xkeep.log"},
         {"a.log", "d/c.log"}},
        {"include alone excludes nothing",
         {},
         {"*.log"},
         {"a.log", "b.txt", "d/c.log", "keep.log", "xkeep.log"},
         {}},
        {"directory glob matches only directory entries",
         {"d/"},
         {},
         {"a.log", "b.txt", "d/c.log", "keep.log", "xkeep.log"},
         {"d/"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        PatternSet set;
        set.exclude = process_patterns(c.exclude, {}, true, "exclude");
        set.include = process_patterns(c.include, {}, true, "include");
        FileDict list = names_list({"a.log", "b.txt", "d/c.log", "keep.log", "xkeep.log"});
        if (c.exclude == std::vector<std::string>{"d/"}) list.set("d/", FileRecord{});
        FileDict excl = filter_exclude_include(list, set);
        EXPECT_EQ(list.keys(), c.kept);
        EXPECT_EQ(excl.keys(), c.excluded);
        EXPECT_FALSE(excl.ignore_case());
        // The "d/" entry was added with an empty record, so it has no full name to compare.
        for (const auto& k : excl.keys())
            if (k != "d/") {
                EXPECT_EQ(excl.at(k).full_name, "/src/" + k);  // records travel along
            }
    }
}

// A pruned directory is never entered, so a wrong answer here would lose everything below it.
// "*.tmp" matches files only and must leave "src/x.tmp/" open, the include pattern reopens
// "src/keep/cache/", and "src/cachex/" does not match because the slash has to follow "cache"
// directly.
TEST(HandleExcludeIncludeWalkDir, OnlyDirectoryPatternsPrune) {
    PatternSet set;
    set.exclude = process_patterns({"cache/", "*.tmp"}, {}, true, "exclude");
    set.exclude.emplace_back("^skip");  // an expression without a trailing "/" never prunes
    set.include = process_patterns({"keep/cache/"}, {}, true, "include");
    EXPECT_TRUE(handle_exclude_include_walk_dir("src/a/cache/", set));
    EXPECT_FALSE(handle_exclude_include_walk_dir("src/x.tmp/", set));
    EXPECT_FALSE(handle_exclude_include_walk_dir("skip/", set));
    EXPECT_FALSE(handle_exclude_include_walk_dir("src/keep/cache/", set));
    EXPECT_FALSE(handle_exclude_include_walk_dir("src/cachex/", set));
}

}  // namespace
}  // namespace tev
