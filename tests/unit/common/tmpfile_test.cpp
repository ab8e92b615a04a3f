/*
 * Tests the making of temporary files: random names, the retry loop that finds a free one, and the
 * check that recognises the program's own download temporaries. The loop in mktmpsomething tries a
 * name through a callback that returns an errno value, and mktmpfile creates real files by the
 * same rules. The tests hold both to five attempts at most, owner-only access and an unchanged
 * umask. The umask belongs to the whole process, so each test that sets it also puts it back.
 */
#include "common/tmpfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

#include "temp_dir.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

class TmpFileTest : public ::testing::Test {
  protected:
    // The mask can be read only by setting it, so it is 0 for a moment. A file created by another
    // thread in between would get wider access.
    static mode_t current_umask() {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }

    // Must be declared before dir_, which is initialised from its path.
    test::TempDir tmp_{"tmpfile-test"};
    const fs::path dir_{tmp_.path()};
};

TEST(RndStr, LengthAndAlphabet) {
    EXPECT_EQ(rndstr(0), "");
    const std::string s = rndstr(2000);
    ASSERT_EQ(s.size(), 2000u);
    std::set<char> seen(s.begin(), s.end());
    // The cast matters because isalnum is undefined for negative char values.
    for (char c : seen) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    // 2000 draws from 62 characters all but surely reach each class.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), ::islower));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), ::isupper));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), ::isdigit));
}

TEST(RndStr, DefaultPrefixIsUnderTmp) {
    const char* tmp = std::getenv("TMP");
    EXPECT_EQ(default_tmpfile_prefix(), std::string(tmp ? tmp : "/tmp") + "/tmpfile-");
}

TEST(OwnTmpName, OnlyTheDownloadTemporaryShape) {
    // An own name is ".tevcli.", at least one ASCII letter or digit, then ".tmp", with nothing
    // before or after. The random part may have any length from 1 up.
    const struct {
        std::string name;
        bool own;
    } cases[] = {
        {new_own_tmpname(), true},  // what the downloads create
        {".tevcli." + rndstr(16) + ".tmp", true},
        {".tevcli.a.tmp", true},
        {".tevcli..tmp", false},      // nothing random
        {".tevcli.ab-c.tmp", false},  // not our alphabet
        {"tevcli.abc.tmp", false},    // not hidden
        {".tevcli.abc.tmp.bak", false},
        {".tevcli.abc", false},
        {"x.tevcli.abc.tmp", false},
        {"notes.tmp", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_own_tmpname(c.name), c.own) << c.name;
}

TEST_F(TmpFileTest, CreatesAPrivateEmptyFile) {
    const mode_t before = ::umask(0);  // most permissive mask: the file must still be private
    const std::string prefix = (dir_ / "x-").string();
    const std::string name = mktmpfile(prefix, 8);
    // Checked while the mask is still 0, to show that mktmpfile did not leave a stricter one
    // behind.
    EXPECT_EQ(current_umask(), 0u);
    ::umask(before);

    ASSERT_EQ(name.size(), prefix.size() + 8);
    EXPECT_EQ(name.compare(0, prefix.size(), prefix), 0);
    struct stat st {};
    ASSERT_EQ(::stat(name.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
}

TEST_F(TmpFileTest, NamesAreFresh) {
    std::set<std::string> names;
    // The files stay on disk, so a name drawn twice would meet an existing file and be drawn
    // again.
    for (int i = 0; i < 20; ++i) names.insert(mktmpfile((dir_ / "n-").string(), 6));
    EXPECT_EQ(names.size(), 20u);
}

TEST_F(TmpFileTest, FailsAfterFiveTakenNamesWithoutTouchingThem) {
    // With no random characters every attempt meets the same existing file.
    const fs::path taken = dir_ / "taken";
    { std::ofstream(taken) << "keep"; }
    const mode_t before = current_umask();
    try {
        mktmpfile(taken.string(), 0);
        FAIL() << "handed out an existing name";
    } catch (const std::system_error& e) {
        // After the last attempt the caller gets the reason for the failure, and the message names
        // the path.
        EXPECT_EQ(e.code(), std::errc::file_exists);
        EXPECT_NE(std::string(e.what()).find(taken.string()), std::string::npos);
    }
    EXPECT_EQ(current_umask(), before);
    std::ifstream in(taken);
    std::string content;
    in >> content;
    // The old content shows that the file was neither truncated nor replaced.
    EXPECT_EQ(content, "keep");
}

TEST_F(TmpFileTest, ExistingSymlinkIsNotFollowed) {
    const fs::path target = dir_ / "target";
    const fs::path link = dir_ / "link";
    // The target does not exist, so creating through the link would make it appear. With no random
    // characters, each attempt meets the link itself.
    fs::create_symlink(target, link);
    EXPECT_THROW(mktmpfile(link.string(), 0), std::system_error);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(TmpFileTest, RetriesTakenNamesThenSucceeds) {
    int calls = 0;
    // The callback's 0 means the name was taken into use, and EEXIST asks for another one. It
    // refuses twice and accepts the third, and the name is 2 prefix plus 4 random characters long.
    const std::string name =
        mktmpsomething("p-", 4, [&calls](const std::string&) { return ++calls < 3 ? EEXIST : 0; });
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(name.size(), 6u);
}

TEST_F(TmpFileTest, StopsAfterFiveAttempts) {
    int calls = 0;
    EXPECT_THROW(mktmpsomething("p-", 4, [&calls](const std::string&) { return ++calls, EEXIST; }),
                 std::system_error);
    EXPECT_EQ(calls, 5);
}

TEST_F(TmpFileTest, FilesArePrivateWhateverTheMaskAndTheMaskIsNeverChanged) {
    // The mask 0277 is the hard case: a file created with 0600 under it would end up as 0400, so
    // the mode has to be right in spite of the mask.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const mode_t before = ::umask(mask);
        // Starts at a value that is none of the masks, so the check below also fails if the
        // callback never runs.
        mode_t seen_by_create = 0777;
        mktmpsomething((dir_ / "m-").string(), 6, [&](const std::string&) {
            seen_by_create = current_umask();
            return 0;
        });
        const std::string name = mktmpfile((dir_ / "f-").string(), 6);
        // The mask is read and put back before the checks, so a failing one cannot leave it
        // changed for later tests.
        const mode_t after = current_umask();
        ::umask(before);
        EXPECT_EQ(seen_by_create, mask);
        EXPECT_EQ(after, mask);
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
}

TEST_F(TmpFileTest, OtherErrorsPropagateAtOnceAndRestoreTheMask) {
    const mode_t before = current_umask();
    try {
        mktmpfile((dir_ / "missing-dir" / "f-").string(), 4);
        FAIL() << "no failure";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_EQ(current_umask(), before);

    // Only EEXIST is worth another name. With EACCES a new name would not help, so the callback
    // runs once.
    int calls = 0;
    EXPECT_THROW(mktmpsomething("p-", 4, [&calls](const std::string&) { return ++calls, EACCES; }),
                 std::system_error);
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tev
