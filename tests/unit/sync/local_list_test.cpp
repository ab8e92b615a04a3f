/*
 * Runs the local file listing on a real temporary tree and checks names, status fields, md5 sums,
 * warnings and the hash cache it leaves. The fixture creates photos/a.jpg and photos/2020/b.jpg; a
 * test adds what it needs, adjusts settings_ and calls list() or list_capturing(). Hashing work is
 * measured as the difference between two readings of local_md5_file_reads(). Tests of missing
 * permissions go through unprivileged_listing(), which forks when run as root. The last test
 * compares the cache written by LocalHashes with one kept in memory by HashCache on random input.
 */
#include "sync/local_list.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "common/errors.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMd5Hello = "5d41402abc4b2a76b9719d911017c592";  // "hello"

class LocalListTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable buffer, and templ
        // then holds the real path.
        std::string templ = (fs::temp_directory_path() / "local-list-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        top_ = templ;
        src_ = top_ + "/photos";
        fs::create_directories(src_ + "/2020");
        // "hello" has 5 bytes and "world!" 6, which gives the 11 bytes of file content expected in
        // the total size.
        write(src_ + "/a.jpg", "hello");
        write(src_ + "/2020/b.jpg", "world!");
        settings_.recursive = true;
        // settings_ points at patterns_, so a test that replaces the patterns changes its next
        // listing without touching settings_.
        settings_.patterns = &patterns_;
    }
    // Removal needs access to every directory, so a test that takes permissions away gives them
    // back before it ends.
    void TearDown() override { fs::remove_all(top_); }

    // Truncating rewrites an existing file in place: it keeps its inode, which matters to the
    // tests of the hash cache.
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    LocalList list(const std::vector<std::string>& args, bool is_src = true, bool with_dirs = false) {
        return fetch_local_list(args, settings_, is_src, std::nullopt, with_dirs);
    }
    // Returns the list and hands the warnings printed meanwhile back through err, replacing what
    // an earlier call put there.
    LocalList list_capturing(const std::vector<std::string>& args, std::string& err, bool with_dirs = false) {
        ::testing::internal::CaptureStderr();
        auto l = list(args, true, with_dirs);
        err = ::testing::internal::GetCapturedStderr();
        return l;
    }

    std::string top_;
    std::string src_;
    PatternSet patterns_;
    LocalListSettings settings_;
};

using Names = std::vector<std::string>;

TEST_F(LocalListTest, NamingFormsOfTheSource) {
    EXPECT_EQ(list({src_}).list.keys(), (Names{"photos/2020/b.jpg", "photos/a.jpg"}));
    EXPECT_EQ(list({src_ + "/"}).list.keys(), (Names{"2020/b.jpg", "a.jpg"}));
    EXPECT_EQ(list({"file://" + src_ + "/"}).list.keys(), (Names{"2020/b.jpg", "a.jpg"}));

    const auto cwd = fs::current_path();
    fs::current_path(src_);
    const auto dot = list({"."});
    // The working directory belongs to the whole process, so it is put back before the checks.
    fs::current_path(cwd);
    EXPECT_EQ(dot.list.keys(), (Names{"2020/b.jpg", "a.jpg"}));
    // The full name stays relative to the directory the listing ran in, so it leads to the file
    // from there alone.
    EXPECT_EQ(dot.list.at("a.jpg").full_name, "./a.jpg");
}

TEST_F(LocalListTest, StatusFieldsMd5AndTotal) {
    fs::create_directory(src_ + "/empty");
    // The third argument asks for directories as well; their names end in "/" and sort among the
    // files.
    const auto r = list({src_ + "/"}, true, true);
    EXPECT_FALSE(r.single_file);
    EXPECT_EQ(r.list.keys(), (Names{"2020/", "2020/b.jpg", "a.jpg", "empty/"}));
    const FileRecord& a = r.list.at("a.jpg");
    EXPECT_EQ(a.full_name, src_ + "/a.jpg");
    EXPECT_EQ(a.size, 5);
    EXPECT_EQ(a.uid, static_cast<int64_t>(::geteuid()));
    ASSERT_TRUE(a.sr().has_value());
    EXPECT_EQ(a.sr()->mtime, a.mtime);
    EXPECT_TRUE(S_ISREG(static_cast<mode_t>(a.sr()->mode)));
    EXPECT_EQ(a.md5(), kMd5Hello);
    const FileRecord& empty = r.list.at("empty/");
    EXPECT_TRUE(empty.is_dir);
    EXPECT_EQ(empty.size, 0);
    // A directory has no content to hash, and its record reports size 0 although its own reported
    // size enters the total.
    EXPECT_FALSE(empty.has_md5);
    struct stat d1 {
    }, d2{};
    ::stat((src_ + "/2020").c_str(), &d1);
    ::stat((src_ + "/empty").c_str(), &d2);
    EXPECT_EQ(r.total_size, 11 + d1.st_size + d2.st_size);  // directories add their reported size
}

TEST_F(LocalListTest, SingleFileStandardInputAndArgumentErrors) {
    auto one = list({src_ + "/a.jpg"});
    EXPECT_TRUE(one.single_file);
    EXPECT_EQ(one.list.keys(), (Names{"a.jpg"}));

    auto in = list({"-"});
    EXPECT_TRUE(in.single_file);
    ASSERT_EQ(in.list.keys(), (Names{"-"}));
    // Standard input has no size or time known beforehand, so both are -1, and inode 0 stands for
    // no file.
    EXPECT_EQ(in.list.at("-").size, -1);
    EXPECT_EQ(in.list.at("-").mtime, -1);
    EXPECT_EQ(in.list.at("-").inode, 0u);

    // single_file depends on the arguments as a whole: two files are not a single one, even though
    // neither is a directory.
    EXPECT_FALSE(list({src_ + "/a.jpg", src_ + "/2020/b.jpg"}).single_file);
    // A path that does not exist gives an empty list rather than an exception.
    EXPECT_TRUE(list({src_ + "/missing"}).list.empty());

    settings_.recursive = false;
    try {
        list({src_});
        FAIL() << "no error";
    } catch (const ParameterError& e) {
        EXPECT_EQ(std::string(e.what()), "Use --recursive to upload a directory: " + src_);
    }
    try {
        // One unsuitable argument fails the whole call, even after a valid file.
        list({src_ + "/a.jpg", "tevra://bucket/key"});
        FAIL() << "no error";
    } catch (const ParameterError& e) {
        EXPECT_EQ(std::string(e.what()), "Expecting filename or directory instead of: tevra://bucket/key");
    }
}

TEST_F(LocalListTest, PruningAndFilters) {
    struct Case {
        const char* what;
        Names exclude;
        Names include;
        Names kept;
        Names excluded;
    };
    fs::create_directories(src_ + "/cache");
    fs::create_directories(src_ + "/x.tmp");
    fs::create_directories(src_ + "/keep/cache");
    write(src_ + "/cache/c.jpg", "c");
    write(src_ + "/x.tmp/d.jpg", "d");
    write(src_ + "/keep/cache/e.jpg", "e");
    write(src_ + "/f.tmp", "f");
    // "cache/" ends in a slash and prunes the directory, so cache/c.jpg appears in neither list.
    // "*.tmp" applies to file names: f.tmp is excluded, but the directory x.tmp is still entered.
    // In the second case keep/cache/ is included again while the top-level cache/ stays pruned.
    const Case cases[] = {
        {"directory glob prunes, file glob does not",
         {"cache/", "*.tmp"},
         {},
         {"2020/b.jpg", "a.jpg", "x.tmp/d.jpg"},
         {"f.tmp"}},
        {"include directory pattern re-includes",
         {"cache/"},
         {"keep/cache/"},
         {"2020/b.jpg", "a.jpg", "f.tmp", "keep/cache/e.jpg", "x.tmp/d.jpg"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        patterns_.exclude = process_patterns(c.exclude, {}, true, "exclude");
        patterns_.include = process_patterns(c.include, {}, true, "include");
        const auto r = list({src_ + "/"});
        EXPECT_EQ(r.list.keys(), c.kept);
        EXPECT_EQ(r.exclude_list.keys(), c.excluded);
        // Excluded entries are never stat'ed nor read.
        for (const auto& k : r.exclude_list.keys()) EXPECT_FALSE(r.exclude_list.at(k).size.has_value());
    }
}

TEST_F(LocalListTest, SymbolicLinks) {
    const std::string outside = top_ + "/outside";
    fs::create_directories(outside);
    write(outside + "/o.jpg", "out");
    // From 2020 the target ".." is the source directory itself, so following the link without a
    // check would never end.
    fs::create_directory_symlink("..", src_ + "/2020/loop");
    fs::create_directory_symlink(outside, src_ + "/ext");
    fs::create_symlink(src_ + "/a.jpg", src_ + "/link.jpg");
    // The target does not exist, and the link is passed over without a warning, unlike link.jpg.
    fs::create_symlink(src_ + "/nowhere", src_ + "/dangling");

    std::string err;
    auto plain = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(plain.list.keys(), (Names{"2020/b.jpg", "a.jpg"}));
    EXPECT_NE(err.find("WARNING: Skipping over symbolic link: " + src_ + "/link.jpg"), std::string::npos);
    EXPECT_EQ(err.find("dangling"), std::string::npos);

    settings_.follow_symlinks = true;
    // The counter keeps rising across tests, so only its change over the run below says anything.
    const uint64_t before = local_md5_file_reads();
    auto followed = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(followed.list.keys(), (Names{"2020/b.jpg", "a.jpg", "ext/o.jpg", "link.jpg"}));
    EXPECT_NE(err.find("WARNING: Skipping recursively symlinked directory loop"), std::string::npos);
    // The path leads through the link as the user sees it, not to the link's target outside the
    // tree.
    EXPECT_EQ(followed.list.at("ext/o.jpg").full_name, src_ + "/ext/o.jpg");
    EXPECT_EQ(followed.list.get_md5("link.jpg"), kMd5Hello);
    // The three reads are a.jpg, 2020/b.jpg and ext/o.jpg.
    EXPECT_EQ(local_md5_file_reads() - before, 3u);  // link.jpg is a.jpg's inode: hashed once
}

TEST_F(LocalListTest, SpecialFilesAndControlCharacters) {
    // Opening a FIFO to read blocks until a writer comes, so the walk has to recognise it by its
    // status and leave it closed.
    ASSERT_EQ(::mkfifo((src_ + "/fifo").c_str(), 0600), 0);
    write(src_ + "/tab\there.jpg", "t");
    std::string err;
    auto r = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(r.list.keys(), (Names{"2020/b.jpg", "a.jpg", "tab^Ihere.jpg"}));
    // The listed name shows the tab as ^I, while full_name keeps the real byte, without which the
    // file could not be opened.
    EXPECT_EQ(r.list.at("tab^Ihere.jpg").full_name, src_ + "/tab\there.jpg");
    EXPECT_NE(err.find("WARNING: Skipping over non regular file: " + src_ + "/fifo"), std::string::npos);
}

// What a list made by an unprivileged user holds: names and unread directories, one per line, with
// a line "--" between them and the error output after "==". As root the list runs in a child that
// drops to nobody, since root reads a mode 000 directory all the same.
std::string unprivileged_listing(const std::function<LocalList()>& make) {
    // Listing and capture happen in one process, so the same code serves both the direct call and
    // the child, and plain text is all that has to cross the pipe.
    auto describe = [&make] {
        ::testing::internal::CaptureStderr();
        const LocalList l = make();
        std::string out;
        for (const auto& k : l.list.keys()) out += k + "\n";
        out += "--\n";
        for (const auto& u : l.unread) out += "[" + u + "]\n";
        return out + "==\n" + ::testing::internal::GetCapturedStderr();
    };
    if (::geteuid() != 0) return describe();
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        // The order matters: once the user id is given up, the process may no longer change its
        // groups. Exit code 3 reports that dropping the rights failed.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string out = describe();
        // A short write ends in code 4, so the parent does not take a cut-off listing for a
        // complete one.
        const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
        ::_exit(written ? 0 : 4);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // The parent has closed its own write end, so the loop ends when the child exits. Reading
    // comes before waitpid because a child blocked on a full pipe would never finish.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "child failed: " + out;
}

TEST_F(LocalListTest, UnreadableDirectoriesAreReportedAndNamed) {
    fs::create_directories(src_ + "/locked/deep");
    write(src_ + "/locked/secret.jpg", "s");
    fs::create_directories(src_ + "/closed");  // names readable, entries not reachable
    write(src_ + "/closed/c.jpg", "c");
    // The name of an unfinished download; the listing leaves it out, as the expected names below
    // show.
    write(src_ + "/.tevcli.Ab3dEf6hIj9kLm2n.tmp", "half a download");
    ::chmod(top_.c_str(), 0755);
    // mkdtemp creates the top directory with mode 0700, which shuts out the unprivileged child.
    // The whole tree is therefore opened first, and the two directories are restricted afterwards.
    for (const auto& p : fs::recursive_directory_iterator(top_))
        ::chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
    ::chmod((src_ + "/locked").c_str(), 0);
    ::chmod((src_ + "/closed").c_str(), 0444);
    // The modes are restored right after the listing, before the checks, so the tree can be
    // removed whatever they find.
    const std::string out = unprivileged_listing([&] { return list({src_}, true, true); });
    ::chmod((src_ + "/locked").c_str(), 0755);
    ::chmod((src_ + "/closed").c_str(), 0755);
    // Both directories are still listed by name but have no entries below them. Naming them as
    // unread lets a caller tell this from an empty directory.
    EXPECT_EQ(out.substr(0, out.find("==\n")),
              "photos/2020/\nphotos/2020/b.jpg\nphotos/a.jpg\nphotos/closed/\nphotos/locked/\n--\n"
              "[photos/locked/]\n[photos/closed/]\n");
    EXPECT_NE(out.find("ERROR: Can't read directory: '" + src_ + "/locked' (Permission denied)"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("ERROR: Can't read directory: '" + src_ + "/closed' (Permission denied)"),
              std::string::npos)
        << out;

    ::chmod(src_.c_str(), 0);  // the argument itself
    const std::string root = unprivileged_listing([&] { return list({src_ + "/"}); });
    ::chmod(src_.c_str(), 0755);
    // With a trailing slash the names carry no prefix, so the unread argument is the empty name,
    // which stands for the whole tree.
    EXPECT_EQ(root.substr(0, root.find("==\n")), "--\n[]\n");
}

TEST_F(LocalListTest, FilesFromListsAndStandardInput) {
    fs::create_directories(src_ + "/sub");
    write(src_ + "/sub/c.jpg", "c");
    // Missing from the list file, so it appears when the tree is walked: four files for a
    // destination against three for a source.
    write(src_ + "/unlisted.jpg", "u");
    const std::string listfile = top_ + "/list.txt";
    // The lines cover surrounding blanks, an empty line and a path with ".." in it, which comes
    // out as "2020/b.jpg".
    write(listfile, "a.jpg\n  sub/c.jpg  \n\n./sub/../2020/b.jpg\n");
    // The missing file comes first, to show that it is skipped with a warning and the next one is
    // still read.
    settings_.files_from = {top_ + "/missing.txt", listfile};
    settings_.cache_file = top_ + "/cache";

    std::string err;
    auto r = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(r.list.keys(), (Names{"2020/b.jpg", "a.jpg", "sub/c.jpg"}));
    EXPECT_NE(err.find("WARNING: --files-from input file " + top_ +
                       "/missing.txt could not be opened for reading (No such file or directory), skipping."),
              std::string::npos);
    EXPECT_EQ(list({src_}).list.keys(), (Names{"photos/2020/b.jpg", "photos/a.jpg", "photos/sub/c.jpg"}));
    EXPECT_FALSE(fs::exists(settings_.cache_file));  // the cache is neither pruned nor saved

    // Lists are read only for sources; otherwise the tree is walked.
    EXPECT_EQ(list({src_ + "/"}, false).list.size(), 4u);

    settings_.files_from = {"-"};
    // Descriptor 0 is saved, pointed at the list file for one call and then restored, so later
    // tests find their standard input unchanged.
    const int saved = ::dup(0);
    const int fd = ::open(listfile.c_str(), O_RDONLY);
    ::dup2(fd, 0);
    ::close(fd);
    std::cin.clear();
    auto from_stdin = list({src_ + "/"});
    ::dup2(saved, 0);
    ::close(saved);
    // Reading to the end may have left the stream's end-of-file state set, and restoring the
    // descriptor does not reset that.
    std::cin.clear();
    EXPECT_EQ(from_stdin.list.keys(), (Names{"2020/b.jpg", "a.jpg", "sub/c.jpg"}));
}

// Every name of a hard-linked file gets the content read once; a file with one name is read for itself only.
TEST_F(LocalListTest, HardLinksAreReadOnce) {
    fs::create_hard_link(src_ + "/a.jpg", src_ + "/a-again.jpg");
    fs::create_hard_link(src_ + "/a.jpg", src_ + "/2020/a-third.jpg");
    const uint64_t before = local_md5_file_reads();
    auto l = list({src_ + "/"});
    // The files have four names but two inodes, so two reads suffice.
    EXPECT_EQ(local_md5_file_reads() - before, 2u);  // a.jpg's inode and b.jpg
    for (const char* name : {"a.jpg", "a-again.jpg", "2020/a-third.jpg"})
        EXPECT_EQ(l.list.get_md5(name), kMd5Hello);
    // Asking for the sum under each of the three names caused no further read, so the listing had
    // already shared it.
    EXPECT_EQ(local_md5_file_reads() - before, 2u);
}

TEST_F(LocalListTest, HashCacheSparesUnchangedFiles) {
    settings_.cache_file = top_ + "/md5cache";
    for (int i = 0; i < 5; ++i) write(src_ + "/f" + std::to_string(i), "content " + std::to_string(i));
    write(src_ + "/zero", "");

    uint64_t before = local_md5_file_reads();
    auto first = list({src_ + "/"});
    // Eight files: five numbered ones, the empty one, a.jpg and 2020/b.jpg.
    EXPECT_EQ(local_md5_file_reads() - before, 8u);  // every file, the empty one too
    ASSERT_TRUE(fs::exists(settings_.cache_file));

    before = local_md5_file_reads();
    auto second = list({src_ + "/"});
    EXPECT_EQ(local_md5_file_reads() - before, 0u);
    // The cached sums are in the records: asking again reads nothing.
    EXPECT_EQ(second.list.get_md5("a.jpg"), kMd5Hello);
    EXPECT_EQ(local_md5_file_reads() - before, 0u);

    // A changed file is read again, and only that one.
    write(src_ + "/a.jpg", "hello, changed");
    // The access time is left alone and the modification time set to a fixed past value. The file
    // then differs from its cached stamp in time as well as size, however quickly the test runs.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src_ + "/a.jpg").c_str(), times, 0), 0);
    before = local_md5_file_reads();
    auto third = list({src_ + "/"});
    EXPECT_EQ(local_md5_file_reads() - before, 1u);
    EXPECT_NE(third.list.at("a.jpg").md5(), kMd5Hello);

    // With md5 checks off nothing is read at all.
    settings_.md5_check = false;
    // The cache is switched off too, so that no sum can come from an earlier run.
    settings_.cache_file.clear();
    before = local_md5_file_reads();
    auto off = list({src_ + "/"});
    EXPECT_EQ(local_md5_file_reads() - before, 0u);
    EXPECT_FALSE(off.list.at("f1").has_md5);
}

TEST_F(LocalListTest, DamagedCacheFileIsIgnored) {
    settings_.cache_file = top_ + "/md5cache";
    write(settings_.cache_file, "TEVHCACH torn");  // ours, cut short
    std::string err;
    auto r = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(r.list.at("a.jpg").md5(), kMd5Hello);
    EXPECT_NE(err.find("WARNING: Ignoring the hash cache file"), std::string::npos);
    const uint64_t before = local_md5_file_reads();
    // The first run replaced the torn file with a valid cache, which the zero reads below confirm.
    list({src_ + "/"});  // rewritten by the first run: no reads now
    EXPECT_EQ(local_md5_file_reads() - before, 0u);
}

// A cache path that names no regular file is never replaced by one.
TEST_F(LocalListTest, CacheFileThatIsNoRegularFileIsNotReplaced) {
    // A FIFO with no writer would block a plain open for reading, so the listing also has to
    // finish without hanging here.
    settings_.cache_file = top_ + "/fifo";
    ASSERT_EQ(::mkfifo(settings_.cache_file.c_str(), 0600), 0);
    std::string err;
    auto r = list_capturing({src_ + "/"}, err);
    EXPECT_EQ(r.list.at("a.jpg").md5(), kMd5Hello);
    EXPECT_NE(err.find("Not saving the hash cache file"), std::string::npos) << err;
    struct stat st {};
    // lstat looks at the path itself, so a link put in its place would be noticed too.
    ASSERT_EQ(::lstat(settings_.cache_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// A cache file that cannot be read shows nothing of being ours: it is never replaced either.
TEST_F(LocalListTest, UnreadableCacheFileIsLeftAsItIs) {
    settings_.cache_file = top_ + "/cache";
    write(settings_.cache_file, "whose file?");
    // Everything is made readable first, so that the cache file alone is out of the child's reach.
    for (const auto& p : fs::recursive_directory_iterator(top_))
        ::chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
    ::chmod(settings_.cache_file.c_str(), 0);
    ::chmod(top_.c_str(), 0777);  // the unprivileged lister could rename over it
    const std::string out = unprivileged_listing([&] { return list({src_ + "/"}); });
    ::chmod(top_.c_str(), 0755);
    ::chmod(settings_.cache_file.c_str(), 0600);
    EXPECT_NE(out.find("Could not read the hash cache file"), std::string::npos) << out;
    // The bytes must be unchanged: having the right to rename over the file is no reason to do it.
    std::ifstream in(settings_.cache_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "whose file?");
}

// Another program's file named as the cache by mistake ends the listing and is never written over.
TEST_F(LocalListTest, ForeignCacheFileIsRefusedAndKept) {
    settings_.cache_file = top_ + "/notes.txt";
    write(settings_.cache_file, "not a cache");
    // The torn cache in the earlier test began with "TEVHCACH" and drew a warning; this content
    // does not, and the call throws instead.
    EXPECT_THROW(list({src_ + "/"}), ParameterError);
    std::ifstream in(settings_.cache_file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a cache");
}

// The cache a run leaves is the one the in-memory purge leaves, for random files of old entries and part
// ETags and random runs that list and read files: the run never holds the file, yet keeps what it listed
// again with its size, takes what it read, and drops every inode with an entry it did not list again.
TEST_F(LocalListTest, StreamedCacheSaveMatchesThePurge) {
    // The seed is fixed, so every run goes through the same cases, and the traced case number is
    // enough to find a failing one again.
    std::mt19937 rng(1218);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    auto digest = [&](int v) {
        std::string d(32, '0');
        // Only the last character varies, so v must stay between 0 and 9; the callers pass 0 to 8.
        d[31] = static_cast<char>('0' + v);
        return d;
    };
    auto stamp = [&] {
        // Small ranges make stamps meet often: 2 devices, 6 inodes, 3 times and 2 sizes give 72
        // combinations. Braced initialisation evaluates from left to right, so the random sequence
        // is the same everywhere.
        return FileStamp{1 + static_cast<uint64_t>(pick(2)), static_cast<uint64_t>(pick(6)), pick(3),
                         1 + pick(2)};
    };
    const std::string mine = top_ + "/mine", theirs = top_ + "/theirs";
    settings_.cache_file = mine;
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE("case " + std::to_string(n));
        fs::remove(mine);
        // About one case in six starts with no cache file.
        if (pick(6) != 0) {
            HashCache old;
            for (int k = pick(12); k > 0; --k) {
                const FileStamp s = stamp();
                old.add(s.dev, s.inode, s.mtime, s.size, digest(pick(9)));
                if (pick(4) == 0)
                    old.add_parts(s.dev, s.inode, s.mtime, s.size, 5 + pick(2), digest(pick(9)));
            }
            old.save(mine);
        }
        HashCache ref;
        if (fs::exists(mine)) {
            ASSERT_TRUE(ref.load(mine));
        }
        // The reference marks all old entries first. Listing or adding a file lifts the mark
        // again, and purge() at the end drops what is still marked.
        ref.mark_all_for_purge();
        {
            // The object under test works on the same old file as the reference and gets the same
            // calls, and the block ends its life before the results are compared.
            LocalHashes run(settings_);
            for (int k = pick(14); k > 0; --k) {
                const FileStamp s = stamp();
                if (pick(3) == 0) {
                    const std::string md5 = digest(pick(9));
                    run.add(s, md5);
                    // Inode 0 is passed to the run but kept from the reference, so the run has to
                    // ignore it by itself.
                    if (s.inode != 0) ref.add(s.dev, s.inode, s.mtime, s.size, md5);
                } else {
                    run.keep(s);
                    if (s.inode != 0) ref.unmark_for_purge(s.dev, s.inode, s.mtime, s.size);
                }
                const FileStamp q = stamp();
                // After each step a lookup of an unrelated random stamp must agree, so sums added
                // earlier in the run have to be visible before it saves.
                ASSERT_EQ(run.cached(q), ref.md5(q.dev, q.inode, q.mtime, q.size));
            }
            run.save();
        }
        ref.purge();
        ref.save(theirs);
        std::ifstream a(mine, std::ios::binary), b(theirs, std::ios::binary);
        // The files are compared byte by byte, so the order of entries and the format must match
        // as well as the content.
        ASSERT_EQ(std::string(std::istreambuf_iterator<char>(a), {}),
                  std::string(std::istreambuf_iterator<char>(b), {}));
    }
}

}  // namespace
}  // namespace tev
