#pragma once

// The run of a sync, whatever its direction: list, compare, dry run, deletions, transfers, copies, the
// transfers of failed copies, deletions after, statistics. Each step is written here once; a direction
// says how one item is transferred, copied and deleted and what it prints.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/exit_codes.hpp"
#include "common/stats_info.hpp"
#include "sync/plan.hpp"
#include "transfer/outcome.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

class Config;
class Tevra;
struct RunSettings;

using LineWriter = std::function<void(const std::string& line)>;

// What a run reads and where it writes, handed in: the configuration (read-only), the run's settings, the
// line writer and the store.
struct SyncRun {
    const Config& config;
    const RunSettings& run;
    const LineWriter& print;
    Tevra& store;
    static SyncRun of(Tevra& s3);
};

// Transfer k of a pass: the label for the progress meter ("" when transfers run at once).
using TransferJob = std::function<TransferOutcome(const std::string& label)>;

// What the passes of one run share: their counts and where their result lines go.
struct PassTotals {
    int rc = EX_OK;
    int number = 0;  // running number over all passes of a run
    int64_t bytes = 0;
    int64_t files = 0;
    LineWriter print;  // result lines; needed once a transfer has a line
};

// Runs `count` transfers made by make(k) (in the main thread, in order) one after the other, or on
// concurrent_threads workers with result lines in completion order. The labels read "[n of total]".
// reported(k, sent), when given, is called in the main thread for each transfer reported, sent telling
// whether it succeeded. With --stop-on-error the first handled failure ends the run: returns false,
// totals.rc holding its code.
bool run_transfers(const Config& cfg, size_t count, const std::function<TransferJob(size_t k)>& make,
                   int total, PassTotals& totals,
                   const std::function<void(size_t k, bool sent)>& reported = {});

// Copies run by a direction: their bytes and the positions (into the copies asked for) that failed.
struct CopiesDone {
    int64_t bytes = 0;
    std::vector<size_t> failed;  // in order
};

// Deletions at the destination: how many, and their bytes when the direction counts them.
struct Deleted {
    int64_t count = 0;
    std::optional<int64_t> bytes;
};

// What a finished run counted, for its closing line and statistics.
struct SyncCounts {
    int64_t first_pass_files = 0;  // transferred by the first pass
    size_t planned = 0;            // transfers of the plan
    size_t retried = 0;            // copies transferred instead
    PassTotals totals;             // both passes
    int64_t copied_bytes = 0;
    double elapsed = 1.0;
};

// One direction of sync: the listings and what is done with one item of the plan.
class SyncDirection {
  public:
    virtual ~SyncDirection() = default;
    // Lists both sides and confines them to what the sources own.
    virtual SyncLists list() = 0;
    // The plan from both sides compared as streams, when the direction can: memory then holds what the
    // run changes, never the trees. None: list() and the comparison of the whole lists make it.
    virtual std::optional<SyncPlan> stream_plan(const CompareSettings&) { return std::nullopt; }
    // After the comparison: checks the destination can take the plan, and logs or prints its summary.
    virtual void check(const SyncPlan& plan) = 0;

    // The dry run's line for a transfer, and the name a deletion shows.
    virtual ResultLine planned_transfer(const SyncDecision& d) = 0;
    virtual std::string delete_name(const SyncDecision& d) = 0;
    // The upload's dry run also lists its copies, and its deletions last.
    virtual bool dry_run_lists_copies() const { return false; }

    // Before anything is changed at the destination.
    virtual void begin() {}
    // Made in the main thread, run on a worker: the transfer of one source entry.
    virtual TransferJob transfer(const SyncDecision& d) = 0;
    // The copies within the destination that may run: `count` of them, handed out by next(k) in the main
    // thread, k in order (the decision's views valid until the next call).
    using CopySource = std::function<const SyncDecision&(size_t k)>;
    virtual CopiesDone copy(size_t count, const CopySource& next) = 0;
    // The plan's deletions (PlanReader); rc takes what a failed one calls for.
    virtual Deleted delete_destination(const SyncPlan& plan, int& rc) = 0;
    // The "Done." line and the statistics, of which the run filled the source, the bytes transferred, the
    // copies and the deletions.
    virtual void report(const SyncCounts& counts, StatsInfo& stats) = 0;
};

// One whole run in the direction given; its exit code. A dry run prints the plan the real run would carry
// out, and stops.
int run_sync(const SyncRun& ctx, SyncDirection& direction);

// Elapsed seconds of a run, at least 1.0.
double sync_elapsed(double started);
double now_seconds();

// "Done. ..." to standard output with --stats (and the statistics), else when `shown`, else to the info log.
void sync_done(const Tevra& s3, const RunSummary& summary, const StatsInfo& stats, bool shown);

// "Done. <verb> N bytes in S seconds, R XB/s."
std::string done_bytes_line(const char* verb, int64_t bytes, double elapsed);

// The exit code of a destination's child from its wait status: a child ended by a signal failed as the
// shell reports it (128 + the signal), never a success.
int child_exit_code(int wait_status);

// Later passes set the result while it is still EX_OK.
inline void merge_rc(int& rc, int pass_rc) {
    if (rc == EX_OK) rc = pass_rc;
}

}  // namespace tev
