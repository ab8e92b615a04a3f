#pragma once

// What the three directions of sync share: the comparison settings, the confinement of a listing to the
// source's own subtree, the transfer runner and the closing report.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/exit_codes.hpp"
#include "common/stats_info.hpp"
#include "sync/compare.hpp"

namespace tev {

class Config;
class FileDict;
class RemoteList;
struct RunSettings;
struct RemoteListing;

CompareSettings compare_settings(const Config& cfg);

// Subtree roots of the listing of each source named without a trailing "/": its last component. A
// listing base "dest/photos" also returns "photos-old/..." and "photos.txt"; only "photos/..." (and the
// name itself when the source is a single file) belong to the source.
struct SubtreeRoots {
    std::vector<std::string> roots;  // names whose entries continue with "/"
    std::vector<std::string> files;  // names that stand for themselves
    bool any = false;                // false: the listing is taken whole
    bool keeps(const std::string& name) const;
};
// The roots of storage sources: each source's last key component ("" for a source ending in "/", a
// bucket or a wildcard, whose listing is taken whole), filled into `roots`.
std::vector<std::string> remote_source_roots(const std::vector<std::string>& sources, SubtreeRoots& roots);

// A source that named one existing object owns that name alone, not the "name/..." below it (its
// listing holds the object only): its root is taken out of `roots`, its file name stays.
void own_named_objects(const std::vector<std::string>& sources, const RemoteListing& listing,
                       SubtreeRoots& roots);

// Drops the entries of a remote list (and its excluded list) that lie outside the roots.
void confine_remote(const SubtreeRoots& roots, RemoteList& list);
// The same for a local list.
void confine_local(const SubtreeRoots& roots, FileDict& list);

// Takes out of `deletes` the destination names at or below a source directory that could not be read
// (LocalList::unread, "" standing for everything): what a walk did not see is not known to be gone.
void keep_unread(const std::vector<std::string>& unread, const CompareList& dst,
                 std::vector<uint32_t>& deletes);

// The result of one transfer, made on a worker thread; the main thread prints and counts it.
struct TransferOutcome {
    std::optional<std::string> line;  // the result line without its label; none: nothing printed
    int64_t bytes = 0;
    // A handled failure, already logged: the code --stop-on-error ends with, as put and get end (a
    // failed transfer EX_DATAERR, an unusable local file EX_OSFILE, a local write EX_IOERR); never
    // EX_PARTIAL, so a stopped run never looks like a finished one.
    int failure = EX_OK;
    bool done = false;  // transferred (counted in the totals)
    // Run in the main thread after the result line of a transfer without failure (a delete after fetch).
    std::function<void()> after_report;
};
// Transfer k of a pass: the label for the progress meter ("" when transfers run at once).
using TransferJob = std::function<TransferOutcome(const std::string& label)>;

struct PassTotals {
    int rc = EX_OK;
    int number = 0;  // running number over all passes of a run
    int64_t bytes = 0;
    int64_t files = 0;
};

// Runs `count` transfers made by make(k) (in the main thread, in order) one after the other, or on
// concurrent_threads workers with result lines in completion order. The labels read "[n of total]".
// done(k), when given, is called in the main thread for each transfer that succeeded.
// With --stop-on-error the first handled failure ends the run: returns false, totals.rc holding its code.
bool run_transfers(const Config& cfg, size_t count, const std::function<TransferJob(size_t k)>& make,
                   int total, PassTotals& totals, const std::function<void(size_t k)>& done = {});

// Copies within the destination whose source is a name this run transfers take their content from that
// transfer: they may run only after it succeeded. `sent[i]` is true when source entry i was transferred.
// Returns the positions in `copies` that may run; the others are logged and go to `transfer_instead`.
std::vector<size_t> copies_with_content(const std::vector<CompareResult::Copy>& copies,
                                        const CompareList& src, const std::vector<char>& sent,
                                        std::vector<size_t>& transfer_instead);

// The positions in `copies` to transfer after the copies ran: those never tried (`instead`) and those
// that failed (`failed`, positions into `ran`), in order.
std::vector<size_t> copies_to_transfer(const std::vector<size_t>& ran, const std::vector<size_t>& failed,
                                       std::vector<size_t> instead);

// Elapsed seconds of a run, at least 1.0.
double sync_elapsed(double started);
double now_seconds();

// "Done. ..." to standard output with --stats (and the statistics), else when `shown`, else to the info log.
void sync_done(const Config& cfg, const std::string& line, const StatsInfo& stats, bool shown);

// The exit code of a destination's child from its wait status: a child ended by a signal failed as the
// shell reports it (128 + the signal), never a success.
int child_exit_code(int wait_status);

// "exclude: NAME" for the names of both excluded lists, sorted, each once (dry runs).
void print_excluded(const std::vector<std::string>& one, const std::vector<std::string>& other);

// Before the transfers: copy pairs make deletions wait until after them (a copy source may be a
// candidate), and an empty source deletes nothing without --force. Both go into the run's settings.
void settle_deletions(const Config& cfg, RunSettings& run, bool has_copies, int64_t source_count,
                      bool has_candidates);

// "Done. <verb> N bytes in S seconds, R XB/s."
std::string done_bytes_line(const char* verb, int64_t bytes, double elapsed);

// Later passes set the result while it is still EX_OK.
inline void merge_rc(int& rc, int pass_rc) {
    if (rc == EX_OK) rc = pass_rc;
}

}  // namespace tev
