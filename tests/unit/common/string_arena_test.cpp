/*
 * Tests compact storage for text and optional numbers. StringArena and ArenaString copy text to a
 * stable place and hand out cheap views or handles, while CompactOptional gives up one number of
 * its range to mean "no value" and so needs no extra flag.
 */
#include "common/string_arena.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/compact_optional.hpp"

namespace tev {
namespace {

TEST(StringArena, CopiesStayPutAcrossBlocksAndMoves) {
    StringArena arena;
    std::vector<std::string_view> views;
    std::vector<std::string> texts;
    // Lengths run from 0 to 96, so empty texts are stored too, and the 5000 texts come to roughly
    // 240 KB.
    for (int i = 0; i < 5000; ++i) texts.push_back(std::string(static_cast<size_t>(i % 97), 'a' + i % 26));
    texts.push_back(std::string(3u << 20, 'z'));  // larger than any block
    for (const auto& t : texts) views.push_back(arena.add(t));
    // The views were taken from the old arena, so they hold only if a move hands over the blocks
    // without copying the text.
    StringArena moved(std::move(arena));
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_EQ(views[i], texts[i]) << i;
        // This reads one byte past the view, which works because a terminator is stored after each
        // text.
        EXPECT_EQ(views[i].data()[views[i].size()], '\0');
    }
    EXPECT_GE(moved.capacity(), 3u << 20);
}

TEST(ArenaString, BehavesLikeItsText) {
    const ArenaString empty;
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    const std::string path = "/srv/data/tree/d0001/sub/file_00001234.dat";
    const ArenaString name(path);
    const ArenaString copy = name;
    EXPECT_EQ(copy.c_str(), name.c_str());  // copies share the stored text
    EXPECT_EQ(name, path);
    EXPECT_EQ(name.size(), path.size());
    EXPECT_EQ(name + "/x", path + "/x");
    EXPECT_EQ(std::string(name), path);
    EXPECT_FALSE(name == "/srv");
}

TEST(CompactOptional, ExtremeValueMeansNothing) {
    CompactOptional<int64_t> size;
    EXPECT_FALSE(size.has_value());
    EXPECT_EQ(size.value_or(5), 5);
    size = -1;  // standard input's size is a value
    EXPECT_TRUE(size.has_value());
    EXPECT_EQ(std::optional<int64_t>(size), std::optional<int64_t>(-1));
    size = std::nullopt;
    EXPECT_EQ(std::optional<int64_t>(size), std::nullopt);
    EXPECT_THROW(size.value(), std::bad_optional_access);
    CompactOptional<uint64_t> inode = std::optional<uint64_t>(0);
    EXPECT_TRUE(inode == 0u);
    // An empty optional equals no number, not even 0.
    EXPECT_FALSE(CompactOptional<uint64_t>() == 0u);
    static_assert(sizeof(CompactOptional<int64_t>) == sizeof(int64_t));
}

}  // namespace
}  // namespace tev
