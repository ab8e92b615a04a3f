#include "sync/engine.hpp"

#include <sys/wait.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <set>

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
int print_plan(Tevra& s3, const SyncPlan& plan, SyncDirection& direction) {
    const LineWriter& print = s3.line_writer;
    const bool copies_too = direction.dry_run_lists_copies();
    auto print_deletes = [&] {
        if (!s3.run.delete_removed) return;
        for (uint32_t j : plan.cmp.deletes)
            print_result(action_result("delete", direction.delete_name(plan, j)), print);
    };
    print_excluded(print, plan.lists);
    // In the order the real run takes: deletions first unless they wait for the transfers and copies.
    if (!s3.run.delete_after) print_deletes();
    for (uint32_t i : plan.order) print_result(direction.planned_transfer(plan, i), print);
    if (copies_too)
        for (const auto& c : plan.cmp.copies)
            print_result(action_result("remote copy", c.from, std::string(plan.lists.src.name(c.index))),
                         print);
    if (s3.run.delete_after) print_deletes();
    log::warning("Exiting now because of --dry-run");
    // What the listing left out (a refused key, an unreadable directory) fails the dry run as it would
    // fail the real one.
    return plan.lists.unread.empty() ? plan.lists.rc : EX_PARTIAL;
}

// Transfers, copies with content already there, and the transfers of the copies that could not run.
// Returns false when --stop-on-error ended the run (counts.totals.rc holding its code).
bool transfer_all(const Config& cfg, const SyncPlan& plan, SyncDirection& direction, SyncCounts& counts,
                  int& rc) {
    PassTotals& totals = counts.totals;
    const std::vector<uint32_t>& order = plan.order;
    std::vector<char> sent(plan.lists.src.size(), 0);
    if (!run_transfers(
            cfg, order.size(), [&](size_t k) { return direction.transfer(plan, order[k]); },
            static_cast<int>(order.size()), totals, [&](size_t k) { sent[order[k]] = 1; }))
        return false;
    counts.first_pass_files = totals.files;
    int pass_rc = totals.rc;

    std::vector<size_t> instead;
    const std::vector<size_t> ready = copies_with_content(plan.cmp.copies, plan.lists.src, sent, instead);
    const CopiesDone copied = direction.copy(plan, ready);
    counts.copied_bytes = copied.bytes;
    const std::vector<size_t> failed = copies_to_transfer(ready, copied.failed, std::move(instead));
    counts.planned = order.size();
    counts.retried = failed.size();
    totals.rc = EX_OK;
    if (!run_transfers(
            cfg, failed.size(),
            [&](size_t k) { return direction.transfer(plan, plan.cmp.copies[failed[k]].index); },
            static_cast<int>(order.size() + failed.size()), totals))
        return false;
    merge_rc(pass_rc, totals.rc);
    merge_rc(rc, pass_rc);
    return true;
}

// Everything after the dry-run point; the run's exit code.
int carry_out(Tevra& s3, const SyncPlan& plan, SyncDirection& direction, double started) {
    const Config& cfg = s3.config;
    direction.begin();
    int rc = plan.lists.unread.empty() ? plan.lists.rc : EX_PARTIAL;
    Deleted deleted;
    if (s3.run.delete_removed && !s3.run.delete_after) deleted = direction.delete_destination(plan, rc);

    SyncCounts counts;
    counts.totals.print = s3.line_writer;
    if (!transfer_all(cfg, plan, direction, counts, rc)) return counts.totals.rc;

    if (s3.run.delete_removed && s3.run.delete_after) deleted = direction.delete_destination(plan, rc);

    counts.elapsed = sync_elapsed(started);
    StatsInfo stats;
    stats.files = plan.lists.source_count;
    stats.size = plan.lists.source_size;
    stats.size_transferred = counts.totals.bytes;
    stats.files_copied = static_cast<int64_t>(plan.cmp.copies.size());
    stats.size_copied = counts.copied_bytes;
    stats.files_deleted = deleted.count;
    stats.size_deleted = deleted.bytes;
    direction.report(counts, stats);
    return rc;
}

}  // namespace

int run_sync(Tevra& s3, SyncDirection& direction) {
    const double started = now_seconds();
    const CompareSettings settings = compare_settings(s3.config);
    std::optional<SyncPlan> streamed = direction.stream_plan(settings);
    log::debug(streamed ? "Compared the listings as streams" : "Compared the whole listings");
    SyncPlan plan = streamed ? std::move(*streamed) : plan_sync(direction.list(), settings);
    keep_copy_sources(plan);
    direction.check(plan);
    // Refusals and limits are decided before the dry-run point, so that a dry run shows the deletions
    // the real run would carry out and no others.
    settle_deletions(s3.config, s3.run, !plan.cmp.copies.empty(), plan.lists.source_count,
                     plan.delete_count());
    if (s3.config.dry_run) return print_plan(s3, plan, direction);
    return carry_out(s3, plan, direction, started);
}

bool run_transfers(const Config& cfg, size_t count, const std::function<TransferJob(size_t k)>& make,
                   int total, PassTotals& totals, const std::function<void(size_t k)>& done_with) {
    const JobRunResult result = run_jobs(
        job_run_settings(cfg, total), count,
        [&](size_t k) {
            auto out = std::make_shared<TransferOutcome>();
            return Job{[out, job = make(k)](const std::string& label) { *out = job(label); },
                       [out, k, &totals, &done_with](const JobNumber& number) -> int {
                           if (out->failure != EX_OK) {
                               if (out->line) print_result(as_failed(*out->line), totals.print);
                               return out->failure;
                           }
                           if (out->line) print_result(*out->line, totals.print, number.label());
                           if (out->after_report) out->after_report();
                           if (out->done) {
                               totals.bytes = saturating_add(totals.bytes, out->bytes);
                               ++totals.files;
                               if (done_with) done_with(k);
                           }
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
