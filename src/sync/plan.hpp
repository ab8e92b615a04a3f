#pragma once

// The plan of one sync run, whatever its direction: the two listings confined to the sources' own
// subtrees, their comparison, the destination names to delete and the copies within the destination.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/exit_codes.hpp"
#include "sync/compare.hpp"
#include "sync/stream_compare.hpp"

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

// Whether a destination name lies at or below one of the directories a walk could not read
// (LocalList::unread, "" standing for everything), or holds one: what a walk did not see is not known to
// be gone, so such names are never deleted.
bool below_unread(const std::vector<std::string>& unread, std::string_view name);

enum class SyncSide { local, remote };

// What the listings of a run counted and left out, as a direction hands them to the comparison. The
// whole-list path also brings its two lists, which the plan then keeps (its decisions name their entries).
struct SyncLists {
    CompareList src;
    CompareList dst;
    SyncSide src_side = SyncSide::local;
    SyncSide dst_side = SyncSide::remote;
    // Names the patterns excluded on either side, for the dry run.
    std::vector<std::string> excluded_src;
    std::vector<std::string> excluded_dst;
    int64_t source_count = 0;  // entries of the source listing
    int64_t source_size = 0;   // what the source listing reported in all
    // Source directories that could not be read whole (see below_unread).
    std::vector<std::string> unread;
    int rc = EX_OK;  // EX_PARTIAL when the listing already left something out
};

// Whether the run deletes its candidates at all, and whether only after the transfers and copies.
struct DeletionPolicy {
    bool carry_out = false;
    bool after = false;
};

// Everything one run does, decided before anything is changed and handed alike to the dry run and the
// real run: the decisions of the comparison (kept in the spill store beyond the memory budget, and read
// back as often as the run needs them), the copies that must not run, the deletions with their refusals.
// Memory holds no record per name, whatever the run transfers or deletes.
struct SyncPlan {
    SyncLists lists;
    StreamCompareResult decided;
    // Destination entries a dropped copy names as its source: never deleted (sorted stream indices).
    std::vector<uint64_t> kept;
    size_t transfers = 0;  // new names, then replaced ones
    size_t copies = 0;     // copies within the destination, without the dropped ones
    size_t deletes = 0;    // candidates, without those below an unread directory or kept
    DeletionPolicy deletion;
    size_t delete_count() const { return deletes; }
};

// The plan of a comparison's decisions: drops each copy whose destination-side source and target are two
// spellings of one entry (warned about; that entry is then never deleted), and counts what is left.
SyncPlan plan_of(StreamCompareResult decided, SyncLists lists);

// The comparison of two whole lists, as the plan of the streamed comparison of the two.
SyncPlan plan_sync(SyncLists lists, const CompareSettings& settings);

// One pass over the transfers (new names, then replaced ones), the copies or the deletions of a plan, in
// the order the run takes them. A decision's views stay valid until the next call of next().
class PlanReader {
  public:
    enum Part { kTransfers, kCopies, kDeletes };
    PlanReader(const SyncPlan& plan, Part part);
    // Null at the end. Throws std::system_error when a temporary file cannot be read.
    const SyncDecision* next();

  private:
    bool wanted(const SyncDecision& d) const;
    const SyncPlan& plan_;
    Part part_;
    StreamCompareResult::Reader reader_;
    bool second_ = false;  // transfers: reading the replaced names
};

// A decision held after its reader moved on: a copy that is transferred instead.
struct PlannedItem {
    SyncDecision decision;  // its views are taken from the strings below by view()
    std::string name;
    std::string md5;
    std::string extra;
    std::string from;

    static PlannedItem of(const SyncDecision& d);
    SyncDecision view() const;
};

// Before the dry-run point: copy pairs make deletions wait until after them (a copy source may be a
// candidate); an empty source deletes nothing without --force, and more candidates than --max-delete
// allows delete none (each refusal warned about once).
DeletionPolicy settle_deletions(const Config& cfg, const RunSettings& run, bool has_copies,
                                int64_t source_count, size_t candidates);

}  // namespace tev
