/*
 * Checks SortedDict, a string-keyed map with two orders: keys() gives the sorted listing,
 * insertion_order() the order in which keys first arrived. The constructor flag makes the listing
 * ignore case, while lookups stay exact. The tests mix inserts, erasures, copies and slices to
 * show that both orders and the values stay in step.
 */
#include "common/sorted_dict.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(SortedDict, CaseInsensitiveListingKeepsLastOfEachCaseGroup) {
    SortedDict<int> d(true);
    d.set("b", 1);
    d.set("A", 2);
    d.set("a", 3);
    // The listing shows one key for "A" and "a", yet both are stored: size() counts three and "A"
    // is still found. So keys().size() can be smaller than size() when case is ignored.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.at("A"), 2);
}

TEST(SortedDict, CaseSensitiveListingSortsByCodePoint) {
    SortedDict<int> d(false);
    d.set("b", 1);
    d.set("B", 2);
    d.set("a", 3);
    // Upper case comes first by code point: B is 66, a is 97, b is 98.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SortedDict, DeletingWhileWalkingSnapshotVisitsEveryKeyOnce) {
    SortedDict<int> d(false);
    for (int i = 0; i < 5000; ++i) d.set("k" + std::to_string(i), i);
    int visited = 0;
    // keys() is called once, before the first erase, so the walk covers the listing as it was
    // then.
    for (const auto& k : d.keys()) {
        EXPECT_TRUE(d.erase(k));
        ++visited;
    }
    EXPECT_EQ(visited, 5000);
    EXPECT_TRUE(d.empty());
}

TEST(SortedDict, InsertionOrderSurvivesErasureAndCompaction) {
    SortedDict<int> d(false);
    const int n = 1000;
    // Key k1000 goes in first with value 0 and k1 last with value 999, so neither order can be
    // mistaken for the other.
    for (int i = 0; i < n; ++i) d.set("k" + std::to_string(n - i), i);  // inserted out of listing order
    // Erase every key but each tenth, enough to force the order to be compacted several times.
    for (int i = 0; i < n; ++i) {
        if (i % 10 != 0) {
            EXPECT_TRUE(d.erase("k" + std::to_string(n - i)));
        }
    }
    // k999 was stored at i = 1 and erased above; erasing an absent key returns false.
    EXPECT_FALSE(d.erase("k999"));
    std::vector<std::string> expected;
    for (int i = 0; i < n; i += 10) expected.push_back("k" + std::to_string(n - i));
    EXPECT_EQ(d.insertion_order(), expected);
    EXPECT_EQ(d.size(), expected.size());
    for (int i = 0; i < n; i += 10) EXPECT_EQ(d.at("k" + std::to_string(n - i)), i);
    // A key inserted again takes a new place at the end; one kept keeps its first place.
    d.set("k999", -1);
    // Setting a present key changes its value but not its place.
    d.set(expected.front(), 7);
    EXPECT_EQ(d.insertion_order().back(), "k999");
    EXPECT_EQ(d.insertion_order().front(), expected.front());
}

TEST(SortedDict, ErasedKeyLeavesItsCaseGroup) {
    SortedDict<int> d(true);
    d.set("A", 1);
    d.set("a", 2);
    d.set("B", 3);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "B"}));
    d.erase("a");
    // With "a" gone, "A" stands for the group again, so the hidden key was never lost.
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"A", "B"}));
    d.set("a", 4);
    EXPECT_EQ(d.insertion_order(), (std::vector<std::string>{"A", "B", "a"}));
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "B"}));
    d.clear();
    EXPECT_TRUE(d.keys().empty());
    EXPECT_TRUE(d.insertion_order().empty());
}

TEST(SortedDict, CopiesAndMovesKeepTheirOwnOrder) {
    SortedDict<int> d(false);
    // k199 is stored first with value 0. Erasing k0 to k149 leaves 50 keys, the last being k150
    // with value 49.
    for (int i = 0; i < 200; ++i) d.set("k" + std::to_string(199 - i), i);
    for (int i = 0; i < 150; ++i) d.erase("k" + std::to_string(i));  // dead places, a compaction
    SortedDict<int> copy(d);
    // Clearing and refilling the source after the copy shows that the two share nothing.
    d.clear();
    d.set("other", 1);
    EXPECT_EQ(copy.size(), 50u);
    EXPECT_EQ(copy.insertion_order().front(), "k199");
    EXPECT_EQ(copy.at("k150"), 49);
    SortedDict<int> assigned(true);
    // Assignment also takes over the case mode: assigned was built to ignore case and no longer
    // does.
    assigned = copy;
    SortedDict<int> moved(std::move(copy));
    moved.erase("k199");
    moved.set("k199", 5);  // a new place at the end
    EXPECT_EQ(moved.insertion_order().back(), "k199");
    EXPECT_EQ(assigned.insertion_order().front(), "k199");
    EXPECT_EQ(assigned.keys().size(), 50u);
    EXPECT_FALSE(assigned.ignore_case());
    EXPECT_EQ(d.insertion_order(), std::vector<std::string>{"other"});
}

TEST(SortedDict, ValuesStayInPlaceWhileTheMapGrows) {
    SortedDict<std::string> d(false);
    // Callers may hold a reference to a value while other keys are added; the 10000 inserts would
    // expose a table that moves its values when it grows.
    std::string& first = d["first"];
    first = "kept";
    for (int i = 0; i < 10000; ++i) d.set("k" + std::to_string(i), std::to_string(i));
    EXPECT_EQ(&first, d.find("first"));
    EXPECT_EQ(first, "kept");
}

// Names come and go many times over the table's size: erased slots are reused or swept, never left to
// fill the table.
TEST(SortedDict, ChurnOfInsertsAndErasesKeepsLookupsRight) {
    SortedDict<int> d(true);
    for (int i = 0; i < 50000; ++i) {
        d.set("n" + std::to_string(i), i);
        // Each round adds one key and drops the one added three rounds earlier, so at most four
        // are alive at a time while 50000 names pass through.
        if (i >= 3) {
            EXPECT_TRUE(d.erase("n" + std::to_string(i - 3)));
        }
    }
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"n49997", "n49998", "n49999"}));
    EXPECT_FALSE(d.contains("n49996"));
    EXPECT_EQ(d.at("n49999"), 49999);
}

TEST(SortedDict, SliceCutsListingIntoBatches) {
    SortedDict<int> d(false);
    // Starting at 100000 gives every key six digits, so sorting as text matches numeric order.
    for (int i = 0; i < 2500; ++i) d.set(std::to_string(100000 + i), i);
    auto first = d.slice(0, 1000);
    // An end beyond the listing is cut to its size, leaving 2500 - 1000 = 1500 keys.
    auto rest = d.slice(1000, INT64_MAX);
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(rest.size(), 1500u);
    EXPECT_EQ(first.keys().back(), "100999");
    EXPECT_EQ(rest.keys().front(), "101000");
    // A negative start counts from the end of the listing, so -2 gives the last two keys.
    EXPECT_EQ(d.slice(-2, INT64_MAX).keys(), (std::vector<std::string>{"102498", "102499"}));
    EXPECT_FALSE(first.ignore_case());
}

}  // namespace
}  // namespace tev
