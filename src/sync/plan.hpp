#pragma once

// The plan of one sync run, whatever its direction: the two listings confined to the sources' own
// subtrees, their comparison, the destination names to delete and the copies within the destination.

#include <cstdint>
#include <string>
#include <vector>

#include "common/exit_codes.hpp"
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
// Whether a destination name lies at or below one of those directories, or holds one.
bool below_unread(const std::vector<std::string>& unread, std::string_view name);

enum class SyncSide { local, remote };

// The two listings of a run, confined, as a direction hands them to the comparison.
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
    // Source directories that could not be read whole (see keep_unread).
    std::vector<std::string> unread;
    int rc = EX_OK;  // EX_PARTIAL when the listing already left something out
};

// What one run does: the comparison of the two lists and the order of its transfers.
struct SyncPlan {
    SyncLists lists;
    CompareResult cmp;
    std::vector<uint32_t> order;  // source entries to transfer: new names, then replaced ones
    // Destination names without a source a streamed plan of a run that deletes nothing only counts.
    size_t deletes_counted = 0;
    size_t delete_count() const { return cmp.deletes.size() + deletes_counted; }
};

// The comparison step: what the two lists differ in, without the deletion of anything an unread source
// directory may still hold.
SyncPlan plan_sync(SyncLists lists, const CompareSettings& settings);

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

// A copy whose destination-side source and target are two spellings of one entry is dropped, and that
// entry is never deleted: the plan never deletes what it reads a copy from on such doubt.
void keep_copy_sources(SyncPlan& plan);

// Before the dry-run point: copy pairs make deletions wait until after them (a copy source may be a
// candidate); an empty source deletes nothing without --force, and more candidates than --max-delete
// allows delete none (each refusal warned about once). All of it goes into the run's settings.
void settle_deletions(const Config& cfg, RunSettings& run, bool has_copies, int64_t source_count,
                      size_t candidates);

}  // namespace tev
