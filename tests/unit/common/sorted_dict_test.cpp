#include "common/sorted_dict.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(SortedDict, CaseInsensitiveListingKeepsLastOfEachCaseGroup) {
    SortedDict<int> d(true);
    d.set("b", 1);
    d.set("A", 2);
    d.set("a", 3);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(d.size(), 3u);
    EXPECT_EQ(d.at("A"), 2);
}

TEST(SortedDict, CaseSensitiveListingSortsByCodePoint) {
    SortedDict<int> d(false);
    d.set("b", 1);
    d.set("B", 2);
    d.set("a", 3);
    EXPECT_EQ(d.keys(), (std::vector<std::string>{"B", "a", "b"}));
}

TEST(SortedDict, DeletingWhileWalkingSnapshotVisitsEveryKeyOnce) {
    SortedDict<int> d(false);
    for (int i = 0; i < 50; ++i) d.set("k" + std::to_string(i), i);
    int visited = 0;
    for (const auto& k : d.keys()) {
        EXPECT_TRUE(d.erase(k));
        ++visited;
    }
    EXPECT_EQ(visited, 50);
    EXPECT_TRUE(d.empty());
}

TEST(SortedDict, SliceCutsListingIntoBatches) {
    SortedDict<int> d(false);
    for (int i = 0; i < 2500; ++i) d.set(std::to_string(100000 + i), i);
    auto first = d.slice(0, 1000);
    auto rest = d.slice(1000, INT64_MAX);
    EXPECT_EQ(first.size(), 1000u);
    EXPECT_EQ(rest.size(), 1500u);
    EXPECT_EQ(first.keys().back(), "100999");
    EXPECT_EQ(rest.keys().front(), "101000");
    EXPECT_EQ(d.slice(-2, INT64_MAX).keys(), (std::vector<std::string>{"102498", "102499"}));
    EXPECT_FALSE(first.ignore_case());
}

}  // namespace
}  // namespace tev
