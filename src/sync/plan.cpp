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
        if (!rec || rec->object_uri_str() != uri->uri()) continue;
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

void keep_unread(const std::vector<std::string>& unread, const CompareList& dst,
                 std::vector<uint32_t>& deletes) {
    if (unread.empty()) return;
    std::erase_if(deletes, [&](uint32_t j) { return below_unread(unread, dst.name(j)); });
}

// Below an unread directory, or one of the directories holding it (which cannot be empty).
bool below_unread(const std::vector<std::string>& unread, std::string_view name) {
    for (const std::string_view dir : unread) {
        if (dir.empty() || name.starts_with(dir)) return true;
        if (dir.starts_with(name) && (name.ends_with('/') || dir[name.size()] == '/')) return true;
    }
    return false;
}

SyncPlan plan_sync(SyncLists lists, const CompareSettings& settings) {
    SyncPlan plan{std::move(lists), {}, {}};
    SyncLists& l = plan.lists;
    plan.cmp = compare_filelists(l.src, l.dst, l.src_side == SyncSide::remote, l.dst_side == SyncSide::remote,
                                 settings);
    keep_unread(l.unread, l.dst, plan.cmp.deletes);
    plan.order = plan.cmp.transfers;
    plan.order.insert(plan.order.end(), plan.cmp.updates.begin(), plan.cmp.updates.end());
    return plan;
}

std::vector<size_t> copies_with_content(const std::vector<CompareResult::Copy>& copies,
                                        const CompareList& src, const std::vector<char>& sent,
                                        std::vector<size_t>& transfer_instead) {
    std::vector<size_t> ready;
    for (size_t k = 0; k < copies.size(); ++k) {
        const auto& c = copies[k];
        if (!c.from_source || sent[c.from_index]) {
            ready.push_back(k);
            continue;
        }
        // The destination still holds the old content under that name (or nothing): never copy it.
        log::warning(
            sformat("Not copying '%s' -> '%s': the transfer of its source failed; transferring it "
                    "instead",
                    c.from.c_str(), std::string(src.name(c.index)).c_str()));
        transfer_instead.push_back(k);
    }
    return ready;
}

std::vector<size_t> copies_to_transfer(const std::vector<size_t>& ran, const std::vector<size_t>& failed,
                                       std::vector<size_t> instead) {
    for (size_t f : failed) instead.push_back(ran[f]);
    std::sort(instead.begin(), instead.end());
    return instead;
}

void keep_copy_sources(SyncPlan& plan) {
    std::vector<uint32_t> kept;
    std::vector<CompareResult::Copy> copies;
    for (auto& c : plan.cmp.copies) {
        const std::string_view target = plan.lists.src.name(c.index);
        // Two spellings of one name (control characters shown or kept) are one entry: copying it onto
        // itself and then deleting it as a name the source lacks would lose it.
        if (!c.from_source && base_replace_nonprintables(c.from) == base_replace_nonprintables(target)) {
            log::warning(sformat("Not copying '%s' onto '%s': the two names stand for one entry; keeping it",
                                 log_safe(c.from).c_str(), log_safe(target).c_str()));
            kept.push_back(c.from_index);
            continue;
        }
        copies.push_back(std::move(c));
    }
    plan.cmp.copies = std::move(copies);
    if (kept.empty()) return;
    std::sort(kept.begin(), kept.end());
    auto& deletes = plan.cmp.deletes;
    deletes.erase(std::remove_if(deletes.begin(), deletes.end(),
                                 [&](uint32_t j) { return std::binary_search(kept.begin(), kept.end(), j); }),
                  deletes.end());
}

void settle_deletions(const Config& cfg, RunSettings& run, bool has_copies, int64_t source_count,
                      size_t candidates) {
    if (has_copies) run.delete_after = true;
    if (!run.delete_removed || candidates == 0) return;
    if (source_count == 0 && !cfg.force) {
        log::warning(
            "delete: cowardly refusing to delete because no source files were found.  Use --force to "
            "override.");
        run.delete_removed = false;
    } else if (cfg.max_delete > 0 && static_cast<int64_t>(candidates) > cfg.max_delete) {
        log::warning("delete: maximum requested number of deletes would be exceeded, none performed.");
        run.delete_removed = false;
    }
}

}  // namespace tev
