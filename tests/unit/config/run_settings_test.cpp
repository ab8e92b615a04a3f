#include "config/run_settings.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include "config/config.hpp"

namespace tev {
namespace {

TEST(RunSettings, TakesTheConfiguredValues) {
    Config cfg;
    cfg.progress_meter = true;
    cfg.delete_removed = true;
    cfg.delete_after = true;
    cfg.restore_priority = "Bulk";
    const RunSettings run = RunSettings::of(cfg);
    EXPECT_TRUE(run.progress_meter);
    EXPECT_TRUE(run.delete_removed);
    EXPECT_TRUE(run.delete_after);
    EXPECT_EQ(run.restore_priority, "Bulk");
}

// Meters of transfers or upload parts running at once would overwrite each other's line.
struct MeterCase {
    int64_t threads, part_threads;
    bool uploads, meter;
};
std::ostream& operator<<(std::ostream& out, const MeterCase& c) {
    return out << c.threads << " threads, " << c.part_threads << " part threads"
               << (c.uploads ? ", uploads" : "");
}

class TransferMeter : public ::testing::TestWithParam<MeterCase> {};

TEST_P(TransferMeter, OnlyWhenNothingRunsAtOnce) {
    const MeterCase c = GetParam();
    for (const bool configured : {false, true}) {
        Config cfg;
        cfg.progress_meter = configured;
        cfg.concurrent_threads = c.threads;
        cfg.multipart_concurrent_threads = c.part_threads;
        EXPECT_EQ(RunSettings::for_transfers(cfg, c.uploads).progress_meter, configured && c.meter);
        EXPECT_EQ(cfg.progress_meter, configured);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferMeter,
                         ::testing::Values(MeterCase{1, 1, true, true}, MeterCase{1, 1, false, true},
                                           MeterCase{4, 1, true, false}, MeterCase{4, 1, false, false},
                                           MeterCase{1, 4, true, false}, MeterCase{1, 4, false, true}));

}  // namespace
}  // namespace tev
