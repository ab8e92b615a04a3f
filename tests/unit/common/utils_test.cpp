/*
 * Tests small system helpers: header maps, directory creation, display-safe text, user and group
 * names, the home directory and errno texts. Many touch process-wide state such as the working
 * directory, the environment, stderr or the name cache, so the tests save and restore what they
 * change. The user name tests depend on the cache: a first lookup fills it, and later ones must
 * not reach the system database.
 */
#include "common/utils.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "common/user_names.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

TEST(ConvertHeaderTupleListToDict, LowerCasesNamesAndKeepsTheLastValue) {
    // "ETag" and "etag" fall on the same key and the later value wins. Only names are lowered;
    // "Mixed Case" stays as it is.
    const auto dict = convertHeaderTupleListToDict({{"Content-Type", "text/plain"},
                                                    {"ETag", "\"1\""},
                                                    {"etag", "\"2\""},
                                                    {"X-Amz-Meta-A", "Mixed Case"}});
    const std::map<std::string, std::string> expected{
        {"content-type", "text/plain"}, {"etag", "\"2\""}, {"x-amz-meta-a", "Mixed Case"}};
    EXPECT_EQ(dict, expected);
}

class MkdirWithParents : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // templ then holds the real path.
        std::string templ = (fs::temp_directory_path() / "mkdir-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        old_cwd_ = fs::current_path();
        // The tests use relative paths, which land in the new directory only after this change.
        fs::current_path(dir_);
    }
    void TearDown() override {
        // The working directory is left first, so that the process does not stay in a directory
        // that is being removed.
        fs::current_path(old_cwd_);
        fs::remove_all(dir_);
    }
    fs::path dir_;
    fs::path old_cwd_;
};

TEST_F(MkdirWithParents, CreatesEveryMissingLevel) {
    EXPECT_TRUE(mkdir_with_parents("a/b/c"));
    EXPECT_TRUE(fs::is_directory("a/b/c"));
    // Existing directories, absolute paths and doubled or trailing slashes are all fine.
    EXPECT_TRUE(mkdir_with_parents("a/b/c"));
    EXPECT_TRUE(mkdir_with_parents((dir_ / "x" / "y").string()));
    EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));
    EXPECT_TRUE(mkdir_with_parents("p//q/"));
    EXPECT_TRUE(fs::is_directory("p/q"));
}

TEST_F(MkdirWithParents, FailsWhenAComponentIsAFile) {
    { std::ofstream("a") << "file"; }
    // The file "a" blocks the way, and the failure is reported as false, not thrown.
    EXPECT_FALSE(mkdir_with_parents("a/b/c"));
    EXPECT_FALSE(fs::exists("a/b"));
    // A path that exists counts as success only if it is a directory.
    EXPECT_FALSE(mkdir_with_parents("a"));
    EXPECT_FALSE(mkdir_with_parents(""));
}

// The fixture's directory holds a directory, a file and links to each; links are followed.
TEST_F(MkdirWithParents, IsDirectoryFollowsLinks) {
    ASSERT_TRUE(mkdir_with_parents("d"));
    { std::ofstream("f") << "file"; }
    fs::create_directory_symlink("d", "link-to-d");
    fs::create_symlink("f", "link-to-f");
    fs::create_symlink("missing", "dangling");
    // A trailing slash is accepted after a directory but does not turn a file into one. An empty
    // or missing path is simply false.
    const std::pair<const char*, bool> cases[] = {
        {"d", true},          {"d/", true},        {".", true},        {"link-to-d", true}, {"f", false},
        {"link-to-f", false}, {"dangling", false}, {"missing", false}, {"", false},         {"f/", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(is_directory(path), expected) << path;
}

TEST(UnicodiseSafe, ReplacesWhatTheEncodingCannotShow) {
    EXPECT_EQ(unicodise_safe("caf\xC3\xA9", "UTF-8"), "caf\xC3\xA9");
    EXPECT_EQ(unicodise_safe("caf\xC3\xA9", "ASCII"), "caf?");
    // The encoding only decides what can be shown; the result is still UTF-8, so the character
    // keeps its two bytes and does not become 0xE9.
    EXPECT_EQ(unicodise_safe("caf\xC3\xA9", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(unicodise_safe("bad\xFFx", "UTF-8"), "bad?x");
}

TEST(ReplaceNonprintables, CaretNotationWarnsUnlessFixbucket) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(replace_nonprintables("a\tb\x7F", "normal"), "a^Ib^?");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "WARNING: 2 non-printable characters replaced in: a^Ib^?\n");

    // A single capture spans both calls below: fixbucket mode replaces without a warning, and
    // normal mode is silent when nothing is replaced.
    testing::internal::CaptureStderr();
    EXPECT_EQ(replace_nonprintables(std::string("\0\x1A\x1F", 3), "fixbucket"), "^@^Z^_");
    EXPECT_EQ(replace_nonprintables("plain", "normal"), "plain");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(UserNames, KnownAndUnknownIds) {
    EXPECT_EQ(getpwuid_username(0), "root");
    // The name of group 0 differs between systems, so only its presence is checked.
    EXPECT_FALSE(getgrgid_grpname(0).empty());
    // The test relies on this id having no account. An unknown id throws instead of returning the
    // number as text.
    EXPECT_THROW(getpwuid_username(static_cast<uid_t>(4000000000u)), std::out_of_range);
    EXPECT_THROW(getgrgid_grpname(static_cast<gid_t>(4000000000u)), std::out_of_range);
}

TEST(UserNames, EachIdIsLookedUpOnceFromAnyThread) {
    // These three lookups fill the cache, one of them with an unknown id. The counter is read only
    // afterwards, so any further database access by the threads would show.
    const std::string root = getpwuid_username(0);
    const std::string group = getgrgid_grpname(0);
    EXPECT_THROW(getpwuid_username(static_cast<uid_t>(4000000001u)), std::out_of_range);
    const uint64_t before = name_database_lookups();
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                if (getpwuid_username(0) != root || getgrgid_grpname(0) != group) ++wrong;
                try {
                    getpwuid_username(static_cast<uid_t>(4000000001u));
                    // Reached only if the unknown id did not throw.
                    ++wrong;
                } catch (const std::out_of_range&) {
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Known and unknown ids alike come from the cache.
    EXPECT_EQ(name_database_lookups(), before);
}

TEST(HomeDirectory, EnvironmentFirstThenUserDatabase) {
    const char* saved = std::getenv("HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards saved
    // only tells whether the variable was set at all.
    const std::string saved_home = saved ? saved : "";
    ::setenv("HOME", "/some/home", 1);
    EXPECT_EQ(home_directory(), "/some/home");
    ::setenv("HOME", "", 1);
    const passwd* pw = ::getpwuid(::getuid());  // the oracle; the program itself uses getpwuid_r
    // An empty HOME counts as not set, so the user database answers.
    EXPECT_EQ(home_directory(), pw && pw->pw_dir ? pw->pw_dir : "");
    if (saved)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(ErrnoText, SystemTexts) {
    EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
    EXPECT_EQ(errno_text(EACCES), "Permission denied");
    // The wording for an unknown number is up to the system, so the test asks only for some text.
    EXPECT_FALSE(errno_text(99999).empty());
}

}  // namespace
}  // namespace tev
