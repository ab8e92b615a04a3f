#include "sync/stream_sides.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "signing/checksums.hpp"
#include "temp_dir.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

struct Seen {
    std::map<std::string, std::string> md5;  // name -> MD5 as the comparison would take it
    std::map<std::string, FileRecord> records;
    std::map<std::string, std::string> paths;  // name -> the local path its extra field holds
    uint64_t reads = 0;                        // files read whole for their MD5
};

class LocalWalkStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settings_.recursive = true;
        settings_.md5_check = true;
        settings_.cache_file = tmp_.path() + "/md5.cache";
        settings_.patterns = &patterns_;
        write("a.txt", "one");
        write("b.txt", "two");
        write("sub/c.txt", "three");
        write("sub/same.txt", "one");
    }
    void write(const std::string& rel, const std::string& content) {
        fs::create_directories(fs::path(top_ + "/" + rel).parent_path());
        std::ofstream(top_ + "/" + rel, std::ios::binary | std::ios::trunc) << content;
    }
    // One walk as the comparison pulls it: every MD5 asked for, the cache saved at the end.
    Seen walk() {
        const uint64_t before = local_md5_file_reads();
        LocalWalkStream s(top_, "", settings_, false);
        Seen seen;
        while (const SyncRecord* r = s.next()) {
            const std::string name(r->name);
            std::optional<std::string> md5 =
                r->md5_known ? std::optional<std::string>(r->md5 ? std::string(*r->md5) : "")
                             : s.read_md5(*r);
            seen.md5[name] = md5.value_or("");
            seen.records[name] = LocalWalkStream::file_record(r->extra, std::nullopt, r->is_dir);
            seen.paths[name] = LocalWalkStream::path_of(r->extra);
        }
        s.save_cache();
        seen.reads = local_md5_file_reads() - before;
        return seen;
    }

    test::TempDir tmp_{"stream-sides-test"};
    const std::string top_ = tmp_.path() + "/tree";
    PatternSet patterns_;
    LocalListSettings settings_;
};

// The first walk reads every file and fills the cache; the next reads none and gives the same MD5s.
// A file that changed is read again, and the entry of a removed file leaves the cache.
TEST_F(LocalWalkStreamTest, HashCacheSparesReadsAsTheListDoes) {
    const Seen first = walk();
    EXPECT_EQ(first.reads, 4u);
    for (const auto& [name, md5] : first.md5) EXPECT_EQ(md5, hash_file_md5(top_ + "/" + name)) << name;

    const Seen second = walk();
    EXPECT_EQ(second.reads, 0u);
    EXPECT_EQ(second.md5, first.md5);

    fs::remove(top_ + "/b.txt");
    write("sub/c.txt", "three, longer now");
    const Seen third = walk();
    EXPECT_EQ(third.reads, 1u);
    EXPECT_EQ(third.md5.at("sub/c.txt"), hash_file_md5(top_ + "/sub/c.txt"));
    HashCache saved;
    ASSERT_TRUE(saved.load(settings_.cache_file));
    EXPECT_EQ(saved.size(), 3u);  // a.txt, sub/same.txt and the new sub/c.txt
}

// What a decision carries of a local entry is the record the whole-tree list keeps for it.
TEST_F(LocalWalkStreamTest, RecordsAreTheListsRecords) {
    settings_.cache_file.clear();
    const Seen seen = walk();
    const LocalList list = fetch_local_list({top_ + "/"}, settings_, true, true, false);
    ASSERT_EQ(seen.records.size(), list.list.size());
    for (const auto& [name, rec] : seen.records) {
        SCOPED_TRACE(name);
        const FileRecord& want = list.list.at(name);
        EXPECT_EQ(seen.paths.at(name), want.full_name.str());
        EXPECT_EQ(rec.size, want.size);
        EXPECT_EQ(rec.mtime, want.mtime);
        EXPECT_EQ(rec.dev, want.dev);
        EXPECT_EQ(rec.inode, want.inode);
        ASSERT_TRUE(rec.sr() && want.sr());
        EXPECT_EQ(rec.sr()->mode, want.sr()->mode);
        EXPECT_EQ(rec.sr()->uid, want.sr()->uid);
        EXPECT_EQ(rec.sr()->ctime, want.sr()->ctime);
    }
}

}  // namespace
}  // namespace tev
