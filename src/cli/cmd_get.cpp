// get: objects to a local file, into a directory, or to standard output.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/gpg.hpp"
#include "cli/handlers.hpp"
#include "client/tevra.hpp"
#include "common/destination_dir.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/interrupt.hpp"
#include "common/job_runner.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "config/run_settings.hpp"
#include "sync/download_name.hpp"
#include "sync/remote_list.hpp"
#include "sync/remote_tree.hpp"
#include "transfer/local_download.hpp"
#include "transfer/outcome.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// One object ready to transfer: its open output (none for a directory placeholder) and what finishing
// it needs.
struct GetItem {
    std::string uri;    // the object's tevra:// text
    std::string local;  // local name, or "-"
    // Below a destination directory: the directory, and the name below it (every local call goes
    // through it, never through a link below the directory). None for a named file or standard output.
    const DestinationDir* dest = nullptr;
    std::string rel;
    RemoteRecord record;
    bool refused = false;  // a name that would leave the destination: reported, never transferred
    std::optional<LocalDownload> write;  // the open local file (none for a directory placeholder)
    int64_t start = 0;
    bool is_dir_obj = false;

    LocalTarget target() const { return {dest, rel, local}; }
};

void close_item(GetItem& item) {
    item.write.reset();
}

// Reports a directory or file that could not be made: the run goes on with EX_PARTIAL, or stops with the
// system error under --stop-on-error.
void creation_failed(const char* what, const std::string& name, int err, const Config& cfg, int& rc,
                     const std::string& reason = "") {
    log::error(sformat("Creation of %s '%s' failed (Reason: %s)", what, name.c_str(),
                       reason.empty() ? errno_text(err).c_str() : reason.c_str()));
    if (cfg.stop_on_error) {
        log::error("Exiting now because of --stop-on-error");
        throw std::system_error(err, std::generic_category(), name);
    }
    rc = EX_PARTIAL;
}

// The directory an object stands for, made when it is missing; none when it exists and --force is not
// given, or after a reported failure (rc then tells which).
std::optional<GetItem> prepare_directory(GetItem item, const Config& cfg, int& rc) {
    if (item.dest) {
        // An entry that is a link (or lies below one) is an error, never a directory made elsewhere.
        try {
            if (item.dest->exists(item.rel)) {
                item.dest->open_dir(item.rel, false);
                if (!cfg.force) return std::nullopt;
                return item;
            }
            log::info("Creating directory: " + item.local);
            item.dest->open_dir(item.rel, true);
        } catch (const DestinationError& e) {
            creation_failed("directory", item.local, e.code().value(), cfg, rc, e.reason());
            return std::nullopt;
        }
        return item;
    }
    struct stat st {};
    if (::stat(item.local.c_str(), &st) == 0) {
        if (!cfg.force) return std::nullopt;
        return item;
    }
    log::info("Creating directory: " + item.local);
    if (!mkdir_with_parents(item.local)) {
        creation_failed("directory", item.local, errno, cfg, rc);
        return std::nullopt;
    }
    return item;
}

// Opens (or creates, with its missing directories) the local file, written in place; false after a
// reported failure.
bool open_local_file(GetItem& item, const Config& cfg, int& rc) {
    try {
        item.write.emplace(LocalDownload::open(item.target(), LocalWrite::kInPlace));
    } catch (const std::system_error& e) {
        const auto* below = dynamic_cast<const DestinationError*>(&e);
        creation_failed("file", item.local, e.code().value(), cfg, rc, below ? below->reason() : "");
        return false;
    }
    return true;
}

ParameterError existing_file_refused(const std::string& local) {
    return ParameterError(
        sformat("File '%s' already exists. Use either of --force / --continue / --skip-existing or give it a "
                "new name.",
                local.c_str()));
}

void log_skipped(const std::string& local) {
    log::info(sformat("Skipping over existing file: '%s'", local.c_str()));
}

// What happens to a local file that was there before: resumed (--continue), truncated (--force),
// skipped (--skip-existing), or refused. None when it is skipped or after a reported failure.
// What the options make of a local file that is already there, from its length and the object's: the
// real run and the dry run decide by this one rule.
enum class Existing { kRefuse, kSkip, kResume, kRestart };
Existing existing_file(const Config& cfg, int64_t local_size, int64_t object_size) {
    if (cfg.get_continue) {
        if (local_size == object_size) return Existing::kSkip;
        return local_size > object_size ? Existing::kRestart : Existing::kResume;
    }
    if (cfg.force) return Existing::kRestart;
    return cfg.skip_existing ? Existing::kSkip : Existing::kRefuse;
}

std::optional<GetItem> settle_existing(GetItem item, const Config& cfg, int& rc) {
    const int64_t size = item.record.size.value_or(0);
    // Without the file's length the resume point is unknown: appending anywhere would corrupt it.
    struct stat now {};
    if (cfg.get_continue && ::fstat(item.write->fd(), &now) != 0) {
        const int err = errno;
        close_item(item);
        creation_failed("file", item.local, err, cfg, rc);
        return std::nullopt;
    }
    item.start = now.st_size;
    const Existing decision = existing_file(cfg, now.st_size, size);
    if (decision == Existing::kRefuse) {
        close_item(item);
        throw existing_file_refused(item.local);
    }
    if (cfg.get_continue && decision == Existing::kRestart)
        log::info(
            sformat("Download forced for '%s' as source is smaller than local file", item.local.c_str()));
    const bool skip = decision == Existing::kSkip, force = decision == Existing::kRestart;
    if (skip) {
        close_item(item);
        log_skipped(item.local);
        return std::nullopt;
    }
    if (force) {
        item.start = 0;
        if (::ftruncate(item.write->fd(), 0) != 0) {
            const int err = errno;
            close_item(item);
            throw std::system_error(err, std::generic_category(), item.local);
        }
    }
    return item;
}

// Opens or creates the local file (or directory) of one object; none when the entry is skipped or
// dropped after a reported failure (rc then tells which).
std::optional<GetItem> prepare(GetItem item, const Config& cfg, int& rc) {
    if (item.local == "-") {
        item.write.emplace(LocalDownload::standard_output());
        return item;
    }
    if (item.is_dir_obj) return prepare_directory(std::move(item), cfg, rc);
    if (!open_local_file(item, cfg, rc)) return std::nullopt;
    if (!item.write->existed()) return item;
    return settle_existing(std::move(item), cfg, rc);
}

// The transfer of one prepared object (worker threads run this too). Handled failures are logged;
// service errors, interrupts and anything unexpected propagate, a file this run created already taken
// away by the local write.
TransferOutcome download_object(Tevra& s3, GetItem& item, const std::string& label) {
    TransferOutcome out;
    if (!item.write) return out;
    // Closed on the worker: at most a bounded number of local files is open at once.
    struct Closer {
        LocalDownload& write;
        ~Closer() { write.close(); }
    } closer{*item.write};
    try {
        out.response = item.write->receive(s3, item.uri, label, item.start, item.record.size);
    } catch (const S3DownloadError& e) {
        log::error(sformat("Download of '%s' failed (Reason: %s)", item.local.c_str(), e.what()));
        out.failure = EX_DATAERR;
    } catch (const S3Error& e) {
        log::error(sformat("Download of '%s' failed (Reason: %s)", item.local.c_str(), e.what()));
        throw;
    }
    return out;
}

// An object stored encrypted is decrypted in place; the size shown is the plaintext's. False when gpg
// failed: the encrypted file stays and an error names it.
bool decrypt_download(const GetItem& item, Response& response) {
    const std::string marker = response.header(kGpgMarkerHeader);
    if (item.local == "-") {
        log::warning(
            "Standard output got the object as stored: encrypted objects are decrypted into files only");
        return true;
    }
    // Below a destination directory gpg (another process) is handed a name that resolves through our
    // descriptor of the file's directory: a directory swapped for a link cannot move the plaintext out.
    std::string name = item.local;
    DestinationDir::Parent parent;
    GpgDecrypted dec;
    try {
        if (item.dest) {
            parent = item.dest->open_parent(item.rel, false);
            name = sformat("/proc/%d/fd/%d/%s", static_cast<int>(::getpid()), parent.dir.get(),
                           parent.name.c_str());
        }
        dec = gpg_decrypt(name, marker);
    } catch (const std::system_error& e) {
        const auto* below = dynamic_cast<const DestinationError*>(&e);
        log::error(sformat("Decryption of '%s' failed (Reason: %s); the file is kept encrypted",
                           item.local.c_str(), below ? below->reason().c_str() : e.what()));
        return false;
    }
    if (dec.code != 0) {
        log::error(sformat("Decryption of '%s' failed (gpg exit code %d); the file is kept encrypted",
                           item.local.c_str(), dec.code));
        return false;
    }
    struct stat st {};
    if (::stat(dec.file.c_str(), &st) == 0) response.size = static_cast<int64_t>(st.st_size);
    return true;
}

// Sets both times of the finished entry (the listing's when the answer has none) by its name, never
// through a link below a destination directory (decryption may have replaced the file); false after a
// warning.
bool set_entry_times(const GetItem& item, const Response* response) {
    try {
        // Attributes kept in the store are sync's: get restores times only.
        restore_local_entry({.attrs_from_store = false}, item.target(), -1, response, item.record.timestamp);
    } catch (const std::system_error& e) {
        const auto* below = dynamic_cast<const DestinationError*>(&e);
        log::warning(sformat("Attrs not writable: '%s' (%s)", item.local.c_str(),
                             below ? below->reason().c_str() : errno_text(e.code().value()).c_str()));
        return false;
    }
    return true;
}

// Decryption, times, the result line and the optional delete after the transfer (main thread only).
// False when the object could not be decrypted or its times not set.
bool finish(Tevra& s3, const GetItem& item, std::optional<Response> response) {
    const Config& cfg = s3.config;
    bool decrypted = true;
    if (response && response->headers.count(kGpgMarkerHeader)) decrypted = decrypt_download(item, *response);
    const Response* answer = response ? &*response : nullptr;
    const bool times_set = item.local == "-" || set_entry_times(item, answer);
    if (response && !s3.run.progress_meter && item.local != "-" && !item.is_dir_obj)
        print_result(transfer_result("download", item.uri, item.local, *response));
    // An object the user cannot read back locally is not deleted from the store.
    if (decrypted && times_set && may_delete_after_fetch(cfg, item.uri, answer))
        delete_after_fetch(s3, item.uri, sformat("File '%s' removed after fetch", item.uri.c_str()));
    return decrypted && times_set;
}

// Item k of a download (k increasing), made when its turn comes.
using GetSource = std::function<GetItem(size_t k)>;

// Entries are prepared just before they run or are queued, so on workers at most a bounded number of local
// files is open at once. Objects to standard output go one after another, so their bytes never interleave.
int get_items(Tevra& s3, size_t count, const GetSource& source, bool to_stdout, int rc) {
    const Config& cfg = s3.config;
    const JobRunSettings settings =
        job_run_settings(cfg, static_cast<int>(count), {.one_at_a_time = to_stdout, .few_ahead = true});
    int number = 0;
    auto make = [&](size_t k) {
        GetItem next = source(k);
        if (next.refused) return Job{};
        auto prepared = prepare(std::move(next), cfg, rc);
        if (!prepared) return Job{};
        auto item = std::make_shared<GetItem>(std::move(*prepared));
        auto out = std::make_shared<TransferOutcome>();
        return Job{[&s3, item, out](const std::string& label) { *out = download_object(s3, *item, label); },
                   [&s3, item, out](const JobNumber&) -> int {
                       // A failed or unfinished download ends a stopped run as put and sync end.
                       const bool done = out->failure == EX_OK && (!(out->response || item->is_dir_obj) ||
                                                                   finish(s3, *item, out->response));
                       if (done) return EX_OK;
                       if (item->local != "-")
                           print_result(failed_result("download", item->uri, item->local));
                       return EX_DATAERR;
                   }};
    };
    const JobRunResult result = run_jobs(settings, count, make, number);
    return result.rc != EX_OK ? result.rc : rc;
}

// Where the objects go: standard output, one named file, or below a directory.
struct GetTarget {
    std::string destination;
    bool to_stdout = false;
    bool is_dir = false;
    std::optional<DestinationDir> dest;

    // Checks the destination for count objects; a directory's name gets its "/".
    GetTarget(std::string where, size_t count) : destination(std::move(where)) {
        to_stdout = destination == "-";
        is_dir = !to_stdout && is_directory(destination);
        if (!to_stdout && !is_dir && count > 1)
            throw ParameterError(
                "Destination must be a directory or stdout when downloading multiple sources.");
        if (is_dir && destination.back() != '/') destination += '/';
        if (is_dir) dest.emplace(destination);
    }

    // The item of one object listed under name; refused (and not placed) when the name would leave the
    // destination directory.
    GetItem item(const std::string& name, std::string uri, const RemoteRecord& rec) const {
        GetItem item;
        item.uri = std::move(uri);
        item.record = rec;
        item.is_dir_obj = rec.is_dir;
        if (to_stdout) {
            item.local = "-";
        } else if (!is_dir) {
            item.local = destination;
        } else if (refuse_download_name(name)) {
            item.refused = true;  // keeps its place in the numbering
        } else {
            item.local = destination + name;
            item.dest = &*dest;
            item.rel = name;
        }
        return item;
    }

    // Logs the refusal of a name that would leave the destination directory; true when it is refused.
    // Under --stop-on-error that ends the run before any transfer (ParameterError is not it: EX_PARTIAL).
    bool refused(const std::string& name) const {
        if (!is_dir) return false;
        const auto refusal = refuse_download_name(name);
        if (!refusal) return false;
        log::error(*refusal);
        return true;
    }
};

// The dry run's line of one item, deciding about a file already there as the real run does (without
// opening it): refused, skipped, or downloaded.
void print_download(const GetItem& item, const Config& cfg) {
    if (item.refused) return;
    struct stat st {};
    const bool exists = item.local != "-" && !item.is_dir_obj && ::lstat(item.local.c_str(), &st) == 0 &&
                        !S_ISDIR(st.st_mode);
    if (exists) {
        const Existing decision = existing_file(cfg, st.st_size, item.record.size.value_or(0));
        if (decision == Existing::kRefuse) throw existing_file_refused(item.local);
        if (decision == Existing::kSkip) {
            log_skipped(item.local);
            return;
        }
    }
    print_result(action_result("download", item.uri, item.local));
}

// get -r of one prefix as a stream: the listing is counted and kept compactly (on disk beyond a budget),
// then read back for the downloads in the same order, so memory does not grow with the bucket.
int get_tree(Tevra& s3, const RemoteTreeList& tree, const std::string& destination) {
    const Config& cfg = s3.config;
    const uint64_t count = tree.objects();
    log::info(sformat("Summary: %d remote files to download", static_cast<int>(count)));
    int rc = EX_OK;
    std::optional<GetTarget> target;
    RemoteTreeEntry e;
    if (count > 0) {
        target.emplace(destination, count);
        for (auto names = tree.read(); names.next(e);) {
            if (e.excluded || !target->refused(std::string(e.name))) continue;
            if (cfg.stop_on_error) {
                log::error("Exiting now because of --stop-on-error");
                return EX_PARTIAL;
            }
            rc = EX_PARTIAL;
        }
    }
    auto item_of = [&](const RemoteTreeEntry& entry) {
        RemoteRecord rec;
        rec.size = entry.size;
        rec.timestamp = entry.timestamp;
        rec.is_dir = !entry.name.empty() && entry.name.back() == '/';
        return target->item(std::string(entry.name), std::string(entry.uri), rec);
    };
    if (cfg.dry_run) {
        for (auto names = tree.read(); names.next(e);)
            if (e.excluded) print_result(excluded_result(std::string(e.name)));
        if (count > 0)
            for (auto files = tree.read(); files.next(e);)
                if (!e.excluded) print_download(item_of(e), cfg);
        log::warning("Exiting now because of --dry-run");
        return rc;  // a refused name fails the dry run as it fails the real one
    }
    if (count == 0) return rc;
    auto files = tree.read();
    return get_items(
        s3, count,
        [&](size_t) {
            while (files.next(e) && e.excluded) {
            }
            return item_of(e);
        },
        target->to_stdout, rc);
}

}  // namespace

int cmd_object_get(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, false));
    if (args.empty()) throw ParameterError("Nothing to download. Expecting Tevra URI.");
    std::string destination = ".";
    if (S3Uri::parse(args.back())->type() == S3UriFile::kType) {
        destination = args.back();
        args.pop_back();
    }
    if (args.empty()) throw ParameterError("Nothing to download. Expecting Tevra URI.");

    // One prefix is listed as a stream; the whole list serves the rest, and a listing out of order.
    std::optional<RemoteTreeList> tree;
    RemoteListing listing;
    try {
        if (args.size() == 1 && cfg.recursive) stream_remote_tree(s3, args[0], tree);
        if (!tree) listing = fetch_remote_list(s3, args, true, std::nullopt, configured_remote_filter());
    } catch (const S3Error& e) {
        if (e.code == "NoSuchKey")
            throw ParameterError(sformat("Source object '%s' does not exist.", e.resource.c_str()));
        throw;
    }
    if (tree) return get_tree(s3, *tree, destination);
    RemoteList& list = listing.list;
    log::info(sformat("Summary: %d remote files to download", static_cast<int>(list.size())));

    int rc = EX_OK;
    std::vector<GetItem> items;
    std::optional<GetTarget> target;
    if (!list.empty()) {
        target.emplace(destination, list.size());
        for (const auto& key : list.entries.keys()) {
            const RemoteRecord& rec = list.entries.at(key);
            // A key must never lead the download out of the destination directory.
            if (target->refused(key)) {
                if (cfg.stop_on_error) {
                    log::error("Exiting now because of --stop-on-error");
                    return EX_PARTIAL;
                }
                rc = EX_PARTIAL;
            }
            items.push_back(target->item(key, rec.object_uri_str(), rec));
        }
    }

    if (cfg.dry_run) {
        for (const auto& key : listing.excluded.entries.keys()) print_result(excluded_result(key));
        for (const auto& item : items) print_download(item, cfg);
        log::warning("Exiting now because of --dry-run");
        return rc;
    }
    return get_items(
        s3, items.size(), [&](size_t k) { return std::move(items[k]); }, target && target->to_stdout, rc);
}

}  // namespace tev
