/*
 * Checks how compare_filelists turns two name-ordered entry lists into transfers, updates, copies
 * and deletes. The table test and the remote-source test build both lists with side() and run the
 * comparison through decide(), which flattens the index-based result into a map from name to
 * decision. The tests of md5 reading and of a vanished file call compare_filelists directly,
 * because they install a reader callback on the source list and look at its calls or its failure.
 * The remaining tests cover the list's ordering rule and its construction from local and remote
 * listings.
 */
#include "sync/compare.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_dict.hpp"
#include "sync/local_list.hpp"
#include "sync/remote_list.hpp"

namespace tev {
namespace {

const std::string kEmpty = zero_length_md5;
const std::string kX = "0123456789abcdef0123456789abcdef";
const std::string kY = "fedcba9876543210fedcba9876543210";
const std::string kZ = "00000000000000000000000000000001";

struct Entry {
    std::string name;
    int64_t size;
    std::optional<std::string> md5;
    bool is_dir = false;
};

// Cases may give entries in whatever order reads best: they are sorted first, since add() throws
// on a name that does not ascend.
CompareList side(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    CompareList list;
    for (const auto& e : entries) list.add(e.name, e.size, e.md5, e.is_dir);
    return list;
}

// The decisions by name: "" nothing, "T" transfer, "U" update, "C<from>" copy, "D" delete.
std::map<std::string, std::string> decide(CompareList src, CompareList dst, CompareSettings s = {},
                                          bool src_remote = false, bool dst_remote = true) {
    // Both lists are this function's own copies, and the indexes in the result are resolved
    // against these same objects below.
    const CompareResult r = compare_filelists(src, dst, src_remote, dst_remote, s);
    std::map<std::string, std::string> out;
    for (auto i : r.transfers) out[std::string(src.name(i))] = "T";
    for (auto i : r.updates) out[std::string(src.name(i))] = "U";
    // A copy holds an index for its target but a plain name for its origin, so "c.txt" copied from
    // "b.txt" becomes {"c.txt", "Cb.txt"}.
    for (const auto& c : r.copies) out[std::string(src.name(c.index))] = "C" + c.from;
    // Deletes index the destination list, unlike the three groups above. The "-" keeps a deletion
    // apart from a decision on a source entry of the same name.
    for (auto j : r.deletes) out["-" + std::string(dst.name(j))] = "D";
    return out;
}

TEST(CompareFilelists, DecisionsByName) {
    struct Case {
        const char* what;
        std::vector<Entry> src, dst;
        CompareSettings settings;
        std::map<std::string, std::string> expected;
    } cases[] = {
        {"same size and md5", {{"a.txt", 3, kX}}, {{"a.txt", 3, kX}}, {}, {}},
        {"same size, other md5", {{"a.txt", 3, kX}}, {{"a.txt", 3, kY}}, {}, {{"a.txt", "U"}}},
        {"no md5 check: size decides", {{"a.txt", 3, kX}}, {{"a.txt", 3, kY}}, {true, false, false}, {}},
        {"other size", {{"a.txt", 3, kX}}, {{"a.txt", 4, kX}}, {}, {{"a.txt", "U"}}},
        {"multipart etag: size decides", {{"a.txt", 3, kX}}, {{"a.txt", 3, "abc-2"}}, {}, {}},
        {"skip existing", {{"a.txt", 3, kX}}, {{"a.txt", 9, kY}}, {true, true, true}, {}},
        {"equal new names: one transfer, one copy",
         {{"b.txt", 3, kX}, {"c.txt", 3, kX}},
         {},
         {},
         {{"b.txt", "T"}, {"c.txt", "Cb.txt"}}},
        {"content at a destination-only name",
         {{"new.txt", 3, kX}},
         {{"old.txt", 3, kX}},
         {},
         {{"new.txt", "Cold.txt"}, {"-old.txt", "D"}}},
        {"empty files are never copies",
         {{"e1", 0, kEmpty}, {"e2", 0, kEmpty}},
         {{"e0", 0, kEmpty}},
         {},
         {{"e1", "T"}, {"e2", "T"}, {"-e0", "D"}}},
        // a destination name whose content this run replaces is no copy source: swapped contents are sent
        {"swapped contents",
         {{"a", 3, kY}, {"b", 3, kX}},
         {{"a", 3, kX}, {"b", 3, kY}},
         {},
         {{"a", "U"}, {"b", "U"}}},
        {"renamed and replaced",
         {{"a", 3, kY}, {"renamed", 3, kX}},
         {{"a", 3, kX}},
         {},
         {{"a", "U"}, {"renamed", "T"}}},
        {"replaced name copied from another kept name",
         {{"a", 3, kZ}, {"keep", 3, kZ}},
         {{"a", 3, kX}, {"keep", 3, kZ}},
         {},
         {{"a", "Ckeep"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(decide(side(c.src), side(c.dst), c.settings), c.expected) << c.what;
}

TEST(CompareFilelists, RemoteSourceKeepsDestinationDirectoriesWithContent) {
    // The source is remote and the destination local here, the reverse of decide's defaults.
    // "dir/" is on both sides and gives no decision although only one side has an md5; "other/"
    // has no counterpart and is deleted.
    auto out =
        decide(side({{"dir/", 0, kEmpty, true}, {"dir/a", 3, kX}}),
               side({{"dir/", 0, std::nullopt, true}, {"other/", 0, std::nullopt, true}}), {}, true, false);
    EXPECT_EQ(out, (std::map<std::string, std::string>{{"dir/a", "T"}, {"-other/", "D"}}));
}

TEST(CompareFilelists, LocalMd5IsReadAtMostOncePerEntry) {
    CompareList src;
    src.add("big", 10, std::nullopt, false, false);
    src.add("same", 3, std::nullopt, false, false);
    std::map<std::string, int> reads;
    // The reader supplies sums for entries added without one, and the counter shows how often the
    // comparison asks for each name.
    src.set_md5_reader([&](std::string_view name) {
        ++reads[std::string(name)];
        // kZ occurs nowhere in the destination, so "big" finds no copy source and stays an update.
        // kX equals the destination's sum for "same", which therefore needs nothing.
        return std::optional<std::string>(name == "big" ? kZ : kX);
    });
    CompareList dst = side({{"big", 5, kY}, {"same", 3, kX}});
    const CompareResult r = compare_filelists(src, dst, false, true, {});
    ASSERT_EQ(r.updates.size(), 1u);
    EXPECT_EQ(src.name(r.updates[0]), "big");
    EXPECT_TRUE(r.copies.empty());
    // "big" is read for copy detection after its size decided, "same" for the comparison
    EXPECT_EQ(reads, (std::map<std::string, int>{{"big", 1}, {"same", 1}}));
}

TEST(CompareFilelists, VanishedFileDropsOutOfBothSides) {
    CompareList src;
    // The size equals the destination's, so the sizes cannot settle the matter and the md5 has to
    // be asked for.
    src.add("gone", 3, std::nullopt, false, false);
    src.set_md5_reader([](std::string_view) -> std::optional<std::string> {
        // ENOENT stands for a file removed between listing and comparing. The destination entry
        // must survive too: treating the name as simply missing from the source would delete it.
        throw std::system_error(ENOENT, std::generic_category(), "gone");
    });
    CompareList dst = side({{"gone", 3, kX}});
    const CompareResult r = compare_filelists(src, dst, false, true, {});
    EXPECT_TRUE(r.transfers.empty() && r.updates.empty() && r.copies.empty() && r.deletes.empty());
}

TEST(CompareFilelists, NamesMustComeInOrder) {
    CompareList l;
    l.add("b", 1, kX);
    EXPECT_THROW(l.add("a", 1, kX), std::invalid_argument);
    // An equal name is refused like a smaller one, so the order is strict and names are unique.
    EXPECT_THROW(l.add("b", 1, kX), std::invalid_argument);
    EXPECT_EQ(l.md5(0), kX);
}

TEST(CompareFilelists, SidesFromBothKindsOfList) {
    FileDict local(false);
    // "b" is created before "a", yet the side made from this dictionary must have "a" at index 0,
    // as add() demands.
    local["b"].size = 2;
    local["a"].size = 1;
    local["a"].set_md5(kX);
    RemoteList remote;
    remote.entries["z"].size = 4;
    remote.entries["z"].set_md5("abc-3");
    CompareList l = compare_side(local, LocalListSettings{}), r = compare_side(remote);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l.name(0), "a");
    EXPECT_EQ(l.md5(0), kX);
    EXPECT_EQ(r.md5(0), "abc-3");
    EXPECT_EQ(r.size_of(0), 4);
}

}  // namespace
}  // namespace tev
