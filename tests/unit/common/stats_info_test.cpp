/*
 * Checks how a StatsInfo turns its optional counters into report text. An unset counter adds
 * nothing, and each one shown starts with its own newline. The tests compare whole strings, so
 * order, wording and the trailing blank are all fixed.
 */
#include "common/stats_info.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

TEST(StatsInfo, NothingSetGivesEmptyText) {
    EXPECT_EQ(StatsInfo{}.format_output(), "");
}

TEST(StatsInfo, OnlyDeletedFiles) {
    StatsInfo s;
    s.files_deleted = 3;
    s.size_deleted = 30;
    EXPECT_EQ(s.format_output(), "\nStats: Number of files deleted: 3 (30 bytes) ");
}

TEST(StatsInfo, ZeroFilesIsShownButZeroTransfersAreNot) {
    StatsInfo s;
    s.files = 0;
    s.files_transferred = 0;
    // The count is set without a size, so its line has neither the bracketed bytes nor the blank
    // that follows them.
    s.files_copied = 2;
    EXPECT_EQ(s.format_output(), "\nStats: Number of files: 0\nStats: Number of files copied: 2");
}

TEST(StatsInfo, AllLinesInOrder) {
    StatsInfo s{5, 50, 2, 20, 1, 10, 4, 40};
    EXPECT_EQ(s.format_output(),
              "\nStats: Number of files: 5 (50 bytes) "
              "\nStats: Number of files transferred: 2 (20 bytes) "
              "\nStats: Number of files copied: 1 (10 bytes) "
              "\nStats: Number of files deleted: 4 (40 bytes) ");
}

}  // namespace
}  // namespace tev
