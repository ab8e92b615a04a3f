// sync between two store locations, copying server-side; and the command that picks the direction.

#include <set>

#include "cli/commands.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/sync_common.hpp"
#include "cli/sync_directions.hpp"
#include "cli/upload_headers.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"

namespace tev {

namespace {

// Nothing is sent until the returned function is called with its label. Copies of the job share
// one header set through the pointer, while s3 is held by reference and must outlive the job.
TransferJob copy_job(Tevra& s3, const std::string& from, const std::string& to, int64_t size) {
    auto headers = std::make_shared<SortedDict<std::string>>(extra_headers_copy(s3.config));
    return [&s3, from, to, size, headers](const std::string& label) {
        TransferOutcome out;
        try {
            s3.object_copy(*S3Uri::parse(from), *S3Uri::parse(to), *headers, size, label);
        } catch (const S3Exception& e) {
            // These two kinds of failure end just this file, as an outcome carrying EX_DATAERR.
            // Any other S3Exception is rethrown unchanged and leaves the job.
            if (!dynamic_cast<const S3Error*>(&e) && !dynamic_cast<const S3UploadError*>(&e)) throw;
            log::error(sformat("File '%s' could not be copied: %s", from.c_str(), e.what()));
            out.failure = EX_DATAERR;
            return out;
        }
        out.line = sformat("remote copy: '%s' -> '%s' ", from.c_str(), to.c_str());
        out.bytes = size;
        out.done = true;
        return out;
    };
}

}  // namespace

// Lists and compares both sides, then works in two passes: ordinary copies from the source first,
// then copies from objects at the destination, with an ordinary copy for those that could not be
// made that way. Deletions come before or after both, as s3.run.delete_after says.
int cmd_sync_remote2remote(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, false));
    s3.line_writer = [](const std::string& line) { output(line); };
    const double started = now_seconds();
    // Targets and the destination listing both join with "/": "tevra://b2/x" means the folder x.
    std::string dest_base = S3Uri::parse(args.back())->uri();
    if (dest_base.back() != '/') dest_base += '/';
    const std::vector<std::string> sources(args.begin(), args.end() - 1);

    SubtreeRoots roots;
    std::vector<std::string> bases;
    for (const auto& comp : remote_source_roots(sources, roots)) bases.push_back(dest_base + comp);
    RemoteListing source = fetch_remote_list(s3, sources, true, std::nullopt, configured_remote_filter());
    RemoteListing dest = fetch_remote_list(s3, bases, true, std::nullopt, configured_remote_filter());
    own_named_objects(sources, source, roots);
    for (RemoteList* l : {&source.list, &source.excluded, &dest.list, &dest.excluded})
        confine_remote(roots, *l);
    RemoteList& slist = source.list;
    RemoteList& dlist = dest.list;
    const int64_t source_count = static_cast<int64_t>(slist.size());
    log::info(sformat("Found %d source files, %d destination files", static_cast<int>(slist.size()),
                      static_cast<int>(dlist.size())));

    // The comparison answers in positions within src and dst. name(i) leads back to the entry in
    // slist or dlist, so both lists have to keep their entries until the last job is built.
    CompareList src = compare_side(slist);
    CompareList dst = compare_side(dlist);
    CompareResult cmp = compare_filelists(src, dst, true, true, compare_settings(cfg));
    // Transfers {4, 7} and updates {2} give {4, 7, 2}, so job 1 copies source entry 7.
    std::vector<uint32_t> order(cmp.transfers);
    order.insert(order.end(), cmp.updates.begin(), cmp.updates.end());
    output(sformat("Summary: %d source files to copy, %d files at destination to delete",
                   static_cast<int>(order.size()), static_cast<int>(cmp.deletes.size())));

    auto source_uri = [&](uint32_t i) { return slist.entries.at(std::string(src.name(i))).object_uri_str(); };
    auto target_of = [&](std::string_view name) { return dest_base + std::string(name); };
    auto dst_uri = [&](uint32_t j) { return dlist.entries.at(std::string(dst.name(j))).object_uri_str(); };
    RemoteList candidates;
    for (uint32_t j : cmp.deletes) {
        const std::string name(dst.name(j));
        candidates.entries.set(name, dlist.entries.at(name));
    }

    if (cfg.dry_run) {
        print_excluded(source.excluded.entries.insertion_order(), dest.excluded.entries.insertion_order());
        if (s3.run.delete_removed)
            for (uint32_t j : cmp.deletes) output(sformat("delete: '%s'", dst_uri(j).c_str()));
        for (uint32_t i : order)
            output(
                sformat("remote copy: '%s' -> '%s'", source_uri(i).c_str(), target_of(src.name(i)).c_str()));
        log::warning("Exiting now because of --dry-run");
        return EX_OK;
    }

    // Has to run before delete_removed and delete_after are tested, as it is handed the run
    // settings that hold them. It is also told whether copies are planned, which matters because
    // such a copy may read a destination object that is due for deletion.
    settle_deletions(cfg, s3.run, !cmp.copies.empty(), source_count, !candidates.empty());
    int rc = EX_OK;
    int64_t deleted = 0;
    if (s3.run.delete_removed && !s3.run.delete_after) deleted = sync_remote_deletes(s3, candidates, rc);

    PassTotals totals;
    auto copy_of = [&](uint32_t i) {
        return copy_job(s3, source_uri(i), target_of(src.name(i)), src.size_of(i).value_or(0));
    };
    // Indexed by source position, not by job number: with an order of {4, 7, 2}, job 1 marks
    // sent[7].
    std::vector<char> sent(src.size(), 0);
    // A false result ends the command with the pass's own code, so neither the later copies nor a
    // postponed deletion run.
    if (!run_transfers(
            cfg, order.size(), [&](size_t k) { return copy_of(order[k]); }, static_cast<int>(order.size()),
            totals, [&](size_t k) { sent[order[k]] = 1; }))
        return totals.rc;
    int pass_rc = totals.rc;

    std::vector<size_t> instead;
    const std::vector<size_t> ready = copies_with_content(cmp.copies, src, sent, instead);
    const RemoteCopyResult copied = remote_copy(s3, ready.size(), [&](size_t k) {
        const auto& c = cmp.copies[ready[k]];
        CopyItem item;
        item.from_name = c.from;
        item.name = std::string(src.name(c.index));
        // With from_source set, the copy reads the object written at the destination for another
        // source entry, so the first pass must be over by now. Otherwise it reads an object that
        // the destination listing already held.
        item.src_uri = c.from_source ? target_of(src.name(c.from_index)) : dst_uri(c.from_index);
        item.dst_uri = target_of(item.name);
        item.size = src.size_of(c.index).value_or(0);
        item.headers = extra_headers_copy(cfg);
        return item;
    });
    log::debug("Process files that were not remotely copied");
    // The result holds positions in cmp.copies. Each of these is copied from its own source
    // object, and the announced total grows to match: 5 jobs before and 2 here make 7.
    const std::vector<size_t> failed = copies_to_transfer(ready, copied.failed, std::move(instead));
    totals.rc = EX_OK;
    if (!run_transfers(
            cfg, failed.size(), [&](size_t k) { return copy_of(cmp.copies[failed[k]].index); },
            static_cast<int>(order.size() + failed.size()), totals))
        return totals.rc;
    merge_rc(pass_rc, totals.rc);
    merge_rc(rc, pass_rc);

    // Postponed until both passes are over, since a copy may read one of these objects: after a
    // rename, the old name can supply the content of the new one before it is deleted.
    if (s3.run.delete_removed && s3.run.delete_after) deleted = sync_remote_deletes(s3, candidates, rc);

    const double elapsed = sync_elapsed(started);
    StatsInfo stats;
    stats.files = source_count;
    stats.size = source.total_size;
    stats.files_copied = totals.files + static_cast<int64_t>(cmp.copies.size());
    stats.size_copied = totals.bytes + copied.bytes;
    stats.files_deleted = deleted;
    sync_done(cfg,
              sformat("Done. Copied %lld files in %0.1f seconds, %0.2f files/s.",
                      static_cast<long long>(*stats.files_copied), elapsed,
                      static_cast<double>(totals.number) / elapsed),
              stats, totals.number > 0);
    return rc;
}

// The direction follows from the types of the first and last arguments; those in between are
// checked here just for "-". A pair that fits no direction, such as two local paths, reaches the
// error at the end.
int cmd_sync(std::vector<std::string>& args) {
    const Config& cfg = Config::instance();
    if (args.size() < 2) {
        const Command* row = find_command("sync");
        throw ParameterError(sformat("Too few parameters! Expected: %s", row ? row->param.c_str() : ""));
    }
    if (cfg.delay_updates) log::warning("`delay-updates` is obsolete.");
    for (const auto& a : args)
        if (a == "-")
            throw ParameterError(
                "Stdin or stdout ('-') can't be used for a source or a destination with the sync command.");
    const bool first_local = S3Uri::parse(args.front())->type() == S3UriFile::kType;
    const bool last_local = S3Uri::parse(args.back())->type() == S3UriFile::kType;
    const bool first_remote = S3Uri::parse(args.front())->type() == S3UriS3::kType;
    const bool last_remote = S3Uri::parse(args.back())->type() == S3UriS3::kType;
    if (first_local && last_remote) return cmd_sync_local2remote(args);
    if (first_remote && last_local) return cmd_sync_remote2local(args);
    if (first_remote && last_remote) return cmd_sync_remote2remote(args);
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : "' '") + a;
    throw ParameterError(sformat("Invalid source/destination: '%s'", joined.c_str()));
}

}  // namespace tev
