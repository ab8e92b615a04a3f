#include "sync/engine.hpp"

#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <unordered_map>

#include "client/tevra.hpp"
#include "common/format_size.hpp"
#include "common/integers.hpp"
#include "common/job_runner.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "config/config.hpp"
#include "config/run_settings.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// "exclude: NAME" for the names of both excluded lists, sorted, each once.
void print_excluded(const LineWriter& print, const SyncLists& lists) {
    std::set<std::string> names(lists.excluded_src.begin(), lists.excluded_src.end());
    names.insert(lists.excluded_dst.begin(), lists.excluded_dst.end());
    for (const auto& k : names) print_result(excluded_result(k), print);
}

// The plan as lines, nothing changed; the code a dry run ends with.
int print_plan(const SyncRun& ctx, const SyncPlan& plan, SyncDirection& direction) {
    const LineWriter& print = ctx.print;
    auto print_deletes = [&] {
        if (!plan.deletion.carry_out) return;
        PlanReader deletes(plan, PlanReader::kDeletes);
        while (const SyncDecision* d = deletes.next())
            print_result(action_result("delete", direction.delete_name(*d)), print);
    };
    print_excluded(print, plan.lists);
    // In the order the real run takes: deletions first unless they wait for the transfers and copies.
    if (!plan.deletion.after) print_deletes();
    PlanReader transfers(plan, PlanReader::kTransfers);
    while (const SyncDecision* d = transfers.next()) print_result(direction.planned_transfer(*d), print);
    if (direction.dry_run_lists_copies()) {
        PlanReader copies(plan, PlanReader::kCopies);
        while (const SyncDecision* c = copies.next())
            print_result(action_result("remote copy", std::string(c->from), std::string(c->name)), print);
    }
    if (plan.deletion.after) print_deletes();
    log::warning("Exiting now because of --dry-run");
    // What the listing left out (a refused key, an unreadable directory) fails the dry run as it would
    // fail the real one.
    return plan.lists.unread.empty() ? plan.lists.rc : EX_PARTIAL;
}

// The first pass: every planned transfer. `unsent` gets the source entries whose transfer did not
// succeed, sorted. Returns false when --stop-on-error ended the run.
bool transfer_planned(const SyncRun& ctx, const SyncPlan& plan, SyncDirection& direction, PassTotals& totals,
                      std::vector<uint64_t>& unsent) {
    PlanReader transfers(plan, PlanReader::kTransfers);
    std::unordered_map<size_t, uint64_t> running;  // transfer k -> its source entry, until reported
    const bool finished = run_transfers(
        ctx.config, plan.transfers,
        [&](size_t k) {
            const SyncDecision* d = transfers.next();
            if (!d) throw std::logic_error("the plan holds fewer transfers than it counted");
            running.emplace(k, d->index);
            return direction.transfer(*d);
        },
        static_cast<int>(plan.transfers), totals,
        [&](size_t k, bool sent) {
            const auto it = running.find(k);
            if (!sent) unsent.push_back(it->second);
            running.erase(it);
        });
    std::sort(unsent.begin(), unsent.end());
    return finished;
}

// Whether a copy can take its content now: from the destination, or from a source entry whose transfer
// succeeded. The destination still holds the old content under that name (or nothing): never copy it.
bool copy_has_content(const SyncDecision& c, const std::vector<uint64_t>& unsent) {
    return !c.from_source || !std::binary_search(unsent.begin(), unsent.end(), c.from_index);
}

// The copies with content there, then the copies to transfer instead: those without (warned about) and
// those that failed, in the order of the plan.
std::vector<PlannedItem> copy_all(const SyncPlan& plan, SyncDirection& direction,
                                  const std::vector<uint64_t>& unsent, SyncCounts& counts) {
    size_t ready = 0;
    {
        PlanReader copies(plan, PlanReader::kCopies);
        while (const SyncDecision* c = copies.next()) {
            if (copy_has_content(*c, unsent)) {
                ++ready;
                continue;
            }
            log::warning(
                sformat("Not copying '%s' -> '%s': the transfer of its source failed; transferring it "
                        "instead",
                        std::string(c->from).c_str(), std::string(c->name).c_str()));
        }
    }
    PlanReader copies(plan, PlanReader::kCopies);
    const CopiesDone copied = direction.copy(ready, [&](size_t) -> const SyncDecision& {
        for (;;) {
            const SyncDecision* c = copies.next();
            if (!c) throw std::logic_error("the plan holds fewer copies than it counted");
            if (copy_has_content(*c, unsent)) return *c;
        }
    });
    counts.copied_bytes = copied.bytes;
    std::vector<PlannedItem> instead;
    PlanReader again(plan, PlanReader::kCopies);
    size_t r = 0;
    while (const SyncDecision* c = again.next()) {
        const bool ran = copy_has_content(*c, unsent);
        if (!ran || std::binary_search(copied.failed.begin(), copied.failed.end(), r))
            instead.push_back(PlannedItem::of(*c));
        if (ran) ++r;
    }
    return instead;
}

// Transfers, copies with content already there, and the transfers of the copies that could not run.
// Returns false when --stop-on-error ended the run (counts.totals.rc holding its code).
bool transfer_all(const SyncRun& ctx, const SyncPlan& plan, SyncDirection& direction, SyncCounts& counts,
                  int& rc) {
    PassTotals& totals = counts.totals;
    std::vector<uint64_t> unsent;
    if (!transfer_planned(ctx, plan, direction, totals, unsent)) return false;
    counts.first_pass_files = totals.files;
    int pass_rc = totals.rc;

    const std::vector<PlannedItem> instead = copy_all(plan, direction, unsent, counts);
    counts.planned = plan.transfers;
    counts.retried = instead.size();
    totals.rc = EX_OK;
    if (!run_transfers(
            ctx.config, instead.size(),
            [&](size_t k) {
                const SyncDecision d = instead[k].view();
                return direction.transfer(d);
            },
            static_cast<int>(plan.transfers + instead.size()), totals))
        return false;
    merge_rc(pass_rc, totals.rc);
    merge_rc(rc, pass_rc);
    return true;
}

// Everything after the dry-run point; the run's exit code.
int carry_out(const SyncRun& ctx, const SyncPlan& plan, SyncDirection& direction, double started) {
    direction.begin();
    int rc = plan.lists.unread.empty() ? plan.lists.rc : EX_PARTIAL;
    Deleted deleted;
    if (plan.deletion.carry_out && !plan.deletion.after) deleted = direction.delete_destination(plan, rc);

    SyncCounts counts;
    counts.totals.print = ctx.print;
    if (!transfer_all(ctx, plan, direction, counts, rc)) return counts.totals.rc;

    if (plan.deletion.carry_out && plan.deletion.after) deleted = direction.delete_destination(plan, rc);

    counts.elapsed = sync_elapsed(started);
    StatsInfo stats;
    stats.files = plan.lists.source_count;
    stats.size = plan.lists.source_size;
    stats.size_transferred = counts.totals.bytes;
    stats.files_copied = static_cast<int64_t>(plan.copies);
    stats.size_copied = counts.copied_bytes;
    stats.files_deleted = deleted.count;
    stats.size_deleted = deleted.bytes;
    direction.report(counts, stats);
    return rc;
}

}  // namespace

SyncRun SyncRun::of(Tevra& s3) {
    return SyncRun{s3.config, s3.run, s3.line_writer, s3};
}

int run_sync(const SyncRun& ctx, SyncDirection& direction) {
    const double started = now_seconds();
    const CompareSettings settings = compare_settings(ctx.config);
    std::optional<SyncPlan> streamed = direction.stream_plan(settings);
    log::debug(streamed ? "Compared the listings as streams" : "Compared the whole listings");
    SyncPlan plan = streamed ? std::move(*streamed) : plan_sync(direction.list(), settings);
    direction.check(plan);
    // Refusals and limits are part of the plan, decided before the dry-run point: a dry run shows the
    // deletions the real run carries out and no others.
    plan.deletion =
        settle_deletions(ctx.config, ctx.run, plan.copies > 0, plan.lists.source_count, plan.delete_count());
    if (ctx.config.dry_run) return print_plan(ctx, plan, direction);
    return carry_out(ctx, plan, direction, started);
}

bool run_transfers(const Config& cfg, size_t count, const std::function<TransferJob(size_t k)>& make,
                   int total, PassTotals& totals, const std::function<void(size_t k, bool sent)>& reported) {
    const JobRunResult result = run_jobs(
        job_run_settings(cfg, total), count,
        [&](size_t k) {
            auto out = std::make_shared<TransferOutcome>();
            return Job{[out, job = make(k)](const std::string& label) { *out = job(label); },
                       [out, k, &totals, &reported](const JobNumber& number) -> int {
                           if (out->failure != EX_OK) {
                               if (out->line) print_result(as_failed(*out->line), totals.print);
                               if (reported) reported(k, false);
                               return out->failure;
                           }
                           if (out->line) print_result(*out->line, totals.print, number.label());
                           if (out->after_report) out->after_report();
                           if (out->done) {
                               totals.bytes = saturating_add(totals.bytes, out->bytes);
                               ++totals.files;
                           }
                           if (reported) reported(k, out->done);
                           return EX_OK;
                       }};
        },
        totals.number);
    if (result.rc != EX_OK) totals.rc = result.rc;
    return !result.stopped;
}

int child_exit_code(int wait_status) {
    if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
    if (WIFSIGNALED(wait_status)) return 128 + WTERMSIG(wait_status);
    return EX_SOFTWARE;
}

std::string done_bytes_line(const char* verb, int64_t bytes, double elapsed) {
    const auto [speed, unit] = formatSize(static_cast<double>(bytes) / elapsed, true, true);
    return sformat("Done. %s %lld bytes in %0.1f seconds, %0.2f %sB/s.", verb, static_cast<long long>(bytes),
                   elapsed, speed, unit.c_str());
}

double now_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double sync_elapsed(double started) {
    return std::max(1.0, now_seconds() - started);
}

void sync_done(const Tevra& s3, const RunSummary& summary, const StatsInfo& stats, bool shown) {
    if (json_lines() && (shown || s3.config.stats))
        print_summary(summary, s3.line_writer);
    else if (s3.config.stats)
        s3.line_writer(summary.text + stats.format_output());
    else if (shown)
        s3.line_writer(summary.text);
    else
        log::info(summary.text);
}

}  // namespace tev
