/*
 * Checks how ExitScoreboard reduces counts of successes, missing items and failures to one exit
 * code.
 */
#include "common/exit_codes.hpp"

#include <gtest/gtest.h>

namespace tev {
namespace {

struct ScoreCase {
    int success, notfound, failed;
    int rc;
};

TEST(ExitScoreboard, PicksCodeFromCounts) {
    // A failure beside any success is partial, whatever was missing. EX_NOTFOUND needs missing
    // items and nothing else; an empty board is a general error, not success.
    const ScoreCase cases[] = {
        {1, 0, 0, EX_OK},      {3, 1, 0, EX_GENERAL}, {0, 2, 0, EX_NOTFOUND}, {2, 0, 1, EX_PARTIAL},
        {2, 1, 1, EX_PARTIAL}, {0, 0, 3, EX_GENERAL}, {0, 2, 1, EX_GENERAL},  {0, 0, 0, EX_GENERAL},
    };
    for (const auto& c : cases) {
        ExitScoreboard sb;
        for (int i = 0; i < c.success; ++i) sb.success();
        for (int i = 0; i < c.notfound; ++i) sb.notfound();
        for (int i = 0; i < c.failed; ++i) sb.failed();
        EXPECT_EQ(sb.rc(), c.rc) << c.success << "/" << c.notfound << "/" << c.failed;
    }
}

TEST(ExitCodes, InterruptIsSignalBasePlusSigint) {
    EXPECT_EQ(EX_BREAK, 128 + 2);
}

}  // namespace
}  // namespace tev
