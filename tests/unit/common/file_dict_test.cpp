/*
 * Tests FileDict, which holds file records by name along with two indexes: from MD5 to the first
 * name that had it, and from device and inode to MD5. get_md5 ties these together: it takes the
 * record's own field if set, then the hard-link index, then a reader callback, and stores the
 * answer in the record. PackedMd5, the compact form of a digest, is tested on its own because
 * lookups depend on its equality and hash matching for equal texts.
 */
#include "common/file_dict.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace tev {
namespace {

constexpr const char* kMd5A = "0cc175b9c0f1b6a831c399e269772661";

TEST(FileDict, RecordMd5KeepsFirstNameAndSkipsEmptyContent) {
    FileDict d(false);
    // Each of these three calls is ignored for its own reason: the digest of empty content, an
    // empty name, and no digest at all.
    d.record_md5("empty", std::string(zero_length_md5));
    d.record_md5("", std::string(kMd5A));
    d.record_md5("x", std::nullopt);
    EXPECT_EQ(d.md5_index_size(), 0u);
    d.record_md5("first", std::string(kMd5A));
    d.record_md5("second", std::string(kMd5A));
    EXPECT_EQ(d.find_md5_one(std::string(kMd5A)), "first");
    EXPECT_EQ(d.find_md5_one(std::string()), std::nullopt);
    EXPECT_EQ(d.find_md5_one(std::nullopt), std::nullopt);
    EXPECT_EQ(d.find_md5_one(std::string(zero_length_md5)), std::nullopt);
}

TEST(PackedMd5, GivesBackTheTextItWasMadeFrom) {
    // Lower-case digests are packed; anything else (other case, ETags of parts, odd lengths) kept as text.
    const std::string texts[] = {kMd5A,
                                 zero_length_md5,
                                 "0CC175B9C0F1B6A831C399E269772661",
                                 "0cc175b9c0f1b6a831c399e269772661-3",
                                 "computed",
                                 ""};
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        const PackedMd5 m(t);
        EXPECT_EQ(m.text(), t);
        EXPECT_EQ(m, PackedMd5(t));
        EXPECT_EQ(m.hash(), PackedMd5(t).hash());
    }
    // Equality follows the text exactly, so the same digest in upper case is a different value.
    EXPECT_FALSE(PackedMd5(kMd5A) == PackedMd5("0CC175B9C0F1B6A831C399E269772661"));
    EXPECT_FALSE(PackedMd5(kMd5A) == PackedMd5(zero_length_md5));
}

TEST(PackedMd5, LookupKeyMatchesStoredValueAndDefaultHoldsNothing) {
    // One text that is packed and one kept as text: in both forms a lookup key must equal the
    // stored value and hash alike, or the index would miss existing entries.
    for (const std::string& t : {std::string(kMd5A), std::string("abc-3")}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(PackedMd5::lookup_key(t), PackedMd5(t));
        EXPECT_EQ(PackedMd5::lookup_key(t).hash(), PackedMd5(t).hash());
    }
    EXPECT_FALSE(PackedMd5().has_value());
    EXPECT_EQ(PackedMd5::from(std::nullopt).optional_text(), std::nullopt);
    // Holding nothing is distinct from holding an empty text.
    EXPECT_FALSE(PackedMd5() == PackedMd5(""));
    FileRecord rec;
    EXPECT_EQ(rec.md5(), std::nullopt);
    rec.set_md5(std::nullopt);
    // has_md5 says that the field was set, not that it has a value. This lets a record remember
    // that no digest is available.
    EXPECT_TRUE(rec.has_md5);
    EXPECT_EQ(rec.md5(), std::nullopt);
}

// Enough names and inodes that both indexes grow their tables several times.
TEST(FileDict, IndexesFindEveryEntryAfterGrowing) {
    FileDict d(false);
    const int n = 20000;
    auto md5_of = [](int i) {
        char hex[33];
        // Pads to 32 lower-case hex digits, the form that gets packed; the 33rd byte of the buffer
        // is for the terminator.
        std::snprintf(hex, sizeof hex, "%032x", i + 1);
        return std::string(hex);
    };
    for (int i = 0; i < n; ++i) {
        const std::string name = "f" + std::to_string(i);
        FileRecord& rec = d[name];
        rec.dev = 7;
        // Names 4 and 5 both get inode 104, and i / 2 gives both the same digest.
        rec.inode = static_cast<uint64_t>(100 + i - i % 2);  // pairs of hard links
        d.record_md5(name, md5_of(i / 2));
        d.record_hardlink(name, rec.dev, rec.inode, md5_of(i / 2), 10);
    }
    EXPECT_EQ(d.md5_index_size(), static_cast<size_t>(n / 2));
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        // Only the first name of each pair is indexed, so the digest of f5 leads back to f4.
        EXPECT_EQ(d.find_md5_one(md5_of(i / 2)), "f" + std::to_string(i - i % 2));
        EXPECT_EQ(d.get_hardlink_md5("f" + std::to_string(i)), md5_of(i / 2));
    }
}

TEST(FileDict, Md5IndexKeepsTextOfEveryKind) {
    FileDict d(false);
    d.record_md5("hex", std::string(kMd5A));
    d.record_md5("parts", std::string("abc-3"));
    d.record_md5("upper", std::string("0CC175B9C0F1B6A831C399E269772661"));
    EXPECT_EQ(d.md5_index_size(), 3u);
    EXPECT_EQ(d.find_md5_one(std::string(kMd5A)), "hex");
    EXPECT_EQ(d.find_md5_one(std::string("abc-3")), "parts");
    EXPECT_EQ(d.find_md5_one(std::string("0CC175B9C0F1B6A831C399E269772661")), "upper");
    // Only whole texts match: "abc" does not find "abc-3".
    EXPECT_EQ(d.find_md5_one(std::string("abc")), std::nullopt);
}

struct Md5Case {
    const char* what;
    bool field_set;  // the record's md5 field exists
    bool with_hardlink;
    bool md5_check;
    std::optional<std::string> expected;
    // How often the reader callback may run, counted over both calls to get_md5.
    int reads;
};

TEST(FileDict, GetMd5Sources) {
    // The rows follow the order in which get_md5 tries its sources. A field that is set but has no
    // value already counts as an answer, so the first row reads nothing although checks are on.
    const Md5Case cases[] = {
        {"field with no value is returned as is", true, false, true, std::nullopt, 0},
        {"hard-link index before the file", false, true, true, std::string(kMd5A), 0},
        {"file read when checks are on", false, false, true, std::string("computed"), 1},
        {"no read when md5 checks are off", false, false, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FileDict d(false);
        int reads = 0;
        d.set_md5_reader(c.md5_check, [&](const std::string& path) {
            ++reads;
            EXPECT_EQ(path, "/data/f");
            return std::string("computed");
        });
        FileRecord rec;
        rec.full_name = "/data/f";
        rec.dev = 5;
        rec.inode = 9;
        if (c.field_set) rec.set_md5(std::nullopt);
        d.set("f", rec);
        // The digest is recorded under another name, and "f" finds it only because its device and
        // inode, 5 and 9, are the same.
        if (c.with_hardlink) d.record_hardlink("other", 5, 9, std::string(kMd5A), 10);
        EXPECT_EQ(d.get_md5("f"), c.expected);
        EXPECT_EQ(reads, c.reads);
        // Even a result without a value marks the field as set.
        EXPECT_TRUE(d.at("f").has_md5);
        EXPECT_EQ(d.at("f").md5(), c.expected);
        // Stored: a second call never reads again.
        EXPECT_EQ(d.get_md5("f"), c.expected);
        EXPECT_EQ(reads, c.reads);
    }
}

TEST(FileDict, GetMd5UnreadableFileStoresNothing) {
    FileDict d(false);
    d.set_md5_reader(true, [](const std::string&) -> std::string {
        throw std::system_error(EACCES, std::generic_category(), "f");
    });
    d.set("f", FileRecord{});
    EXPECT_THROW(d.get_md5("f"), std::system_error);
    // The reader's exception passes through get_md5 and the field stays unset, so a later call can
    // try the file again.
    EXPECT_FALSE(d.at("f").has_md5);
}

TEST(FileDict, HardlinkIndexRules) {
    FileDict d(false);
    FileRecord rec;
    rec.dev = 1;
    rec.inode = 2;
    d.set("a", rec);
    d.set("nodev", FileRecord{});
    // Each of these four calls is ignored: no digest, a last argument of zero, device zero, inode
    // zero.
    d.record_hardlink("a", 1, 2, std::nullopt, 10);
    d.record_hardlink("a", 1, 2, std::string(kMd5A), 0);
    d.record_hardlink("a", 0, 2, std::string(kMd5A), 10);
    d.record_hardlink("a", 1, 0, std::string(kMd5A), 10);
    EXPECT_EQ(d.get_hardlink_md5("a"), std::nullopt);
    d.record_hardlink("a", 1, 2, std::string(kMd5A), 10);
    // The first digest recorded for an inode stays; a later one does not replace it.
    d.record_hardlink("a", 1, 2, std::string("other"), 10);
    EXPECT_EQ(d.get_hardlink_md5("a"), kMd5A);
    EXPECT_EQ(d.get_hardlink_md5("nodev"), std::nullopt);
}

}  // namespace
}  // namespace tev
