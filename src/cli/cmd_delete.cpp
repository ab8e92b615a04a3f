// del/rm, rb and restore: the destructive commands and archive restore.

#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/deletion.hpp"
#include "sync/patterns.hpp"
#include "sync/remote_list.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// Returns the parsed URI with shared ownership. The caller must keep the pointer for as long as it
// uses a reference obtained through as<S3UriS3>().
std::shared_ptr<const S3Uri> storage_arg(const std::string& arg) {
    auto uri = S3Uri::parse(arg);
    if (uri->type() != S3UriS3::kType)
        throw ParameterError(sformat("Expecting Tevra URI instead of '%s'", arg.c_str()));
    return uri;
}

// "bulk", "BULK" and "Bulk" all name the tier "Bulk".
std::string normalised_priority(std::string priority) {
    for (size_t i = 0; i < priority.size(); ++i) {
        // toupper and tolower are undefined for negative values other than EOF, so a char with its
        // high bit set has to pass through unsigned char first.
        const auto c = static_cast<unsigned char>(priority[i]);
        priority[i] = static_cast<char>(i == 0 ? std::toupper(c) : std::tolower(c));
    }
    return priority;
}

}  // namespace

// Arguments are checked and deleted one by one. A bad argument therefore throws after the ones
// before it have already been dealt with.
int cmd_object_del(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg);
    int rc = EX_OK;
    for (const auto& arg : args) {
        const auto uri = storage_arg(arg);
        const auto& target = uri->as<S3UriS3>();
        // Only a bare bucket meets these guards: it needs --recursive and --force together. A URI
        // with an object part goes on under --recursive alone.
        if (!target.has_object()) {
            if (cfg.recursive && !cfg.force)
                throw ParameterError(sformat("Please use --force to delete ALL contents of %s", arg.c_str()));
            if (!cfg.recursive)
                throw ParameterError(
                    "File name required, not only the bucket name. Alternatively use --recursive");
        }
        int step = EX_OK;
        if (!cfg.recursive) {
            // A --max-delete refusal ends the command, leaving the later arguments alone.
            if (!subcmd_object_del_uri(s3, arg)) return rc;
        } else if (!configured_patterns().empty() || cfg.max_delete > 0) {
            // Filters or a positive max_delete select the batch route; a max_delete of zero or
            // less counts as no limit here.
            step = subcmd_batch_del(s3, BatchDelSource::of_uri(arg));
        } else {
            step = subcmd_batch_del_iterative(s3, arg);
        }
        if (step != EX_OK) {
            // Only a failing step overwrites rc, so a later success cannot hide it. With several
            // failures the last one's code is returned.
            rc = step;
            if (cfg.stop_on_error) return rc;
        }
    }
    return rc;
}

int cmd_bucket_delete(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg);
    int rc = EX_OK;
    for (const auto& arg : args) {
        const auto uri = S3Uri::parse(arg);
        if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket() ||
            uri->as<S3UriS3>().has_object())
            throw ParameterError(
                sformat("Expecting Tevra URI with just the bucket name set instead of '%s'", arg.c_str()));
        const std::string bucket = uri->as<S3UriS3>().bucket();
        try {
            // The bucket is deleted outright first, and its contents are touched only if the
            // service answers BucketNotEmpty.
            s3.bucket_delete(bucket);
        } catch (const S3Error& e) {
            // Under --force a bucket that does not exist is no error: it leaves rc alone and
            // prints no "removed" line.
            if (e.code == "NoSuchBucket" && cfg.force) continue;
            // Two cases go on to the rethrow: any other error code, and a non-empty bucket without
            // --force or --recursive. The rethrow ends the command, so later buckets are not
            // tried.
            if (e.code != "BucketNotEmpty" || !(cfg.force || cfg.recursive)) {
                if (e.code != "NoSuchBucket")
                    if (auto text = Tevra::bucket_error_text(e.code, bucket)) log::error(*text);
                throw;
            }
            log::warning(
                "Bucket is not empty. Removing all the objects from it first. This may take some time...");
            if (subcmd_batch_del(s3, BatchDelSource::of_uri(uri->uri()), true) != EX_OK) {
                // Keys the service refused are still there: the removal cannot succeed.
                log::error(sformat("Bucket '%s' not removed: some of its objects could not be deleted",
                                   uri->uri().c_str()));
                // The bucket stays, so the second delete and the result line are skipped, and the
                // remaining buckets still get their turn unless --stop-on-error is set.
                rc = EX_PARTIAL;
                if (cfg.stop_on_error) return rc;
                continue;
            }
            // This second attempt runs inside the catch block, so an S3Error from it is not caught
            // here again but leaves the command.
            s3.bucket_delete(bucket);
        }
        ResultLine removed = action_result("remove bucket", uri->uri());
        removed.text = sformat("Bucket '%s' removed", uri->uri().c_str());
        print_result(removed);
    }
    return rc;
}

int cmd_object_restore(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    // The days and the priority are checked before the client is built or anything is listed, so a
    // bad setting fails without a single request.
    if (cfg.restore_days < 1) throw ParameterError("You must restore a file for 1 or more days");
    const std::string priority = normalised_priority(cfg.restore_priority);
    if (priority != "Standard" && priority != "Expedited" && priority != "Bulk")
        throw ParameterError("Valid restoration priorities: bulk, standard, expedited");
    RunSettings run = RunSettings::of(cfg);
    // The client is built from these run settings, which carry the normalised spelling: a
    // configured "BULK" is replaced by "Bulk", while cfg keeps what the user gave.
    run.restore_priority = priority;

    Tevra s3(cfg, run);
    RemoteListing listing = fetch_remote_list(s3, args, false, std::nullopt, configured_remote_filter());
    const RemoteList& list = listing.list;
    log::info(sformat("Summary: Restoring %d remote files for %lld days at %s priority",
                      static_cast<int>(list.size()), static_cast<long long>(cfg.restore_days),
                      priority.c_str()));
    const auto keys = list.entries.keys();
    if (cfg.dry_run) {
        for (const auto& key : listing.excluded.entries.keys()) print_result(excluded_result(key));
        for (const auto& key : keys) {
            const std::string& uri = list.entries.at(key).object_uri_str();
            // Leaves out the same names ending in "/" as the real loop below, so the dry run does
            // not announce restores that would be skipped.
            if (uri.empty() || uri.back() != '/') print_result(action_result("restore", uri));
        }
        log::warning("Exiting now because of --dry-run");
        return EX_OK;
    }
    for (const auto& key : keys) {
        const std::string& uri = list.entries.at(key).object_uri_str();
        if (!uri.empty() && uri.back() == '/') {
            log::debug("Skipping directory since only files may be restored");
            continue;
        }
        try {
            s3.object_restore(*S3Uri::parse(uri));
            print_result(action_result("restore", uri));
        } catch (const S3Error& e) {
            // An object whose restore is already under way needs no new request, so it gets a
            // warning and the exit code stays EX_OK. Any other error ends the run, leaving the
            // later keys without a request.
            if (e.code != "RestoreAlreadyInProgress") throw;
            log::warning(sformat("%s: %s", e.message.c_str(), uri.c_str()));
        }
    }
    return EX_OK;
}

}  // namespace tev
