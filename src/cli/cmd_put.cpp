// put: local files, trees and standard input to the store.

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/crash_report.hpp"
#include "cli/gpg.hpp"
#include "cli/handlers.hpp"
#include "client/tevra.hpp"
#include "common/attrs.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/job_runner.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "config/run_settings.hpp"
#include "sync/local_entry.hpp"
#include "sync/local_list.hpp"
#include "sync/local_tree.hpp"
#include "transfer/outcome.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"
#include "transfer/upload_headers.hpp"

namespace tev {

namespace {

struct PutItem {
    std::string key;
    std::string full_name;  // the local name, or "-"
    std::string remote;     // destination URI text
    SortedDict<std::string> headers{true};
    TempFile encrypted;                // with -e: the encrypted copy that is uploaded instead
    std::optional<ListedFile> listed;  // the file the listing saw, the only one that may be sent
};

std::string shown_name(const std::string& full_name) {
    return full_name == "-" ? "<stdin>" : full_name;
}

// Item k of an upload, with its headers, made just before the upload (main thread only, k increasing).
using PutSource = std::function<std::shared_ptr<PutItem>(size_t k)>;

// With -e, the encrypted copy, made just before the upload (main thread only). A file gpg could not
// encrypt is not uploaded: EX_DATAERR, reported here.
int prepare_upload(const Config& cfg, PutItem& item) {
    if (!cfg.encrypt) return EX_OK;
    GpgEncrypted enc = gpg_encrypt(item.full_name);
    if (enc.code != 0) {
        log::error(sformat("Encryption of '%s' failed (gpg exit code %d); it was not uploaded",
                           item.full_name.c_str(), enc.code));
        return EX_DATAERR;
    }
    item.headers[kGpgMarkerHeader] = enc.marker;
    item.encrypted = std::move(enc.file);
    return EX_OK;
}

// The upload is over (or never happened): drop what it needed.
void finish_upload(PutItem& item) {
    item.headers = SortedDict<std::string>(true);
    if (item.encrypted.empty()) return;
    log::debug(sformat("Removing temporary encrypted file: %s", item.encrypted.name().c_str()));
    item.encrypted.remove();
}

// What happened to one upload: a response, nothing (skipped by --continue-put), or a handled failure
// (EX_DATAERR: retries ran out; EX_OSFILE: an unusable file).
TransferOutcome upload_object(Tevra& s3, const PutItem& item, const std::string& label) {
    TransferOutcome out;
    out.response =
        upload_reporting_failures(s3, item.full_name, item.remote, item.headers, label, out.failure,
                                  item.encrypted.empty() ? "" : item.encrypted.name(), item.listed);
    return out;
}

PublicUrlSettings public_url_settings(const Config& cfg) {
    return {cfg.host_base, cfg.host_bucket, cfg.public_url_use_https};
}

void report(const Tevra& s3, const PutItem& item, const TransferOutcome& out, const std::string& suffix) {
    const Config& cfg = s3.config;
    if (out.response && !s3.run.progress_meter)
        print_result(transfer_result("upload", shown_name(item.full_name), item.remote, *out.response),
                     suffix);
    // Not a result line: --json scripts build the address themselves.
    if (cfg.acl_public.is_true() && !json_lines())
        output("Public URL of the object is: " +
               S3Uri::parse(item.remote)->public_url(public_url_settings(cfg)));
}

// Items (their headers with the MD5 they need) are made just before each upload and dropped after it, so
// a tree of millions of files never holds them all at once. On worker threads the result lines come in
// completion order, numbered by completion.
int put_items(Tevra& s3, size_t count, const PutSource& source) {
    const Config& cfg = s3.config;
    const JobRunSettings settings = job_run_settings(cfg, static_cast<int>(count));
    const bool on_workers = settings.workers > 1;
    int number = 0;
    auto make = [&](size_t k) {
        std::shared_ptr<PutItem> item = source(k);
        if (const int failure = prepare_upload(cfg, *item); failure != EX_OK) {
            finish_upload(*item);
            return Job{{}, [failure](const JobNumber&) -> int { return failure; }};
        }
        log::debug(sformat("the obj key:%s", item->remote.c_str()));
        auto out = std::make_shared<TransferOutcome>();
        return Job{[&s3, item, out](const std::string& label) { *out = upload_object(s3, *item, label); },
                   [&s3, item, out, on_workers](const JobNumber& number) -> int {
                       finish_upload(*item);
                       if (out->failure != EX_OK) {
                           print_result(failed_result("upload", shown_name(item->full_name), item->remote));
                           return out->failure;
                       }
                       report(s3, *item, *out, on_workers ? std::to_string(number.n) : number.label());
                       return EX_OK;
                   }};
    };
    return run_jobs(settings, count, make, number).rc;
}

bool ends_in_slash(const std::string& uri) {
    return !uri.empty() && uri.back() == '/';
}

// The dry run's lines of a listed tree: the excluded names, then the uploads.
void print_dry_run(const LocalTreeList& tree, const std::string& base) {
    LocalTreeEntry e;
    for (auto names = tree.read(); names.next(e);)
        if (e.excluded) print_result(excluded_result(std::string(e.name)));
    const bool dir_dest = ends_in_slash(base);
    for (auto files = tree.read(); files.next(e);)
        if (!e.excluded)
            print_result(action_result("upload", std::string(e.full_name),
                                       dir_dest ? base + std::string(e.name) : base));
}

// put -r of one directory as a stream: a first walk counts the files and keeps a compact record of each
// (on disk beyond a budget); the uploads read them back in the same order, so memory does not grow with
// the tree.
int put_tree(Tevra& s3, const LocalTreeRoot& root, const LocalListSettings& settings,
             const std::string& base) {
    const Config& cfg = s3.config;
    LocalHashes hashes(settings);
    log::info("Compiling list of local files...");
    auto tree = std::make_unique<LocalTreeList>(root.path, root.base, settings, &hashes);
    const uint64_t count = tree->files();
    log::info(sformat("Summary: %d local files to upload", static_cast<int>(count)));
    const bool dir_dest = ends_in_slash(base);
    const bool unread = !tree->unread().empty();
    auto with_unread = [unread](int rc) { return rc == EX_OK && unread ? EX_PARTIAL : rc; };
    if (count == 0 || (!dir_dest && count > 1) || cfg.dry_run) {
        hashes.save();
        if (count == 0) throw ParameterError("Nothing to upload.");
        if (!dir_dest && count > 1)
            throw ParameterError(
                "Destination Tevra URI must end with '/' (ie must refer to a directory on the remote side).");
        print_dry_run(*tree, base);
        log::warning("Exiting now because of --dry-run");
        return with_unread(EX_OK);
    }
    // Each file's status and MD5 are read just before its upload.
    const local_entry::Names names{settings.encoding};
    auto upload_all = [&] {
        auto files = tree->read();
        return put_items(s3, count, [&](size_t) {
            LocalTreeEntry e;
            while (files.next(e) && e.excluded) {
            }
            auto item = std::make_shared<PutItem>();
            item->key = e.name;
            item->full_name = e.full_name;
            item->remote = dir_dest ? base + item->key : base;
            item->listed = ListedFile{e.stamp.dev, e.stamp.inode, e.stamp.size, settings.follow_symlinks};
            FileRecord rec;
            struct stat st {};
            std::optional<std::string> md5;
            if (local_entry::stat_record(item->full_name, names, rec, st) && S_ISREG(st.st_mode))
                md5 = hashes.md5(item->key, item->full_name, {*rec.dev, *rec.inode, *rec.mtime, *rec.size});
            item->headers = headers_for(cfg, rec, item->key, md5);
            return item;
        });
    };
    int rc = EX_OK;
    try {
        rc = upload_all();
    } catch (...) {
        hashes.save();
        throw;
    }
    tree.reset();  // the cache's save needs its room at the peak
    hashes.save();
    return with_unread(rc);
}

}  // namespace

int cmd_object_put(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, true));
    s3.invoked_as = invocation_name();
    s3.line_writer = [](const std::string& line) { output(line); };
    if (args.empty())
        throw ParameterError(
            "Nothing to upload. Expecting a local file or directory and a Tevra URI destination.");
    const auto dest = S3Uri::parse(args.back());
    if (dest->type() != S3UriS3::kType)
        throw ParameterError("Destination must be S3Uri. Got: " + dest->uri());
    const std::string base = dest->uri();
    args.pop_back();
    if (args.empty()) throw ParameterError("Nothing to upload. Expecting a local file or directory.");

    // One directory goes as a stream; the list (which keeps every record) serves the rest.
    const LocalListSettings settings = LocalListSettings::from_config(cfg);
    if (!cfg.keep_dirs)
        if (const auto root = streamable_tree(args, settings)) return put_tree(s3, *root, settings, base);

    LocalList local =
        fetch_local_list(args, cfg, {.is_src = true, .recursive = std::nullopt, .with_dirs = cfg.keep_dirs});
    FileDict& list = local.list;
    log::info(sformat("Summary: %d local files to upload", static_cast<int>(list.size())));
    const bool missing = !local.missing.empty();
    if (missing && cfg.stop_on_error) {
        log::error("Exiting now because of --stop-on-error");
        return EX_DATAERR;
    }
    if (list.empty()) {
        if (missing) return EX_PARTIAL;
        throw ParameterError("Nothing to upload.");
    }

    const auto keys = list.keys();
    bool has_stdin = false;
    for (const auto& key : keys) has_stdin = has_stdin || list.at(key).full_name == "-";
    if (has_stdin && keys.size() > 1)
        throw ParameterError("Cannot specify multiple local files if uploading from '-' (ie stdin)");
    const bool dir_dest = ends_in_slash(base);
    if (has_stdin && dir_dest)
        throw ParameterError("Destination Tevra URI must not end with '/' when uploading from stdin.");
    if (!dir_dest && keys.size() > 1)
        throw ParameterError(
            "Destination Tevra URI must end with '/' (ie must refer to a directory on the remote side).");

    auto item_of = [&](const std::string& key) {
        auto item = std::make_shared<PutItem>();
        item->key = key;
        item->full_name = list.at(key).full_name;
        item->remote = dir_dest ? base + key : base;
        item->listed = listed_file(cfg, list.at(key));
        return item;
    };

    // A source or directory that could not be read (already reported) fails the run, whatever else was
    // uploaded.
    auto with_unread = [&](int rc) {
        return rc == EX_OK && (missing || !local.unread.empty()) ? EX_PARTIAL : rc;
    };
    if (cfg.dry_run) {
        for (const auto& key : local.exclude_list.keys()) print_result(excluded_result(key));
        for (const auto& key : keys) {
            const auto item = item_of(key);
            print_result(action_result("upload", shown_name(item->full_name), item->remote));
        }
        log::warning("Exiting now because of --dry-run");
        return with_unread(EX_OK);
    }
    // gpg reads the passphrase on its standard input, so it cannot read the data from there too.
    if (cfg.encrypt && has_stdin)
        throw ParameterError("Cannot encrypt standard input ('-'): save it to a file first");
    return with_unread(put_items(s3, keys.size(), [&](size_t k) {
        auto item = item_of(keys[k]);
        item->headers = headers_for(cfg, list, item->key);
        return item;
    }));
}

}  // namespace tev
