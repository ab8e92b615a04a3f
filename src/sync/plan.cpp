/*
 * Turns two listings into the fixed set of transfers, copies and deletions of a sync run. Listings
 * are first narrowed to the names their sources own, unless a source asks for its listing whole.
 * The comparison's decisions then go to plan_of(), which finds copies that would hit their own
 * entry and counts the rest. PlanReader applies the same exclusions on later passes, so the counts
 * agree with what is read back. The kept indices must be complete and sorted before a deletion
 * pass starts.
 */
#include "sync/plan.hpp"

#include <algorithm>

#include "common/file_dict.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "config/run_settings.hpp"
#include "sync/remote_list.hpp"

namespace tev {

namespace {

bool has(const std::vector<std::string>& v, const char* word) {
    return std::find(v.begin(), v.end(), word) != v.end();
}

}  // namespace

CompareSettings compare_settings(const Config& cfg) {
    CompareSettings s;
    s.check_size = has(cfg.sync_checks, "size");
    s.check_md5 = has(cfg.sync_checks, "md5");
    s.skip_existing = cfg.skip_existing;
    return s;
}

// With root "photos", "photos/a.jpg" passes and "photos-old/a.jpg" fails on the character after
// the root. The bare name "photos" passes only through files.
bool SubtreeRoots::keeps(const std::string& name) const {
    if (!any) return true;
    for (const auto& r : roots)
        if (name.size() > r.size() && name.compare(0, r.size(), r) == 0 && name[r.size()] == '/') return true;
    return std::find(files.begin(), files.end(), name) != files.end();
}

std::vector<std::string> remote_source_roots(const std::vector<std::string>& sources, SubtreeRoots& roots) {
    std::vector<std::string> comps;
    roots.any = true;
    for (const auto& src : sources) {
        const std::string key = S3Uri::parse(src)->as<S3UriS3>().object();
        if (key.empty() || key.back() == '/' || key.find_first_of("*?[") != std::string::npos) {
            // One source taken whole switches confinement off for the entire run, because names in
            // the merged listing no longer tell which source they came from. The empty component
            // keeps the result aligned index by index with sources.
            roots.any = false;
            comps.emplace_back();
            continue;
        }
        const auto slash = key.rfind('/');
        comps.push_back(slash == std::string::npos ? key : key.substr(slash + 1));
        roots.roots.push_back(comps.back());
        roots.files.push_back(comps.back());  // one object named exactly
    }
    return comps;
}

void own_named_objects(const std::vector<std::string>& sources, const RemoteListing& listing,
                       SubtreeRoots& roots) {
    if (!roots.any) return;
    for (const auto& src : sources) {
        const auto uri = S3Uri::parse(src);
        const std::string& key = uri->as<S3UriS3>().object();
        if (key.empty() || key.back() == '/' || key.find_first_of("*?[") != std::string::npos) continue;
        const auto slash = key.rfind('/');
        const std::string name = slash == std::string::npos ? key : key.substr(slash + 1);
        const RemoteRecord* rec = listing.list.entries.find(name);
        if (!rec) rec = listing.excluded.entries.find(name);
        // Two sources can share a last component, as "a/x" and "b/x" do, so the name alone does
        // not prove that this source is the listed object; the full URI must match too.
        if (!rec || rec->object_uri_str() != uri->uri()) continue;
        // Takes out a single occurrence: each source added its own root, and another source with
        // the same last component may still need its copy.
        if (auto it = std::find(roots.roots.begin(), roots.roots.end(), name); it != roots.roots.end())
            roots.roots.erase(it);
    }
}

void confine_remote(const SubtreeRoots& roots, RemoteList& list) {
    if (!roots.any) return;
    for (const auto& name : list.entries.insertion_order())
        if (!roots.keeps(name)) list.entries.erase(name);
}

void confine_local(const SubtreeRoots& roots, FileDict& list) {
    if (!roots.any) return;
    for (const auto& name : list.insertion_order())
        if (!roots.keeps(name)) list.erase(name);
}

// Below an unread directory, or one of the directories holding it (which cannot be empty).
bool below_unread(const std::vector<std::string>& unread, std::string_view name) {
    // An unread "a/b/" protects "a/b/c" through the first test, and its holders "a" and "a/"
    // through the second. A name "a/bc" matches neither and stays deletable.
    for (const std::string_view dir : unread) {
        if (dir.empty() || name.starts_with(dir)) return true;
        // dir is longer than name here, since equal strings already returned above, so indexing
        // dir at name.size() stays in range.
        if (dir.starts_with(name) && (name.ends_with('/') || dir[name.size()] == '/')) return true;
    }
    return false;
}

namespace {

// Two spellings of one name (control characters shown or kept) are one entry: copying it onto itself
// and then deleting it as a name the source lacks would lose it.
bool copies_onto_itself(const SyncDecision& c) {
    // A copy whose origin is on the source side cannot be its own target, whatever the spelling,
    // so only copies within the destination are compared.
    return !c.from_source && base_replace_nonprintables(c.from) == base_replace_nonprintables(c.name);
}

}  // namespace

SyncPlan plan_of(StreamCompareResult decided, SyncLists lists) {
    SyncPlan plan{std::move(lists), std::move(decided), {}, 0, 0, 0, {}};
    plan.transfers = plan.decided.count(SyncDecision::kTransfer) + plan.decided.count(SyncDecision::kUpdate);
    StreamCompareResult::Reader copies = plan.decided.read(SyncDecision::kCopy);
    while (const SyncDecision* c = copies.next()) {
        if (!copies_onto_itself(*c)) {
            ++plan.copies;
            continue;
        }
        log::warning(sformat("Not copying '%s' onto '%s': the two names stand for one entry; keeping it",
                             log_safe(c->from).c_str(), log_safe(c->name).c_str()));
        // Under its other spelling this entry may also be a deletion candidate. Its stream index
        // is what PlanReader::wanted() later looks up.
        plan.kept.push_back(c->from_index);
    }
    // wanted() uses a binary search, so sorting has to come before the deletion count below.
    std::sort(plan.kept.begin(), plan.kept.end());
    // Counted through PlanReader rather than with count(), which would include names below unread
    // directories and kept entries.
    PlanReader deletes(plan, PlanReader::kDeletes);
    while (deletes.next()) ++plan.deletes;
    return plan;
}

// The lists are compared while still in place and moved into the plan only afterwards, so the plan
// owns the entries its decisions refer to.
SyncPlan plan_sync(SyncLists lists, const CompareSettings& settings) {
    StreamCompareResult decided =
        compare_whole_lists(lists.src, lists.dst, lists.src_side == SyncSide::remote,
                            lists.dst_side == SyncSide::remote, settings);
    return plan_of(std::move(decided), std::move(lists));
}

PlanReader::PlanReader(const SyncPlan& plan, Part part)
    : plan_(plan),
      part_(part),
      reader_(plan.decided.read(part == kTransfers ? SyncDecision::kTransfer
                                : part == kCopies  ? SyncDecision::kCopy
                                                   : SyncDecision::kDelete)) {}

bool PlanReader::wanted(const SyncDecision& d) const {
    switch (part_) {
        case kCopies:
            return !copies_onto_itself(d);
        case kDeletes:
            return !below_unread(plan_.lists.unread, d.name) &&
                   !std::binary_search(plan_.kept.begin(), plan_.kept.end(), d.index);
        default:
            return true;
    }
}

const SyncDecision* PlanReader::next() {
    for (;;) {
        const SyncDecision* d = reader_.next();
        // Transfers are two passes in one: when the new names run out, the reader is replaced by
        // one over the updates. second_ allows that switch once; without it the updates would be
        // read again forever.
        if (!d && part_ == kTransfers && !second_) {
            second_ = true;
            reader_ = plan_.decided.read(SyncDecision::kUpdate);
            continue;
        }
        if (!d || wanted(*d)) return d;
    }
}

// Copies the text out of the reader's memory. The views inside decision still point at the old
// memory, so use view() once the reader has moved on.
PlannedItem PlannedItem::of(const SyncDecision& d) {
    return PlannedItem{d, std::string(d.name), std::string(d.md5.value_or(std::string_view())),
                       std::string(d.extra), std::string(d.from)};
}

SyncDecision PlannedItem::view() const {
    SyncDecision d = decision;
    d.name = name;
    // An absent MD5 was stored as an empty string; testing the optional keeps absent distinct from
    // empty. The views returned point into this item and last only while it stays alive and
    // unchanged.
    if (d.md5) d.md5 = md5;
    d.extra = extra;
    d.from = from;
    return d;
}

// With no candidates it returns before any warning. --force lifts only the empty-source refusal;
// the limit is still checked after it. A max_delete of 10 lets 10 candidates through and refuses
// all 11 of 11, while zero or less means no limit.
DeletionPolicy settle_deletions(const Config& cfg, const RunSettings& run, bool has_copies,
                                int64_t source_count, size_t candidates) {
    DeletionPolicy policy{run.delete_removed, run.delete_after || has_copies};
    if (!policy.carry_out || candidates == 0) return policy;
    if (source_count == 0 && !cfg.force) {
        log::warning(
            "delete: cowardly refusing to delete because no source files were found.  Use --force to "
            "override.");
        policy.carry_out = false;
    } else if (cfg.max_delete > 0 && static_cast<int64_t>(candidates) > cfg.max_delete) {
        log::warning("delete: maximum requested number of deletes would be exceeded, none performed.");
        policy.carry_out = false;
    }
    return policy;
}

}  // namespace tev
