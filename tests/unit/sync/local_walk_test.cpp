/*
 * Compares the records that streaming readers of local directories yield with the whole list that
 * fetch_local_list builds from the same arguments and settings. RandomTree writes a seeded tree
 * into a temporary directory, both sides are turned into vectors of Row, and the vectors must
 * agree in content and order. The list is the reference, and a few tests also spell out the names
 * or roots they expect. Settings and patterns live in the fixture and feed both sides, so a test
 * changes them before it builds either one. Stderr is captured while random trees are read, which
 * keeps messages out of the test log.
 */
#include "sync/local_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "sync/local_tree.hpp"
#include "temp_dir.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

// Name pieces the walkers accept: letters of both cases, the bytes just below and above "/", control
// characters (listed as "^A" and "^?", so "\x01" and "^A" come out as one name), blanks and UTF-8.
const std::vector<std::string> kPieces = {"a", "b", "A",    "B",    "-",        ".",   "0",   "_", " ",
                                          "~", "^", "\x01", "\x7f", "\xc3\xa9", "a-b", "a.b", "ab"};

// Writes files, directories and links below a directory that must already exist. The generator is
// seeded, so the seed named in a failure brings back the same tree with the same standard library.
// Nothing is removed by this class: the tree outlives the object, which is why the tests can call
// build() on a temporary.
class RandomTree {
  public:
    RandomTree(const std::string& top, unsigned seed) : top_(top), rng_(seed) {}

    // fill() has to run first: it writes the "a" that the file link points to, and it puts at
    // least the top into dirs_, from which the places of all later entries are picked.
    void build() {
        fill(top_, 0);
        // Links to a file, to a directory, dangling, to an ancestor; a special file; a download of ours.
        const std::string some = dirs_[pick(dirs_.size())];
        ::symlink((top_ + "/a").c_str(), (some + "/lnkfile").c_str());
        ::symlink(dirs_[pick(dirs_.size())].c_str(), (some + "/lnkdir").c_str());
        ::symlink((top_ + "/nowhere").c_str(), (some + "/lnkgone").c_str());
        ::symlink(top_.c_str(), (dirs_[pick(dirs_.size())] + "/lnkloop").c_str());
        ::mkfifo((dirs_[pick(dirs_.size())] + "/fifo").c_str(), 0600);
        write(dirs_[pick(dirs_.size())] + "/.tevcli.abcdef.tmp", "partial");
    }

  private:
    // Gives an index from 0 to n - 1. n must not be 0, because n - 1 would then wrap to the
    // largest size_t.
    size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
    // Joins one to three pieces. Different draws can give the same name ("a", "-", "b" and the
    // single piece "a-b"), and dots alone can give "." or "..", so fill() has to check each
    // result. No piece holds a slash or a newline.
    std::string random_name() {
        std::string name;
        const size_t parts = 1 + pick(3);
        for (size_t i = 0; i < parts; ++i) name += kPieces[pick(kPieces.size())];
        return name;
    }
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    }
    // Makes two to seven attempts at an entry: a file of 0 to 39 bytes or, one time in three, a
    // directory that is filled in turn. Directories are made only while depth is 0 to 2, so those
    // reached at depth 3 get files alone and the recursion ends.
    void fill(const std::string& dir, int depth) {
        dirs_.push_back(dir);
        if (depth == 0) write(dir + "/a", "target");
        const size_t n = 2 + pick(6);
        for (size_t i = 0; i < n; ++i) {
            const std::string path = dir + "/" + random_name();
            // Skips a name already taken, so a directory may get fewer than n entries. This also
            // catches "." and "..", which exist in every directory. symlink_status examines the
            // entry itself and does not follow a link.
            if (fs::exists(fs::symlink_status(path))) continue;
            if (depth < 3 && pick(3) == 0) {
                fs::create_directory(path);
                fill(path, depth + 1);
            } else {
                write(path, std::string(pick(40), 'x'));
            }
        }
    }

    std::string top_;
    std::mt19937 rng_;
    std::vector<std::string> dirs_;
};

// The common form of a list entry and a walked record. The defaulted comparison covers all four
// fields, so a difference in path, kind or size fails a test just as a wrong name does.
struct Row {
    std::string name, full_name;
    bool is_dir;
    int64_t size;
    bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when it prints a failed comparison, so it has
// to stay in the namespace of Row.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name << " <- " << r.full_name << (r.is_dir ? " (dir) " : " ") << r.size;
}

class SortedLocalWalkTest : public ::testing::Test {
  protected:
    // settings_ holds a pointer to patterns_, not a copy, so patterns that a test assigns later
    // are seen by the list and the walk alike.
    void SetUp() override {
        settings_.recursive = true;
        settings_.md5_check = false;
        settings_.patterns = &patterns_;
    }

    // Gives the reference rows in the order of the list's keys. An entry without a size becomes
    // -1, so the streamed record must report -1 there too.
    std::vector<Row> listed(const std::string& arg, bool with_dirs) {
        const LocalList l = fetch_local_list({arg}, settings_, true, true, with_dirs);
        std::vector<Row> rows;
        for (const auto& k : l.list.keys()) {
            const FileRecord& r = l.list.at(k);
            rows.push_back({k, r.full_name, r.is_dir, r.size.value_or(-1)});
        }
        return rows;
    }
    // The list's excluded names.
    std::vector<std::string> excluded_by_list(const std::string& arg) {
        return fetch_local_list({arg}, settings_, true, true, false).exclude_list.keys();
    }
    // Drains one walk until next() returns null. Names are copied into strings before the
    // following call, so the rows do not depend on how long a record stays valid.
    std::vector<Row> walked(const std::string& root, const std::string& base, bool with_dirs) {
        SortedLocalWalk walk(root, base, settings_, with_dirs);
        std::vector<Row> rows;
        while (const LocalWalkRecord* r = walk.next())
            rows.push_back({std::string(r->name), std::string(r->full_name), r->is_dir, r->size});
        return rows;
    }

    // The order of these members matters: top_ is a reference obtained from tmp_, which must
    // therefore be constructed first, and patterns_ is destroyed after the settings that point to
    // it.
    test::TempDir tmp_{"local-walk-test"};
    const std::string& top_ = tmp_.path();
    PatternSet patterns_;
    LocalListSettings settings_;
};

// The stream is the whole-tree list in key order, for random trees, both naming forms and every way
// of treating links and directories.
TEST_F(SortedLocalWalkTest, StreamIsTheListInKeyOrder) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        const std::string root = top_ + "/t" + std::to_string(seed);
        fs::create_directory(root);
        RandomTree(root, seed).build();
        for (const bool follow : {false, true}) {
            settings_.follow_symlinks = follow;
            // With two settings for links and two for directories, each tree is read in four ways,
            // 48 rounds in all. Each round checks a root with a trailing slash and an empty base,
            // then the same root without the slash and with its last component as base, such as
            // "t3" for seed 3.
            for (const bool with_dirs : {false, true}) {
                SCOPED_TRACE("seed " + std::to_string(seed) + (follow ? " follow" : "") +
                             (with_dirs ? " with dirs" : ""));
                ::testing::internal::CaptureStderr();
                const auto expected = listed(root + "/", with_dirs);
                const auto expected_named = listed(root, with_dirs);
                const auto got = walked(root + "/", "", with_dirs);
                const auto got_named = walked(root, "t" + std::to_string(seed), with_dirs);
                ::testing::internal::GetCapturedStderr();
                // The top holds at least the file "a", so an empty list means that the reference
                // failed. Without this check two empty results would pass as equal.
                ASSERT_FALSE(expected.empty());
                EXPECT_EQ(got, expected);
                EXPECT_EQ(got_named, expected_named);
            }
        }
    }
}

// Works through the base class, so it drains a single directory, several merged ones or a file
// list in the same way.
std::vector<Row> rows_of(LocalRecordSource& source) {
    std::vector<Row> rows;
    while (const LocalWalkRecord* r = source.next())
        rows.push_back({std::string(r->name), std::string(r->full_name), r->is_dir, r->size});
    return rows;
}

// Several directories read as one stream are the whole list of the same arguments: names in key order,
// and where two sources hold a name, the later source's entry.
TEST_F(SortedLocalWalkTest, SeveralSourcesAreTheListOfThemAll) {
    for (unsigned seed = 1; seed <= 6; ++seed) {
        // Both directories end in "photos", so without a trailing slash their names share that
        // prefix and can clash. Each tree has an "a" at its top, which makes at least one clash
        // certain when both are given in the same form.
        const std::string one = top_ + "/one" + std::to_string(seed) + "/photos";
        const std::string two = top_ + "/two" + std::to_string(seed) + "/photos";
        fs::create_directories(one);
        fs::create_directories(two);
        RandomTree(one, seed).build();
        RandomTree(two, seed + 100).build();
        // The first set clashes under the common prefix. The second clashes on bare names and adds
        // the first directory again in its prefixed form. The third mixes one prefixed and one
        // bare source, given in the reverse order.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{one, two}, {one + "/", two + "/", one}, {two, one + "/"}}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " " + args.front());
            ::testing::internal::CaptureStderr();
            const LocalList l = fetch_local_list(args, settings_, true, true, false);
            std::vector<Row> expected;
            for (const auto& k : l.list.keys()) {
                const FileRecord& r = l.list.at(k);
                expected.push_back({k, r.full_name, r.is_dir, r.size.value_or(-1)});
            }
            const std::unique_ptr<LocalRecordSource> source = local_sync_sources(args, settings_, false);
            ASSERT_TRUE(source);
            const auto got = rows_of(*source);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(got, expected);
        }
    }
    // Not a directory: the whole list serves.
    std::ofstream(top_ + "/file") << "x";
    // A null result tells the caller to fall back on the whole list. A plain file and "-" both
    // lead there.
    EXPECT_FALSE(local_sync_sources({top_ + "/file"}, settings_, false));
    EXPECT_FALSE(local_sync_sources({"-"}, settings_, false));
}

// A --files-from list in any order, with names twice, outside the directory or not there, read as a
// stream (sorted through temporary files at a tiny budget) is the whole list of the same list.
TEST_F(SortedLocalWalkTest, FileListIsTheListInKeyOrder) {
    ::setenv("TEVCLI_SYNC_MEMORY", "64", 1);
    for (unsigned seed = 1; seed <= 6; ++seed) {
        const std::string root = top_ + "/f" + std::to_string(seed);
        fs::create_directory(root);
        RandomTree(root, seed).build();
        ::testing::internal::CaptureStderr();
        std::vector<std::string> names;
        // Cuts the root and the slash after it from the full name, because the list file holds
        // paths relative to the root: "<root>/ab/b" becomes "ab/b".
        for (const Row& r : listed(root + "/", false)) names.push_back(r.full_name.substr(root.size() + 1));
        std::mt19937 rng(seed);
        std::shuffle(names.begin(), names.end(), rng);
        // Keeps a bit more than half, so the result must leave out files that exist but are not
        // listed: of 10 names 6 stay. As at least one name is present, the size never grows and no
        // empty name is added.
        names.resize(names.size() / 2 + 1);
        names.push_back(names.front());
        // names.back() is still the duplicate pushed just before, since the braced list is built
        // before the insertion. That file is thus listed three times, once in a "./" spelling.
        names.insert(names.end(), {"../elsewhere", "not/there", "./" + names.back()});
        const std::string list = top_ + "/list" + std::to_string(seed);
        {
            // The inner scope closes the stream, so the names are on disk before the list is read.
            // The file lies beside the root, not in it, and so does not become part of the tree.
            std::ofstream out(list);
            for (const auto& n : names) out << n << "\n";
        }
        settings_.files_from = {list};
        const auto expected = listed(root, false);
        const std::unique_ptr<LocalRecordSource> source = local_sync_sources({root}, settings_, false);
        ASSERT_TRUE(source);
        const auto got = rows_of(*source);
        // Several directories with one list each: the whole list serves.
        EXPECT_FALSE(local_sync_sources({root, root + "/"}, settings_, false));
        // The next round begins by listing its whole tree, which a list file left in the settings
        // would cut down.
        settings_.files_from.clear();
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(got, expected) << "seed " << seed;
    }
    ::unsetenv("TEVCLI_SYNC_MEMORY");
}

// Shows the two ways a name drops out. "cache/" prunes the directory with all below it, while
// "*.tmp" removes the file "a.tmp" but not the directory: its name is "keep.tmp/", and the pattern
// has to match up to the end.
TEST_F(SortedLocalWalkTest, PrunedAndExcludedNamesStayOut) {
    fs::create_directories(top_ + "/cache/x");
    fs::create_directories(top_ + "/keep.tmp");
    for (const char* f : {"cache/x/1", "keep.tmp/2", "a.tmp", "b"}) std::ofstream(top_ + "/" + f) << "z";
    patterns_.exclude = process_patterns({"cache/", "*.tmp"}, {}, true, "exclude");
    const auto got = walked(top_ + "/", "", true);
    std::vector<std::string> names;
    for (const auto& r : got) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"b", "keep.tmp/", "keep.tmp/2"}));
    EXPECT_EQ(got, listed(top_ + "/", true));
}

// Excluded names come out once each, in the order of the list's exclude list, whichever directory they
// are in; pruned directories are not named.
TEST_F(SortedLocalWalkTest, ExcludedNamesAreReportedAsTheListGivesThem) {
    // The include pattern rescues names that an exclude pattern hits: "ab" matches "*b*" but also
    // "*ab*", so it must not be reported.
    patterns_.exclude = process_patterns({"*b*", "*.*", "^A*"}, {}, true, "exclude");
    patterns_.include = process_patterns({"*ab*"}, {}, true, "include");
    size_t reported = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string root = top_ + "/t" + std::to_string(seed);
        fs::create_directory(root);
        RandomTree(root, seed).build();
        ::testing::internal::CaptureStderr();
        const auto expected = excluded_by_list(root + "/");
        SortedLocalWalk walk(root + "/", "", settings_, false);
        std::vector<std::string> got;
        // The callback has to be set before the first next(), because excluded names are reported
        // while the walk advances. The loop below needs no body, as only the reported names are
        // compared.
        walk.on_excluded([&](const std::string& name) { got.push_back(name); });
        while (walk.next()) {
        }
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, expected);
        reported += got.size();
    }
    // Guards against a run in which no pattern matched and every comparison was between empty
    // vectors.
    EXPECT_GT(reported, 0u);
}

// The counted tree gives the list's files in key order, and its excluded names, from memory and from
// its spill file alike, as often as it is read.
TEST_F(SortedLocalWalkTest, TreeListIsTheListInKeyOrder) {
    patterns_.exclude = process_patterns({"*a.b*", "*/B*"}, {}, true, "exclude");
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const std::string root = top_ + "/t" + std::to_string(seed);
        fs::create_directory(root);
        RandomTree(root, seed).build();
        // The same tree is built once with a budget too small for it and once with the default, so
        // both ways of storing it must give identical entries.
        for (const size_t budget : {size_t{64}, kTransferListBudget}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + " budget " + std::to_string(budget));
            ::testing::internal::CaptureStderr();
            const auto expected = listed(root, false);
            const auto expected_excluded = excluded_by_list(root);
            const LocalTreeList tree(root, "t" + std::to_string(seed), settings_, nullptr, budget);
            ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(tree.spilled(), budget == 64);
            EXPECT_EQ(tree.files(), expected.size());
            // A second read() must start again from the first entry, whether the entries come from
            // memory or from the file.
            for (int pass = 0; pass < 2; ++pass) {
                std::vector<Row> got;
                std::vector<std::string> got_excluded;
                LocalTreeEntry e;
                for (auto r = tree.read(); r.next(e);) {
                    // Files and excluded names arrive in one sequence. Splitting them keeps the
                    // order within each kind, which is what the two reference lists can be
                    // compared with.
                    if (e.excluded)
                        got_excluded.emplace_back(e.name);
                    else
                        got.push_back({std::string(e.name), std::string(e.full_name), false, e.stamp.size});
                }
                EXPECT_EQ(got, expected);
                EXPECT_EQ(got_excluded, expected_excluded);
            }
        }
    }
}

// Only one directory with recursion (and no --files-from) is walked as a stream.
TEST_F(SortedLocalWalkTest, StreamableTreeIsOneDirectory) {
    fs::create_directory(top_ + "/d");
    std::ofstream(top_ + "/f") << "x";
    // An empty expected value means that the arguments must not be taken as a single tree.
    struct Case {
        std::vector<std::string> args;
        bool recursive;
        bool files_from;
        std::optional<LocalTreeRoot> expected;
    };
    const std::vector<Case> cases = {
        {{top_ + "/d"}, true, false, LocalTreeRoot{top_ + "/d", "d"}},
        {{top_ + "/d/"}, true, false, LocalTreeRoot{top_ + "/d/", ""}},
        {{"file://" + top_ + "/d"}, true, false, LocalTreeRoot{top_ + "/d", "d"}},
        {{top_ + "/d"}, false, false, std::nullopt},
        {{top_ + "/d"}, true, true, std::nullopt},
        {{top_ + "/d", top_ + "/d"}, true, false, std::nullopt},
        {{top_ + "/f"}, true, false, std::nullopt},
        {{top_ + "/missing"}, true, false, std::nullopt},
        {{"-"}, true, false, std::nullopt},
        {{"tevra://bucket/d"}, true, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        settings_.recursive = c.recursive;
        settings_.files_from = c.files_from ? std::vector<std::string>{"list"} : std::vector<std::string>{};
        const auto got = streamable_tree(c.args, settings_);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // The assertion above ends the test unless both sides agree on having a value, so
        // c.expected can be dereferenced here.
        if (got) {
            EXPECT_EQ(got->path, c.expected->path);
            EXPECT_EQ(got->base, c.expected->base);
        }
    }
}

}  // namespace
}  // namespace tev
