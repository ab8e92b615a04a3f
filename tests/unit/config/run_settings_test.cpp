/*
 * Checks how the settings of a single run are derived from a Config without changing it.
 * RunSettings::of takes values over as configured, RunSettings::for_transfers also decides whether
 * a progress meter can be shown, and job_run_settings works out the number of workers and how many
 * jobs may be unfinished. The last two are tested with tables of cases, each run with the related
 * option both off and on.
 */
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
// Gives gtest a readable form of the case for its messages instead of a dump of bytes.
std::ostream& operator<<(std::ostream& out, const MeterCase& c) {
    return out << c.threads << " threads, " << c.part_threads << " part threads"
               << (c.uploads ? ", uploads" : "");
}

class TransferMeter : public ::testing::TestWithParam<MeterCase> {};

// Part threads count only for uploads: with 1 thread and 4 part threads the meter is off for
// uploads but stays on otherwise. More than one transfer thread turns it off in both directions.
TEST_P(TransferMeter, OnlyWhenNothingRunsAtOnce) {
    const MeterCase c = GetParam();
    for (const bool configured : {false, true}) {
        Config cfg;
        cfg.progress_meter = configured;
        cfg.concurrent_threads = c.threads;
        cfg.multipart_concurrent_threads = c.part_threads;
        // The rule can only switch a configured meter off. With the option unset the result is
        // false in all cases.
        EXPECT_EQ(RunSettings::for_transfers(cfg, c.uploads).progress_meter, configured && c.meter);
        EXPECT_EQ(cfg.progress_meter, configured);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferMeter,
                         ::testing::Values(MeterCase{1, 1, true, true}, MeterCase{1, 1, false, true},
                                           MeterCase{4, 1, true, false}, MeterCase{4, 1, false, false},
                                           MeterCase{1, 4, true, false}, MeterCase{1, 4, false, true}));

// Every command's runs of transfers take their workers and --stop-on-error from the configuration; what
// a command's jobs need narrows that.
struct JobRunCase {
    int64_t threads;
    JobRunNeeds needs;
    // Expected results. max_unfinished is 0 unless few_ahead is asked for; then it is one more
    // than the workers, so 4 workers give 5 and a single one gives 2.
    size_t workers, max_unfinished;
};
std::ostream& operator<<(std::ostream& out, const JobRunCase& c) {
    return out << c.threads << " threads" << (c.needs.one_at_a_time ? ", one at a time" : "")
               << (c.needs.few_ahead ? ", few ahead" : "");
}

class JobRun : public ::testing::TestWithParam<JobRunCase> {};

TEST_P(JobRun, WorkersAsConfiguredAndNeeded) {
    const JobRunCase c = GetParam();
    for (const bool stop : {false, true}) {
        Config cfg;
        cfg.concurrent_threads = c.threads;
        cfg.stop_on_error = stop;
        const JobRunSettings settings = job_run_settings(cfg, 7, c.needs);
        EXPECT_EQ(settings.workers, c.workers);
        EXPECT_EQ(settings.max_unfinished, c.max_unfinished);
        EXPECT_EQ(settings.stop_on_error, stop);
        EXPECT_EQ(settings.total, 7);
    }
}

// Thread counts of 0 and -3 are raised to 1 worker. one_at_a_time beats the configured 4, and the
// limit for few_ahead follows the reduced number, giving 2 and not 5.
INSTANTIATE_TEST_SUITE_P(Cases, JobRun,
                         ::testing::Values(JobRunCase{1, {}, 1, 0}, JobRunCase{4, {}, 4, 0},
                                           JobRunCase{0, {}, 1, 0}, JobRunCase{-3, {}, 1, 0},
                                           JobRunCase{4, {.few_ahead = true}, 4, 5},
                                           JobRunCase{4, {.one_at_a_time = true}, 1, 0},
                                           JobRunCase{4, {.one_at_a_time = true, .few_ahead = true}, 1, 2}));

}  // namespace
}  // namespace tev
