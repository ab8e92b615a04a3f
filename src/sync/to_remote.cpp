// sync from local files to the store, to one destination or to several at once (one child process each).

#include <sys/stat.h>

#include <memory>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/format_size.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "sync/directions.hpp"
#include "sync/engine.hpp"
#include "sync/invalidate.hpp"
#include "sync/local_list.hpp"
#include "sync/local_tree.hpp"
#include "sync/remote_list.hpp"
#include "sync/store_destination.hpp"
#include "sync/stream_sides.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"
#include "transfer/upload_headers.hpp"

namespace tev {

namespace {

std::string last_component(std::string path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string slash_join(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// The uploads of one list; headers (and the MD5 they carry) are made just before each upload.
struct Upload {
    std::string key;
    std::string full_name;
    std::string remote_uri;
};

// A source entry as its upload needs it: the record and its MD5 (read now when the comparison did not
// need it, for the attribute header).
struct UploadSource {
    FileRecord rec;
    std::string path;
    std::optional<std::string> md5;
};

TransferJob upload_job(Tevra& s3, const UploadSource& source, const Upload& u, UploadedKeys& uploaded) {
    auto headers =
        std::make_shared<SortedDict<std::string>>(headers_for(s3.config, source.rec, u.key, source.md5));
    const std::optional<ListedFile> listed = listed_file(s3.config, source.rec);
    return [&s3, &uploaded, u, headers, listed](const std::string& label) {
        TransferOutcome out;
        const auto response = upload_reporting_failures(s3, u.full_name, u.remote_uri, *headers, label,
                                                        out.failure, "", listed);
        if (out.failure != EX_OK) {
            out.line = failed_result("upload", u.full_name, u.remote_uri);
            return out;
        }
        out.done = true;
        uploaded.add(u.remote_uri);
        if (response) {
            out.bytes = response->size.value_or(0);
            if (!s3.run.progress_meter)
                out.line = transfer_result("upload", u.full_name, u.remote_uri, *response);
        }
        return out;
    };
}

// One destination: the local sources against the objects below dest_base.
class UploadDirection final : public StoreDestination {
  public:
    UploadDirection(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base,
                    UploadedKeys& written)
        : StoreDestination(s3, &written),
          sources_(sources),
          dest_base_(dest_base),
          dir_dest_(!dest_base.empty() && dest_base.back() == '/') {}

    SyncLists list() override;
    std::optional<SyncPlan> stream_plan(const CompareSettings& settings) override;
    void check(const SyncPlan& plan) override;
    ResultLine planned_transfer(const SyncDecision& d) override {
        const Upload u = upload_of(d);
        return action_result("upload", u.full_name, u.remote_uri);
    }
    bool dry_run_lists_copies() const override { return true; }
    TransferJob transfer(const SyncDecision& d) override {
        return upload_job(s3_, source_of(d), upload_of(d), *written_);
    }
    void report(const SyncCounts& counts, StatsInfo& stats) override {
        stats.files_transferred = counts.first_pass_files + static_cast<int64_t>(counts.retried);
        sync_done(s3_,
                  {"sync", *stats.files_transferred, counts.totals.bytes, counts.elapsed,
                   done_bytes_line("Uploaded", counts.totals.bytes, counts.elapsed)},
                  stats, counts.totals.bytes > 0 || counts.copied_bytes > 0);
    }

  protected:
    std::string target_of(std::string_view name) const override {
        return dir_dest_ ? dest_base_ + std::string(name) : dest_base_;
    }
    // Carrying the local file's attributes and content type.
    SortedDict<std::string> copy_headers(const SyncDecision& d) override {
        const UploadSource source = source_of(d);
        SortedDict<std::string> headers =
            headers_for(s3_.config, source.rec, std::string(d.name), source.md5);
        headers["content-type"] = s3_.content_type(source.path, false);
        return headers;
    }

  private:
    Upload upload_of(const SyncDecision& d) const {
        const std::string key(d.name);
        const std::string full_name =
            streamed_ ? std::string(LocalWalkStream::path_of(d.extra)) : local_.list.at(key).full_name.str();
        return Upload{key, full_name, target_of(key)};
    }
    UploadSource source_of(const SyncDecision& d);
    // The listing bases below dest_base and the names of the sources there.
    std::vector<std::string> bases(SubtreeRoots& roots) const;

    const std::vector<std::string>& sources_;
    std::string dest_base_;
    bool dir_dest_;
    LocalList local_;  // the whole-list path's source listing
    // The streamed path: the reader of the MD5s the comparison did not need, when MD5s are checked.
    bool streamed_ = false;
    std::function<std::optional<std::string>(const std::string& full_name)> read_md5_;
};

UploadSource UploadDirection::source_of(const SyncDecision& d) {
    UploadSource source;
    const std::string key(d.name);
    source.rec = streamed_ ? LocalWalkStream::file_record(d.extra, d.md5, d.is_dir) : local_.list.at(key);
    source.path = streamed_ ? std::string(LocalWalkStream::path_of(d.extra)) : source.rec.full_name.str();
    if (d.md5) source.md5 = std::string(*d.md5);
    try {
        if (!streamed_)
            source.md5 = local_.list.get_md5(key);
        else if (!source.md5 && read_md5_ && !d.is_dir)
            source.md5 = read_md5_(source.path);
    } catch (const std::system_error&) {
        // An unreadable file is reported by the upload itself.
    }
    return source;
}

std::vector<std::string> UploadDirection::bases(SubtreeRoots& roots) const {
    std::vector<std::string> out;
    roots.any = true;
    if (local_.single_file) {
        // One file owns one key, the object it goes to; never the keys that merely begin like it.
        if (!local_.list.empty()) {
            const std::string target = dir_dest_ ? dest_base_ + local_.list.keys().front() : dest_base_;
            out.push_back(target);
            roots.files.push_back(last_component(target));
        }
        return out;
    }
    for (const auto& src : sources_) {
        std::string comp = last_component(src);
        if (!src.empty() && src.back() != '/' && comp != ".") {
            out.push_back(slash_join(dest_base_, comp));
            (is_directory(S3Uri::parse(src)->as<S3UriFile>().path()) ? roots.roots : roots.files)
                .push_back(comp);
        } else {
            out.push_back(dest_base_);
            roots.any = false;  // the destination itself is the source's place
        }
    }
    return out;
}

SyncLists UploadDirection::list() {
    local_ = fetch_local_list(sources_, s3_.config,
                              {.is_src = true, .recursive = true, .with_dirs = s3_.config.keep_dirs});
    FileDict& llist = local_.list;
    SubtreeRoots roots;
    const std::vector<std::string> listed = bases(roots);
    dest_ = fetch_remote_list(s3_, listed, true, true, configured_remote_filter());
    confine_remote(roots, dest_.list);
    confine_remote(roots, dest_.excluded);
    RemoteList& rlist = dest_.list;
    log::info(sformat("Found %d local files, %d remote files", static_cast<int>(llist.size()),
                      static_cast<int>(rlist.size())));

    // A single file is compared with the one object it is synced to, whatever its name.
    if (local_.single_file && llist.size() == 1 && rlist.size() == 1) {
        const std::string rname = rlist.entries.keys().front();
        const std::string lname = llist.keys().front();
        RemoteRecord rec = rlist.entries.at(rname);
        if (rname != lname && rec.object_uri_str() == dest_base_) {
            rlist.entries.erase(rname);
            rlist.entries.set(lname, std::move(rec));
        }
    }
    return SyncLists{.src = compare_side(llist, LocalListSettings::from_config(s3_.config)),
                     .dst = compare_side(rlist),
                     .src_side = SyncSide::local,
                     .dst_side = SyncSide::remote,
                     .excluded_src = local_.exclude_list.insertion_order(),
                     .excluded_dst = dest_.excluded.entries.insertion_order(),
                     .source_count = static_cast<int64_t>(llist.size()),
                     .source_size = local_.total_size,
                     .unread = local_.unread};
}

// Local directories (one, several, or one with a --files-from list) to a directory of the store: both
// sides are compared as streams. A single file or standard input is listed whole.
std::optional<SyncPlan> UploadDirection::stream_plan(const CompareSettings& settings) {
    const Config& cfg = s3_.config;
    LocalListSettings local_settings = LocalListSettings::from_config(cfg);
    local_settings.recursive = true;  // a sync lists its sources whole
    if (!dir_dest_) return std::nullopt;
    std::unique_ptr<LocalRecordSource> source = local_sync_sources(sources_, local_settings, cfg.keep_dirs);
    if (!source) return std::nullopt;
    LocalWalkStream src(std::move(source), local_settings);
    SubtreeRoots roots;
    const std::vector<std::string> listed = bases(roots);
    // Several sources: one listing of the destination directory, confined to the names they own.
    const std::string& listing = listed.size() == 1 ? listed.front() : dest_base_;
    dest_stream_ = std::make_unique<RemoteListStream>(s3_, S3Uri::parse(listing)->as<S3UriS3>(), roots);
    RemoteListStream& dst = *dest_stream_;
    SyncLists lists;
    lists.src_side = SyncSide::local;
    lists.dst_side = SyncSide::remote;
    src.on_excluded([&lists](const std::string& name) { lists.excluded_src.push_back(name); });
    dst.on_excluded([&lists](const std::string& name) { lists.excluded_dst.push_back(name); });
    StreamCompareResult result = compare_sync_streams(src, dst, lists, settings);
    src.save_cache();
    log::info(sformat("Found %lld local files, %lld remote files", static_cast<long long>(src.count()),
                      static_cast<long long>(dst.owned())));
    lists.source_count = src.count();
    lists.source_size = src.total_size();
    lists.unread = src.unread();

    streamed_ = true;
    if (local_settings.md5_check)
        read_md5_ = [names = local_entry::Names{local_settings.encoding}](const std::string& full_name) {
            return local_file_md5(names.to_fs(full_name));
        };
    return plan_of(std::move(result), std::move(lists));
}

void UploadDirection::check(const SyncPlan& plan) {
    log::info(sformat("Summary: %d local files to upload, %d files to remote copy, %d remote files to delete",
                      static_cast<int>(plan.transfers), static_cast<int>(plan.copies),
                      static_cast<int>(plan.delete_count())));
    if ((plan.transfers > 0 || plan.copies > 0) && !dir_dest_ && !local_.single_file)
        throw ParameterError(
            "Destination Tevra URI must end with '/' (ie must refer to a directory on the remote side).");
}

}  // namespace

// One destination: list both sides, compare, delete, upload, copy, report. The objects written go to
// `written`, also when --stop-on-error ends the run early.
int sync_to_store(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base,
                  UploadedKeys& written) {
    UploadDirection direction(s3, sources, dest_base, written);
    return run_sync(SyncRun::of(s3), direction);
}

void check_store_destination(const std::string& dest) {
    const auto uri = S3Uri::parse(dest);
    if (uri->type() != S3UriS3::kType) throw ParameterError("Destination must be S3Uri. Got: " + uri->uri());
}

}  // namespace tev
