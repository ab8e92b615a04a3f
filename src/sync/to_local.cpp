// sync from the store to a local directory: the command, and the direction that names each local entry
// and downloads it (the writes themselves are in sync/local_writes).

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <map>

#include "client/tevra.hpp"
#include "common/destination_dir.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "sync/directions.hpp"
#include "sync/download_name.hpp"
#include "sync/engine.hpp"
#include "sync/local_list.hpp"
#include "sync/local_writes.hpp"
#include "sync/remote_list.hpp"
#include "sync/spill_store.hpp"
#include "sync/stream_compare.hpp"
#include "sync/stream_sides.hpp"
#include "transfer/local_download.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// One download (worker threads run this). Every local entry is reached from the destination's
// descriptor without following links.
TransferOutcome download_one(Tevra& s3, const DestinationDir* dest, const Download& d,
                             const std::string& label, mode_t umask_bits) {
    TransferOutcome out;
    out.line = action_result("download", d.uri, d.target);  // shown as not done unless it is
    if (d.failed_dir || !dest) {                            // reported when the entry was named
        out.failure = EX_PARTIAL;
        return out;
    }
    std::optional<Response> response;
    UniqueFd dir_fd;
    std::optional<LocalDownload> file;
    if (d.is_dir ? !open_directory(s3, *dest, d, dir_fd, response, out)
                 : !fetch_file(s3, *dest, d, label, umask_bits, file, response, out))
        return out;
    const bool restored =
        restore_entry(s3.config, d, d.is_dir ? dir_fd.get() : file->fd(), response ? &*response : nullptr);
    out.done = true;
    if (d.is_dir) {
        out.line = action_result("mkdir", d.uri, d.target);
    } else {
        out.bytes = response->size.value_or(0);
        out.line.reset();
        if (!s3.run.progress_meter) out.line = transfer_result("download", d.uri, d.target, *response);
    }
    if (!restored) {
        out.failure = EX_DATAERR;
        return out;
    }
    // Only an entry that is wholly in place loses its object, and only after its line is out.
    if (may_delete_after_fetch(s3.config, d.uri, response ? &*response : nullptr)) {
        out.after_report = [&s3, uri = d.uri] {
            delete_after_fetch(s3, uri, sformat("File '%s' removed after syncing", uri.c_str()));
        };
    }
    return out;
}

// The objects of the sources against a local directory (or one local file for one named object).
class DownloadDirection final : public SyncDirection {
  public:
    DownloadDirection(Tevra& s3, const std::vector<std::string>& sources, std::string destination)
        : s3_(s3),
          sources_(sources),
          destination_(std::move(destination)),
          dir_dest_(destination_.back() == '/'),
          dest_dir_(dir_dest_ ? destination_ : destination_ + "/") {}

    SyncLists list() override;
    std::optional<SyncPlan> stream_plan(const CompareSettings& settings) override;
    void check(const SyncPlan& plan) override;
    ResultLine planned_transfer(const SyncDecision& d) override {
        return action_result("download", source_object(d).uri, target_of(d.name));
    }
    std::string delete_name(const SyncDecision& d) override { return local_path(d); }
    void begin() override;
    TransferJob transfer(const SyncDecision& d) override {
        return [this, download = make_download(d)](const std::string& label) {
            return download_one(s3_, dest_ ? &*dest_ : nullptr, download, label, umask_bits_);
        };
    }
    CopiesDone copy(size_t count, const CopySource& next) override;
    Deleted delete_destination(const SyncPlan& plan, int& rc) override;
    void report(const SyncCounts& counts, StatsInfo& stats) override {
        stats.files_transferred = static_cast<int64_t>(counts.planned + counts.retried);
        sync_done(s3_,
                  {"sync", *stats.files_transferred, counts.totals.bytes, counts.elapsed,
                   done_bytes_line("Downloaded", counts.totals.bytes, counts.elapsed)},
                  stats, counts.totals.bytes > 0);
    }

  private:
    // Local names: the destination itself for one named object, else below the destination directory.
    std::string target_of(std::string_view name) const {
        return named_one_ ? destination_ : dest_dir_ + std::string(name);
    }
    // A local path as a name below the root; never a name outside it.
    std::string rel_of(const std::string& path) const;
    // The download of a source entry, its directory made (or its failure reported) first.
    Download make_download(const SyncDecision& d);
    // What a download needs of the object a decision names: from the whole listing, or from what the
    // streamed listing kept with the decision.
    struct SourceObject {
        std::string uri;
        std::optional<int64_t> timestamp;
        std::optional<int64_t> size;
        bool is_dir = false;
    };
    SourceObject source_object(const SyncDecision& d) const;
    // The path of the local entry a deletion names.
    std::string local_path(const SyncDecision& d) const;
    // Why the directory holding the entry cannot be made below the root; none when it is there (each
    // directory tried once).
    const std::string* parent_failure(const Download& d);
    // The root every write goes below, reached without following links below it: the destination
    // directory, or the directory of the one file named as the destination.
    void choose_root();

    Tevra& s3_;
    const std::vector<std::string>& sources_;
    const std::string destination_;
    const bool dir_dest_;
    const std::string dest_dir_;
    bool single_target_ = false;  // one file named as the destination
    bool named_one_ = false;      // one object synced to that file
    RemoteListing remote_;        // the whole-list path's listings
    LocalList local_;
    std::unique_ptr<RemoteListStream> streamed_;  // the streamed path's source listing
    std::string named_path_;                      // the destination file, a link to it resolved
    std::string root_;
    std::optional<DestinationDir> dest_;
    std::map<std::string, std::optional<std::string>> dir_failures_;  // parent below the root -> failure
    mode_t umask_bits_ = 0;
};

SyncLists DownloadDirection::list() {
    remote_ = fetch_remote_list(s3_, sources_, true, std::nullopt, configured_remote_filter());
    RemoteList& rlist = remote_.list;
    SubtreeRoots roots;
    std::vector<std::string> bases;
    single_target_ = !dir_dest_ && !is_directory(destination_);
    for (const auto& comp : remote_source_roots(sources_, roots))
        bases.push_back(comp.empty() ? dest_dir_ : single_target_ ? destination_ : dest_dir_ + comp);
    own_named_objects(sources_, remote_, roots);
    confine_remote(roots, rlist);
    confine_remote(roots, remote_.excluded);
    const int64_t remote_count = static_cast<int64_t>(rlist.size());
    // A key must never lead a download out of the destination directory.
    int rc = EX_OK;
    for (const auto& name : rlist.entries.insertion_order()) {
        if (auto refusal = refuse_download_name(name)) {
            log::error(*refusal);
            rlist.entries.erase(name);
            rc = EX_PARTIAL;
        }
    }

    local_ =
        fetch_local_list(bases, s3_.config, {.recursive = true, .with_dirs = true, .verbatim_names = true});
    FileDict& llist = local_.list;
    // One object synced to a file of another name is compared with that file.
    if (!dir_dest_ && local_.single_file && llist.size() == 1 && rlist.size() == 1) {
        const std::string lname = llist.keys().front(), rname = rlist.entries.keys().front();
        if (lname != rname) {
            FileRecord rec = llist.at(lname);
            llist.erase(lname);
            llist.set(rname, std::move(rec));
        }
    }
    // Local names the sources cannot own (below a name that is one object) are neither compared nor deleted.
    if (!single_target_) confine_local(roots, llist);
    log::info(sformat("Found %d remote file objects, %d local files and directories",
                      static_cast<int>(rlist.size()), static_cast<int>(llist.size())));
    return SyncLists{.src = compare_side(rlist),
                     .dst = compare_side(llist, LocalListSettings::from_config(s3_.config)),
                     .src_side = SyncSide::remote,
                     .dst_side = SyncSide::local,
                     .excluded_src = remote_.excluded.entries.insertion_order(),
                     .excluded_dst = local_.exclude_list.insertion_order(),
                     .source_count = remote_count,
                     .source_size = remote_.total_size,
                     .unread = local_.unread,
                     .rc = rc};
}

// A local destination directory that is not there yet: nothing to compare with.
class NoLocalEntries final : public SyncStream {
  public:
    const SyncRecord* next() override { return nullptr; }
};

// One storage directory (a prefix ending in "/", or a bucket) to a local directory: both sides are compared
// as streams. Other sources (several, one object, a wildcard) are listed whole.
std::optional<SyncPlan> DownloadDirection::stream_plan(const CompareSettings& settings) {
    const Config& cfg = s3_.config;
    const std::shared_ptr<const S3Uri> parsed = storage_directory_source(sources_, cfg.recursive);
    if (!parsed || !dir_dest_) return std::nullopt;
    const S3UriS3& source = parsed->as<S3UriS3>();
    const S3UriFile local_dir = S3Uri::parse(dest_dir_)->as<S3UriFile>();
    struct stat st {};
    const bool local_exists = ::lstat(local_dir.path().c_str(), &st) == 0;
    if (local_exists && !is_directory(local_dir.path())) return std::nullopt;

    SubtreeRoots roots;  // the whole listing is the source's
    streamed_ = std::make_unique<RemoteListStream>(s3_, source, roots);
    RemoteListStream& src = *streamed_;
    src.refuse_with(refuse_download_name);
    LocalListSettings local_settings = LocalListSettings::from_config(cfg);
    // Local names as the bytes they are, like the keys the files came from.
    local_settings.urlencoding_mode = "verbatim";
    std::optional<LocalWalkStream> walk;
    NoLocalEntries none;
    if (local_exists) walk.emplace(local_dir.path(), local_dir.basename(), local_settings, true);
    SyncStream& dst = walk ? static_cast<SyncStream&>(*walk) : none;
    SyncLists lists;
    lists.src_side = SyncSide::remote;
    lists.dst_side = SyncSide::local;
    src.on_excluded([&lists](const std::string& name) { lists.excluded_src.push_back(name); });
    if (walk) walk->on_excluded([&lists](const std::string& name) { lists.excluded_dst.push_back(name); });
    StreamCompareResult result = compare_sync_streams(src, dst, lists, settings);
    if (walk) {
        walk->save_cache();
        lists.unread = walk->unread();
    }
    log::info(sformat("Found %lld remote file objects, %lld local files and directories",
                      static_cast<long long>(src.owned() - src.refused()),
                      static_cast<long long>(walk ? walk->count() : 0)));
    lists.source_count = src.owned();
    lists.source_size = src.total_size();
    if (src.refused() > 0) lists.rc = EX_PARTIAL;

    return plan_of(std::move(result), std::move(lists));
}

void DownloadDirection::check(const SyncPlan& plan) {
    const RemoteList& rlist = remote_.list;
    named_one_ = !dir_dest_ && rlist.size() == 1 &&
                 sources_.front() == rlist.entries.at(rlist.entries.keys().front()).object_uri_str();
    const bool dry_run = s3_.config.dry_run;
    if (dir_dest_ && !dry_run && !mkdir_with_parents(destination_.substr(0, destination_.size() - 1)) &&
        !is_directory(destination_))
        throw ParameterError("Destination is not an existing directory");
    if (dir_dest_ && dry_run && ::access(destination_.c_str(), F_OK) == 0 && !is_directory(destination_))
        throw ParameterError("Destination is not an existing directory");
    if (named_one_ && is_directory(destination_) && (plan.transfers > 0 || plan.copies > 0))
        throw ParameterError("Destination already exists and is a directory");
    choose_root();
    log::info(
        sformat("Summary: %d remote files to download, %d local files to delete, %d local files to hardlink",
                static_cast<int>(plan.transfers), static_cast<int>(plan.delete_count()),
                static_cast<int>(plan.copies)));
}

void DownloadDirection::choose_root() {
    named_path_ = destination_;
    if (named_one_) {
        // A link named as the one destination file is the user's choice: the file it points to is replaced.
        struct stat st {};
        char resolved[PATH_MAX];
        if (::lstat(destination_.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
            ::realpath(destination_.c_str(), resolved))
            named_path_ = resolved;
    }
    root_ = named_one_ ? parent_of(named_path_) : dest_dir_;
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
}

std::string DownloadDirection::rel_of(const std::string& path) const {
    if (named_one_ && path == destination_) return named_path_.substr(named_path_.rfind('/') + 1);
    if (root_ == "/" && !path.empty() && path.front() == '/') return path.substr(1);
    if (path.size() > root_.size() && path.compare(0, root_.size(), root_) == 0 && path[root_.size()] == '/')
        return path.substr(root_.size() + 1);
    throw DestinationError(EINVAL, path);  // never a name outside the root
}

void DownloadDirection::begin() {
    // The root is named by the user and may be reached through links; nothing below it is.
    if (!is_directory(root_)) mkdir_with_parents(root_);
    try {
        dest_.emplace(root_);
    } catch (const DestinationError& e) {
        log::debug(sformat("Can not open destination '%s' (Reason: %s)", root_.c_str(), e.what()));
    }
    umask_bits_ = ::umask(0);
    ::umask(umask_bits_);
}

const std::string* DownloadDirection::parent_failure(const Download& d) {
    const std::string parent_rel =
        d.rel.substr(0, d.rel.rfind('/') == std::string::npos ? 0 : d.rel.rfind('/'));
    auto it = dir_failures_.find(parent_rel);
    if (it == dir_failures_.end()) {
        std::optional<std::string> failure;
        try {
            if (!dest_) throw DestinationError(ENOENT, root_);
            dest_->open_parent(d.rel, true);
        } catch (const DestinationError& e) {
            failure = e.code().value() == ELOOP
                          ? e.reason()
                          : parent_of(d.target) + " destination directory is not writable";
        }
        it = dir_failures_.emplace(parent_rel, std::move(failure)).first;
    }
    return it->second ? &*it->second : nullptr;
}

DownloadDirection::SourceObject DownloadDirection::source_object(const SyncDecision& d) const {
    if (!streamed_) {
        const RemoteRecord& rec = remote_.list.entries.at(std::string(d.name));
        return {rec.object_uri_str(), rec.timestamp, rec.size, rec.is_dir};
    }
    return {streamed_->object_uri(d.name), RemoteListStream::listed_time(d.extra), d.size, d.is_dir};
}

std::string DownloadDirection::local_path(const SyncDecision& d) const {
    if (!streamed_) return local_.list.at(std::string(d.name)).full_name.str();
    return std::string(LocalWalkStream::path_of(d.extra));
}

Download DownloadDirection::make_download(const SyncDecision& decision) {
    const std::string name(decision.name);
    SourceObject object = source_object(decision);
    Download d{name,  std::move(object.uri), target_of(name), "", object.is_dir,
               false, object.timestamp,      object.size};
    d.rel = named_one_ ? rel_of(destination_) : name;
    if (d.is_dir && dest_) return d;
    const std::string* failure = parent_failure(d);
    if (!failure) return d;
    log::error(sformat("Download of '%s' failed (Reason: %s)", name.c_str(), failure->c_str()));
    if (s3_.config.stop_on_error) {
        log::error("Exiting now because of --stop-on-error");
        throw std::system_error(EACCES, std::generic_category(), parent_of(d.target));
    }
    d.failed_dir = true;
    return d;
}

// Repeated content: copied from the local file that holds it.
CopiesDone DownloadDirection::copy(size_t count, const CopySource& next) {
    CopiesDone done;
    for (size_t r = 0; r < count; ++r) {
        const SyncDecision& c = next(r);
        const Download d = make_download(c);
        // A name already below the destination: transferred this run, or there before.
        const std::string from = c.from_source || streamed_
                                     ? target_of(c.from)
                                     : local_.list.at(std::string(c.from)).full_name.str();
        log::debug(sformat("Copying %s to %s", from.c_str(), d.target.c_str()));
        try {
            if (d.failed_dir) throw std::system_error(EACCES, std::generic_category(), d.target);
            if (!dest_) throw DestinationError(ENOENT, root_);
            copy_local_file(*dest_, rel_of(from), d.rel);
            done.bytes += c.size.value_or(0);
        } catch (const std::system_error& e) {
            log::warning(sformat("Unable to copy or hardlink files %s -> %s (Reason: %s)", from.c_str(),
                                 d.target.c_str(), errno_text(e.code().value()).c_str()));
            done.failed.push_back(r);
        }
    }
    return done;
}

Deleted DownloadDirection::delete_destination(const SyncPlan& plan, int& rc) {
    if (plan.delete_count() == 0) return {0, 0};
    if (!dest_) throw DestinationError(ENOENT, root_);
    // Last name first, so that a directory's contents go before it: ordered through the spill store by
    // the name's bytes inverted, a sentinel after them putting a name after every longer one it begins.
    SpillStore last_first(SpillStore::kWholeRecord, sync_memory_budget(), default_tmpfile_prefix());
    PlanReader deletes(plan, PlanReader::kDeletes);
    std::string record;
    while (const SyncDecision* d = deletes.next()) {
        record.clear();
        for (const char c : d->name) record += static_cast<char>(~static_cast<unsigned char>(c));
        record += '\xff';
        record += d->is_dir ? 'd' : 'f';
        const int64_t size = d->is_dir ? 0 : d->size.value_or(0);
        record.append(reinterpret_cast<const char*>(&size), sizeof size);
        record += local_path(*d);
        last_first.add(record);
    }
    last_first.finish();
    SpillStore::Reader reader = last_first.read();
    return delete_local_entries(
        s3_.config, *dest_, [this](const std::string& path) { return rel_of(path); }, plan.delete_count(),
        [&reader](LocalDeletion& entry) {
            std::string_view r;
            if (!reader.next(r)) return false;
            r.remove_prefix(r.find('\xff') + 1);
            entry.is_dir = r[0] == 'd';
            std::memcpy(&entry.size, r.data() + 1, sizeof entry.size);
            entry.path = std::string(r.substr(1 + sizeof entry.size));
            return true;
        },
        s3_.line_writer, rc);
}

}  // namespace

int sync_to_local(Tevra& s3, const std::vector<std::string>& sources, const std::string& destination) {
    const bool dir_dest = destination.back() == '/';
    if (!dir_dest && ((!sources.front().empty() && sources.front().back() == '/') || sources.size() > 1))
        throw ParameterError(
            "Destination must be a directory and end with '/' when downloading multiple sources.");
    DownloadDirection direction(s3, sources, destination);
    return run_sync(SyncRun::of(s3), direction);
}

}  // namespace tev
