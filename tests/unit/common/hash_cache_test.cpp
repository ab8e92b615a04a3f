#include "common/hash_cache.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "common/errors.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

constexpr const char* kMd5A = "0cc175b9c0f1b6a831c399e269772661";
constexpr const char* kMd5B = "92eb5ffee6ae2fec3ad71c777531578f";

class HashCacheFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "hash-cache-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        path_ = (dir_ / "cache").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read_all() const {
        std::ifstream in(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    void write_all(const std::string& data) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << data;
    }
    // Loads into a cache holding one sentinel entry; the load must leave it alone when it ignores the file.
    void expect_ignored() const {
        HashCache c;
        c.add(7, 7, 7, 7, kMd5B);
        ::testing::internal::CaptureStderr();
        EXPECT_FALSE(c.load(path_));
        EXPECT_NE(::testing::internal::GetCapturedStderr().find("WARNING: Ignoring the hash cache file"),
                  std::string::npos);
        EXPECT_EQ(c.size(), 1u);
        EXPECT_EQ(c.md5(7, 7, 7, 7), kMd5B);
    }

    fs::path dir_;
    std::string path_;
};

TEST(HashCache, LookupNeedsExactKeyAndSize) {
    HashCache c;
    c.add(1, 2, 100, 10, kMd5A);
    EXPECT_EQ(c.md5(1, 2, 100, 10), kMd5A);
    EXPECT_EQ(c.md5(1, 2, 100, 11), std::nullopt);
    EXPECT_EQ(c.md5(1, 2, 101, 10), std::nullopt);
    EXPECT_EQ(c.md5(1, 3, 100, 10), std::nullopt);
    EXPECT_EQ(c.md5(2, 2, 100, 10), std::nullopt);
    c.add(1, 2, 100, 12, kMd5B);  // replaces
    EXPECT_EQ(c.md5(1, 2, 100, 12), kMd5B);
    EXPECT_EQ(c.size(), 1u);
}

TEST(HashCache, ZeroDeviceOrInodeStoresNothing) {
    HashCache c;
    c.add(0, 2, 100, 10, kMd5A);
    c.add(1, 0, 100, 10, kMd5A);
    EXPECT_EQ(c.size(), 0u);
}

TEST(HashCache, PurgeDropsWholeInodeWithAnyMarkedEntry) {
    HashCache c;
    c.add(1, 2, 100, 10, kMd5A);
    c.add(1, 2, 200, 10, kMd5B);  // the same inode after a change
    c.add(1, 3, 100, 10, kMd5A);
    c.add(1, 4, 100, 10, kMd5A);
    c.mark_all_for_purge();
    c.unmark_for_purge(1, 2, 200, 10);
    c.unmark_for_purge(1, 3, 100, 10);
    c.unmark_for_purge(1, 4, 100, 99);  // wrong size: stays marked
    c.purge();
    EXPECT_EQ(c.md5(1, 2, 100, 10), std::nullopt);
    EXPECT_EQ(c.md5(1, 2, 200, 10), std::nullopt);
    EXPECT_EQ(c.md5(1, 3, 100, 10), kMd5A);
    EXPECT_EQ(c.md5(1, 4, 100, 10), std::nullopt);
    EXPECT_EQ(c.size(), 1u);
}

TEST_F(HashCacheFile, SaveLoadRoundTripIsPrivate) {
    HashCache c;
    for (uint64_t i = 1; i <= 1000; ++i)
        c.add(i % 3 + 1, i, static_cast<int64_t>(i) * 7, static_cast<int64_t>(i), i % 2 ? kMd5A : kMd5B);
    c.save(path_);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    HashCache back;
    EXPECT_TRUE(back.load(path_));
    EXPECT_EQ(back.size(), 1000u);
    for (uint64_t i = 1; i <= 1000; ++i)
        EXPECT_EQ(back.md5(i % 3 + 1, i, static_cast<int64_t>(i) * 7, static_cast<int64_t>(i)),
                  i % 2 ? kMd5A : kMd5B);
    // Entries added after a load live beside the loaded ones and survive the next save.
    back.add(9, 9, 9, 9, kMd5A);
    back.save(path_);
    HashCache again;
    EXPECT_TRUE(again.load(path_));
    EXPECT_EQ(again.size(), 1001u);
    EXPECT_EQ(again.md5(9, 9, 9, 9), kMd5A);
    // Only the cache file is left in the directory: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Part ETags are a second kind of entry: kept by part size, purged with their inode, saved in a section
// of their own that a cache without any leaves out, so such a file is the same as before.
TEST_F(HashCacheFile, PartEtagsLiveBesideTheMd5s) {
    HashCache c;
    c.add(1, 2, 100, 10, kMd5A);
    c.save(path_);
    const std::string without_parts = read_all();
    c.add_parts(1, 2, 100, 10, 5, kMd5B);
    c.add_parts(1, 2, 100, 10, 8, kMd5A);
    c.add_parts(1, 3, 100, 10, 5, kMd5A);
    c.add_parts(0, 3, 100, 10, 5, kMd5A);
    c.add_parts(1, 4, 100, 10, 0, kMd5A);
    EXPECT_EQ(c.parts_digest(1, 2, 100, 10, 5), kMd5B);
    EXPECT_EQ(c.parts_digest(1, 2, 100, 10, 8), kMd5A);
    EXPECT_EQ(c.parts_digest(1, 2, 100, 11, 5), std::nullopt);
    EXPECT_EQ(c.parts_digest(1, 2, 101, 10, 5), std::nullopt);
    EXPECT_EQ(c.parts_digest(0, 3, 100, 10, 5), std::nullopt);
    EXPECT_EQ(c.parts_digest(1, 4, 100, 10, 0), std::nullopt);

    // Inode 3 is not listed again: its part ETag goes; inode 2 stays whole.
    c.mark_all_for_purge();
    c.unmark_for_purge(1, 2, 100, 10);
    c.purge();
    EXPECT_EQ(c.parts_digest(1, 3, 100, 10, 5), std::nullopt);
    c.save(path_);
    HashCache back;
    EXPECT_TRUE(back.load(path_));
    EXPECT_EQ(back.md5(1, 2, 100, 10), kMd5A);
    EXPECT_EQ(back.parts_digest(1, 2, 100, 10, 5), kMd5B);
    EXPECT_EQ(back.parts_digest(1, 2, 100, 10, 8), kMd5A);

    // A damaged part section is ignored like a damaged record.
    std::string flipped = read_all();
    flipped[flipped.size() - 3] ^= 0x40;
    write_all(flipped);
    expect_ignored();

    // A file written without part ETags reads as it always did.
    write_all(without_parts);
    HashCache old;
    EXPECT_TRUE(old.load(path_));
    EXPECT_EQ(old.md5(1, 2, 100, 10), kMd5A);
    EXPECT_EQ(old.parts_digest(1, 2, 100, 10, 5), std::nullopt);
}

TEST_F(HashCacheFile, DamagedOrForeignFilesAreIgnoredWithAWarning) {
    HashCache c;
    for (uint64_t i = 1; i <= 10; ++i) c.add(1, i, 5, 5, kMd5A);
    c.save(path_);
    const std::string good = read_all();

    struct Case {
        const char* what;
        std::string content;
    };
    std::string other_version = good;
    other_version[8] = 2;
    std::string flipped = good;
    flipped[good.size() - 3] ^= 0x40;
    const Case cases[] = {
        {"torn in the records", good.substr(0, good.size() - 20)},
        {"torn in the header", good.substr(0, 12)},
        {"version 2", other_version},
        {"damaged record", flipped},
        {"one byte more", good + "x"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        write_all(k.content);
        expect_ignored();
    }
}

// A file that is not ours (the user named the wrong file) ends the command: nothing is read from it, and
// the caller never gets to save over it.
TEST_F(HashCacheFile, FilesOfOtherProgramsAreRefused) {
    HashCache c;
    c.save(path_);
    const std::string ours = read_all();
    const std::string cases[] = {
        std::string("{\"inodes\": {}, \"version\": 1}\n"),
        "x",
        ours.substr(0, 7),  // shorter than the magic
        std::string("\x7f"
                    "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0",
                    16) +
            std::string(64, '\0'),
        "TEVHCACX" + ours.substr(8),  // the magic's last byte differs
    };
    for (const auto& content : cases) {
        SCOPED_TRACE(content);
        write_all(content);
        HashCache sentinel;
        sentinel.add(7, 7, 7, 7, kMd5B);
        try {
            sentinel.load(path_);
            ADD_FAILURE() << "loaded a foreign file";
        } catch (const ParameterError& e) {
            EXPECT_NE(std::string(e.what()).find("is not a cache file of this program"), std::string::npos);
        }
        EXPECT_EQ(sentinel.size(), 1u);
        EXPECT_EQ(read_all(), content);
    }
}

TEST_F(HashCacheFile, MissingFileIsAnErrorOfTheCaller) {
    HashCache c;
    EXPECT_THROW(c.load(path_), std::system_error);
}

TEST_F(HashCacheFile, FailedSaveLeavesTheOldFileWhole) {
    HashCache small;
    small.add(1, 1, 1, 1, kMd5A);
    small.save(path_);
    const std::string before = read_all();

    HashCache big;
    for (uint64_t i = 1; i <= 10000; ++i) big.add(1, i, 1, 1, kMd5B);
    // A file-size limit below the new file makes its write fail midway.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    auto* prev = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    lim.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    EXPECT_THROW(big.save(path_), std::system_error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, prev);

    EXPECT_EQ(read_all(), before);
    HashCache back;
    EXPECT_TRUE(back.load(path_));
    EXPECT_EQ(back.md5(1, 1, 1, 1), kMd5A);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace tev
