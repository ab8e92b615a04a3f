/*
 * Runs DestinationDir against a real scratch tree: `dst`, the root it works in, and its sibling
 * `outside`, whose single file must stay as it was. The tests plant links, a FIFO and plain files
 * with std::filesystem, drive the class by paths relative to the root, then check both the tree
 * and the errno value, path and text carried by DestinationError. Temporaries are followed through
 * their whole life: created, written through the descriptor, then either committed under the
 * target name or dropped. Several tests sit in an inner block because the temporary's destructor
 * must have run before the directory is counted.
 */
#include "common/destination_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace tev {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh tree, so it may leave links, renamed directories or odd file types behind
// without disturbing the next one.
class DestinationDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "destdir-test-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and
        // `templ` names the real directory only after the call. That is why base_ is set
        // afterwards.
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        base_ = templ;
        fs::create_directories(base_ / "dst");
        fs::create_directories(base_ / "outside");
        write(base_ / "outside" / "victim", "precious");
    }
    // remove_all deletes a symbolic link itself and does not descend through it, so links to
    // `outside` do no harm here.
    void TearDown() override { fs::remove_all(base_); }

    // The stream is a temporary object, closed at the end of the statement, so the text is on disk
    // when this returns.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Nothing was made, changed or removed outside the destination.
    void expect_outside_untouched() {
        // The content check catches an append, a truncation or a removal; the count below catches
        // new entries at any depth. The expected 1 is `victim` itself.
        EXPECT_EQ(read(base_ / "outside" / "victim"), "precious");
        size_t n = 0;
        for (auto it = fs::recursive_directory_iterator(base_ / "outside");
             it != fs::recursive_directory_iterator(); ++it)
            ++n;
        EXPECT_EQ(n, 1u) << "entries appeared outside the destination";
    }
    static void write_fd(int fd, const std::string& text) {
        // write returns -1 on failure, so the size is cast to the signed type for the comparison.
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }

    fs::path base_;
};

TEST_F(DestinationDirTest, CreatesParentsAndRenamesATemporaryIntoPlace) {
    DestinationDir dest((base_ / "dst").string());
    {
        // Neither a nor a/b exists yet: creating the temporary also makes the parents of its
        // target.
        auto t = dest.create_temporary("a/b/c.txt");
        write_fd(t.fd(), "hello");
        // The mode is set on the open descriptor before the commit. A rename keeps the inode, so
        // 0640 must show up under the final name.
        EXPECT_EQ(::fchmod(t.fd(), 0640), 0);
        // The temporary lives in the target's own directory, which keeps the final rename within
        // one filesystem.
        EXPECT_NE(t.shown_name().find("/a/b/.tevcli."), std::string::npos);
        t.commit();
    }
    EXPECT_EQ(read(base_ / "dst/a/b/c.txt"), "hello");
    EXPECT_EQ(fs::status(base_ / "dst/a/b/c.txt").permissions(), fs::perms(0640));
    // Only the target is left: no temporary beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "dst/a/b"), fs::directory_iterator()), 1);
    EXPECT_TRUE(dest.exists("a/b/c.txt"));
    EXPECT_FALSE(dest.exists("a/b/none"));
    // A missing parent answers false like a missing file; it is not an error.
    EXPECT_FALSE(dest.exists("no/such/parent"));
    EXPECT_EQ(dest.path("a/b"), (base_ / "dst/a/b").string());
}

TEST_F(DestinationDirTest, ATemporaryDroppedWithoutCommitIsRemoved) {
    DestinationDir dest((base_ / "dst").string());
    { auto t = dest.create_temporary("f"); }
    EXPECT_TRUE(fs::is_empty(base_ / "dst"));
}

TEST_F(DestinationDirTest, DotComponentsNameNothingAndDotDotIsRefused) {
    DestinationDir dest((base_ / "dst").string());
    // "." and the empty components between and after slashes are skipped, so this walks x, then y,
    // and creates both.
    EXPECT_TRUE(dest.open_dir("./x//y/", true));
    EXPECT_TRUE(fs::is_directory(base_ / "dst/x/y"));
    // A path without components names the root itself, which opens even though nothing may be
    // created.
    EXPECT_TRUE(dest.open_dir("", false));
    // The last case, "x/..", would end inside the root and is refused all the same: the rule looks
    // at the component, not at where the path would lead.
    for (const char* rel : {"../outside/victim", "x/../../outside/victim", "x/.."}) {
        try {
            dest.open_file(rel, O_WRONLY | O_APPEND, 0, false);
            ADD_FAILURE() << rel;
        } catch (const DestinationError& e) {
            EXPECT_EQ(e.code().value(), EINVAL) << rel;
        }
    }
    expect_outside_untouched();
}

TEST_F(DestinationDirTest, TheRootMayBeALinkTheUserNamed) {
    // Links are refused only for components below the root. The root path itself is resolved
    // normally, so the file must appear in the directory behind the link.
    fs::create_directory_symlink(base_ / "dst", base_ / "named");
    DestinationDir dest((base_ / "named").string());
    dest.open_file("f", O_WRONLY | O_CREAT, 0644, true);
    EXPECT_TRUE(fs::exists(base_ / "dst/f"));
}

// A link planted at each level of the walk: every operation that would have to pass it fails with ELOOP
// naming the link, and nothing outside changes.
TEST_F(DestinationDirTest, NeverPassesALinkBelowTheRoot) {
    // Links sit at the first, second and third level of directories, and two more take the place
    // of a file.
    fs::create_directories(base_ / "dst/a/b");
    fs::create_directory_symlink(base_ / "outside", base_ / "dst/top");
    fs::create_directory_symlink(base_ / "outside", base_ / "dst/a/mid");
    fs::create_directory_symlink(base_ / "outside", base_ / "dst/a/b/low");
    fs::create_symlink(base_ / "outside/victim", base_ / "dst/a/b/file");
    // Opening this with O_CREAT and following the link would create outside/none, which is checked
    // for at the end.
    fs::create_symlink(base_ / "outside/none", base_ / "dst/a/b/dangling");

    DestinationDir dest((base_ / "dst").string());
    struct Case {
        const char* what;
        std::function<void()> op;
        // Path, relative to the root, of the first link the walk meets. The error must name this
        // one and not the full path asked for: "a/mid/x/y" reports "a/mid".
        const char* link;
    };
    const Case cases[] = {
        {"dir at top", [&] { dest.open_dir("top", true); }, "top"},
        {"dir in the middle", [&] { dest.open_dir("a/mid/x/y", true); }, "a/mid"},
        {"parent at the bottom", [&] { dest.open_parent("a/b/low/f", true); }, "a/b/low"},
        {"file below a link", [&] { dest.open_file("top/victim", O_WRONLY | O_APPEND, 0, false); }, "top"},
        {"file that is a link", [&] { dest.open_file("a/b/file", O_WRONLY | O_APPEND, 0, false); },
         "a/b/file"},
        {"new file over a dangling link",
         [&] { dest.open_file("a/b/dangling", O_WRONLY | O_CREAT, 0644, false); }, "a/b/dangling"},
        {"temporary below a link", [&] { dest.create_temporary("a/mid/new"); }, "a/mid"},
        {"removal below a link", [&] { dest.remove("top/victim", false); }, "top"},
        {"directory removal of a link", [&] { dest.remove("top", true); }, "top"},
        {"exists below a link", [&] { dest.exists("a/mid/victim"); }, "a/mid"},
    };
    for (const auto& c : cases) {
        try {
            c.op();
            ADD_FAILURE() << c.what << ": no error";
        } catch (const DestinationError& e) {
            // ELOOP is expected even where a directory was wanted, so a link can be told apart
            // from a plain file in the way, which gives ENOTDIR.
            EXPECT_EQ(e.code().value(), ELOOP) << c.what;
            EXPECT_EQ(e.path(), dest.path(c.link)) << c.what;
            EXPECT_EQ(e.reason(), dest.path(c.link) + " is a symbolic link") << c.what;
        }
    }
    expect_outside_untouched();
    EXPECT_FALSE(fs::exists(base_ / "outside/none"));
}

TEST_F(DestinationDirTest, AFileWhereADirectoryIsNeededIsNotADirectory) {
    write(base_ / "dst/plain", "x");
    DestinationDir dest((base_ / "dst").string());
    try {
        // Permission to create directories does not extend to replacing a file. The error names
        // "plain", where the walk stopped, not "plain/sub".
        dest.open_dir("plain/sub", true);
        ADD_FAILURE() << "no error";
    } catch (const DestinationError& e) {
        EXPECT_EQ(e.code().value(), ENOTDIR);
        EXPECT_EQ(e.path(), dest.path("plain"));
    }
}

// A link that took the target's name while the temporary was written is neither followed nor replaced.
TEST_F(DestinationDirTest, CommitRefusesALinkAtTheTarget) {
    DestinationDir dest((base_ / "dst").string());
    {
        // The name is still free at this point, so the refusal has to come from commit and not
        // from creating the temporary.
        auto t = dest.create_temporary("f");
        write_fd(t.fd(), "new");
        fs::create_symlink(base_ / "outside/victim", base_ / "dst/f");
        try {
            t.commit();
            ADD_FAILURE() << "no error";
        } catch (const DestinationError& e) {
            EXPECT_EQ(e.code().value(), ELOOP);
            EXPECT_EQ(e.path(), dest.path("f"));
        }
    }
    EXPECT_TRUE(fs::is_symlink(base_ / "dst/f"));
    // The one entry left is the link: after the failed commit the temporary was removed when `t`
    // went out of scope.
    EXPECT_EQ(std::distance(fs::directory_iterator(base_ / "dst"), fs::directory_iterator()), 1);
    expect_outside_untouched();
}

// A directory swapped for a link after it was opened: what is created through the held descriptors
// lands in the real directory, and a new walk refuses the link.
TEST_F(DestinationDirTest, ALinkSwappedInAfterTheWalkIsNeverFollowed) {
    DestinationDir dest((base_ / "dst").string());
    auto t = dest.create_temporary("sub/f");
    write_fd(t.fd(), "data");
    // The directory moves while the temporary in it is still open. A commit that looked up "sub/f"
    // again by name would now end up in `outside`.
    fs::rename(base_ / "dst/sub", base_ / "dst/moved");
    fs::create_directory_symlink(base_ / "outside", base_ / "dst/sub");
    t.commit();
    EXPECT_EQ(read(base_ / "dst/moved/f"), "data");
    EXPECT_THROW(dest.create_temporary("sub/g"), DestinationError);
    EXPECT_THROW(dest.open_dir("sub", true), DestinationError);
    expect_outside_untouched();
}

TEST_F(DestinationDirTest, SetsTimesThroughTheDescriptor) {
    DestinationDir dest((base_ / "dst").string());
    UniqueFd fd = dest.open_file("f", O_WRONLY | O_CREAT, 0644, false);
    // Access time comes first, modification time second. The two values differ so that swapped
    // arguments would fail the checks.
    set_fd_times(fd.get(), 1000000000, 1200000000, "f");
    struct stat st {};
    ASSERT_EQ(::stat((base_ / "dst/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atime, 1000000000);
    EXPECT_EQ(st.st_mtime, 1200000000);
}

// Times by name need no read permission (a file of mode 0200 the user may still own) and never reach
// through a link at that name.
TEST_F(DestinationDirTest, SetsTimesByNameWithoutFollowingALink) {
    DestinationDir dest((base_ / "dst").string());
    dest.open_file("w", O_WRONLY | O_CREAT, 0200, false);
    dest.set_times("w", 1000000000, 1200000000);
    struct stat st {};
    ASSERT_EQ(::stat((base_ / "dst/w").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1200000000);

    // The victim's times are read before the link exists and compared down to the nanosecond, so
    // even a change within the same second shows.
    struct stat before {};
    ASSERT_EQ(::stat((base_ / "outside/victim").c_str(), &before), 0);
    fs::create_symlink(base_ / "outside" / "victim", base_ / "dst" / "l");
    dest.set_times("l", 1000000000, 1000000000);
    struct stat after {};
    ASSERT_EQ(::stat((base_ / "outside/victim").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// Something other than a regular file under an entry's name is refused at once, never waited on.
TEST_F(DestinationDirTest, OpensOnlyRegularFiles) {
    DestinationDir dest((base_ / "dst").string());
    ASSERT_EQ(::mkfifo((base_ / "dst/fifo").c_str(), 0644), 0);
    fs::create_directories(base_ / "dst" / "dir");
    // On Linux, opening a FIFO with O_RDWR does not wait for a peer, so the second case tests the
    // file type check alone, without the risk of blocking.
    const struct {
        const char* name;
        int flags;
        int err;
    } cases[] = {
        {"fifo", O_RDONLY, kNotRegularFile},  // would block until a writer came
        {"fifo", O_RDWR | O_APPEND, kNotRegularFile},
        {"dir", O_RDONLY, EISDIR},
    };
    for (const auto& c : cases) {
        try {
            dest.open_file(c.name, c.flags, 0644, false);
            ADD_FAILURE() << c.name << " was opened";
        } catch (const DestinationError& e) {
            EXPECT_EQ(e.code().value(), c.err) << c.name;
        }
    }
    // The loop above has already shown that opening the FIFO throws; this block checks only the
    // wording.
    try {
        dest.open_file("fifo", O_RDONLY, 0, false);
    } catch (const DestinationError& e) {
        EXPECT_NE(e.reason().find("is not a regular file"), std::string::npos) << e.reason();
    }
    // A regular file keeps blocking mode unless asked for otherwise.
    UniqueFd f = dest.open_file("f", O_WRONLY | O_CREAT, 0644, false);
    // F_GETFL returns the status flags of the open file. If the file is opened non-blocking to
    // avoid waiting on a FIFO, that bit has to be cleared again before the descriptor is handed
    // out.
    EXPECT_EQ(::fcntl(f.get(), F_GETFL) & O_NONBLOCK, 0);
}

}  // namespace
}  // namespace tev
