// put: local files, trees and standard input to the store.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/crash_report.hpp"
#include "cli/gpg.hpp"
#include "cli/handlers.hpp"
#include "cli/output.hpp"
#include "cli/transfer_lines.hpp"
#include "cli/upload_headers.hpp"
#include "client/tevra.hpp"
#include "common/attrs.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/job_runner.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/local_list.hpp"

namespace tev {

namespace {

struct PutItem {
    std::string key;
    std::string full_name;  // the local name, or "-"
    std::string remote;     // destination URI text
    SortedDict<std::string> headers{true};
    TempFile encrypted;  // with -e: the encrypted copy that is uploaded instead
};

// What happened to one upload: a response, nothing (skipped by --continue-put), or a handled failure.
struct PutOutcome {
    std::optional<Response> response;
    int failure = EX_OK;  // EX_DATAERR (retries ran out, encryption failed) or EX_OSFILE (unusable file)
};

std::string shown_name(const std::string& full_name) {
    return full_name == "-" ? "<stdin>" : full_name;
}

// Headers and, with -e, the encrypted copy, made just before the upload (main thread only). A file
// gpg could not encrypt is not uploaded: EX_DATAERR, reported here.
int prepare_upload(const Config& cfg, PutItem& item, FileDict& list) {
    item.headers = headers_for(cfg, list, item.key);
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

PutOutcome upload_object(Tevra& s3, const PutItem& item, const std::string& label) {
    PutOutcome out;
    out.response =
        upload_reporting_failures(s3, item.full_name, item.remote, item.headers, label, out.failure,
                                  item.encrypted.empty() ? "" : item.encrypted.name());
    return out;
}

PublicUrlSettings public_url_settings(const Config& cfg) {
    return {cfg.host_base, cfg.host_bucket, cfg.public_url_use_https};
}

void report(const Tevra& s3, const PutItem& item, const PutOutcome& out, const std::string& suffix) {
    const Config& cfg = s3.config;
    if (out.response && !s3.run.progress_meter)
        output(transfer_line("upload", shown_name(item.full_name), item.remote, *out.response, suffix));
    if (cfg.acl_public.is_true())
        output("Public URL of the object is: " +
               S3Uri::parse(item.remote)->public_url(public_url_settings(cfg)));
}

// Headers (with the MD5 they need) are made just before each upload and dropped after it, so a tree of
// millions of files never holds them all at once. On worker threads the result lines come in completion
// order, numbered by completion.
int put_items(Tevra& s3, std::vector<PutItem>& items, FileDict& list) {
    const Config& cfg = s3.config;
    const bool on_workers = cfg.concurrent_threads > 1;
    const JobRunSettings settings{
        .workers = static_cast<size_t>(std::max<int64_t>(cfg.concurrent_threads, 1)),
        .stop_on_error = cfg.stop_on_error,
        .total = static_cast<int>(items.size())};
    int number = 0;
    auto make = [&](size_t k) {
        PutItem& item = items[k];
        if (const int failure = prepare_upload(cfg, item, list); failure != EX_OK) {
            finish_upload(item);
            return Job{{}, [failure](const JobNumber&) -> int { return failure; }};
        }
        log::debug(sformat("the obj key:%s", item.remote.c_str()));
        auto out = std::make_shared<PutOutcome>();
        return Job{[&s3, &item, out](const std::string& label) { *out = upload_object(s3, item, label); },
                   [&s3, &item, out, on_workers](const JobNumber& number) -> int {
                       finish_upload(item);
                       if (out->failure != EX_OK) return out->failure;
                       report(s3, item, *out, on_workers ? std::to_string(number.n) : number.label());
                       return EX_OK;
                   }};
    };
    return run_jobs(settings, items.size(), make, number).rc;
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

    LocalList local =
        fetch_local_list(args, {.is_src = true, .recursive = std::nullopt, .with_dirs = cfg.keep_dirs});
    FileDict& list = local.list;
    log::info(sformat("Summary: %d local files to upload", static_cast<int>(list.size())));
    if (list.empty()) throw ParameterError("Nothing to upload.");

    const auto keys = list.keys();
    bool has_stdin = false;
    for (const auto& key : keys) has_stdin = has_stdin || list.at(key).full_name == "-";
    if (has_stdin && keys.size() > 1)
        throw ParameterError("Cannot specify multiple local files if uploading from '-' (ie stdin)");
    const bool dir_dest = !base.empty() && base.back() == '/';
    if (has_stdin && dir_dest)
        throw ParameterError("Destination Tevra URI must not end with '/' when uploading from stdin.");
    if (!dir_dest && keys.size() > 1)
        throw ParameterError(
            "Destination Tevra URI must end with '/' (ie must refer to a directory on the remote side).");

    std::vector<PutItem> items;
    for (const auto& key : keys) {
        PutItem item;
        item.key = key;
        item.full_name = list.at(key).full_name;
        item.remote = dir_dest ? base + key : base;
        items.push_back(std::move(item));
    }

    // A directory that could not be read (already reported) fails the run, whatever else was uploaded.
    auto with_unread = [&local](int rc) { return rc == EX_OK && !local.unread.empty() ? EX_PARTIAL : rc; };
    if (cfg.dry_run) {
        for (const auto& key : local.exclude_list.keys()) output("exclude: " + key);
        for (const auto& item : items)
            output(sformat("upload: '%s' -> '%s'", shown_name(item.full_name).c_str(), item.remote.c_str()));
        log::warning("Exiting now because of --dry-run");
        return with_unread(EX_OK);
    }
    // gpg reads the passphrase on its standard input, so it cannot read the data from there too.
    if (cfg.encrypt && has_stdin)
        throw ParameterError("Cannot encrypt standard input ('-'): save it to a file first");
    return with_unread(put_items(s3, items, list));
}

}  // namespace tev
