// The sync command: reads its arguments, picks a direction and runs it.

#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "cli/commands.hpp"
#include "cli/crash_report.hpp"
#include "cli/failures.hpp"
#include "cli/handlers.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/directions.hpp"
#include "sync/invalidate.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// The exit code a failure ending a child gets, as if it had left a command handler.
int child_failure_code(std::exception_ptr e) {
    // Rethrowing is how the stored exception's type is found. The empty handlers leave e as it is,
    // so exit_code_for_failure still sees an exit request, an interrupt or an out-of-memory
    // failure for what it is. Any other std::exception is wrapped with the same prefix that
    // call_handler uses in the parent.
    try {
        std::rethrow_exception(e);
    } catch (const ExitRequest&) {
    } catch (const Interrupted&) {
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& ex) {
        e = std::make_exception_ptr(
            ParameterError(std::string("the parameters is Invalid, the error ") + ex.what()));
    } catch (...) {
    }
    return exit_code_for_failure(e);
}

// Relies on cmd_sync having checked that there are at least two arguments: the last one is the
// destination and the rest are sources.
int sync_local_to_remote(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    if (cfg.encrypt) {
        log::error("tevcli 'sync' doesn't yet support GPG encryption, sorry.");
        log::error("Either use unconditional 'tevcli put --recursive'");
        log::error("or disable encryption with --no-encrypt parameter.");
        return EX_USAGE;
    }
    std::vector<std::string> sources(args.begin(), args.end() - 1);
    // Each source is checked before the client is built, so one missing path ends the command
    // before anything has been transferred.
    for (const auto& src : sources) {
        const auto uri = S3Uri::parse(src);
        struct stat st {};
        if (::stat(uri->as<S3UriFile>().path().c_str(), &st) != 0)
            throw ParameterError(
                sformat("Invalid source: '%s' is not an existing file or directory", src.c_str()));
    }
    // The destination from the command line comes first and the added ones follow, so the size
    // exceeds one exactly when additional_destinations is not empty.
    std::vector<std::string> dests{args.back()};
    dests.insert(dests.end(), cfg.additional_destinations.begin(), cfg.additional_destinations.end());
    // Refused before anything is sent: uploads made without their invalidation would look up to date
    // to the next run, which would then never invalidate them.
    if (dests.size() > 1 && cfg.invalidate_on_cf) {
        log::error("You cannot use both --cf-invalidate and --add-destination.");
        return EX_USAGE;
    }
    Tevra s3(cfg, RunSettings::for_transfers(cfg, true));
    s3.invoked_as = invocation_name();
    s3.line_writer = [](const std::string& line) { output(line); };
    // With several stores the whole run is handed over, and child_failure_code goes along to turn
    // a child's failure into its exit code. The code below handles one store only.
    if (dests.size() > 1) return sync_to_stores(s3, sources, dests, child_failure_code);
    check_store_destination(dests.back());
    const std::string dest = S3Uri::parse(dests.back())->uri();
    UploadedKeys uploaded(cfg.invalidate_on_cf);
    const int rc = sync_to_store(s3, sources, dest, uploaded);
    // Runs after the upload because it works from the keys gathered in uploaded. It does not look
    // at rc, so a sync that returned a failure code still gets its invalidation, and rc remains
    // the exit code.
    if (cfg.invalidate_on_cf) sync_invalidate_on_cf(s3, dest, uploaded);
    return rc;
}

int sync_remote_to_local(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, false));
    s3.line_writer = [](const std::string& line) { output(line); };
    std::string destination = S3Uri::parse(args.back())->as<S3UriFile>().path();
    // Puts back a trailing slash that the user typed if the parsed path lost it: "out/" parsed to
    // "out" becomes "out/" again, while a typed "out" stays without one.
    if (!args.back().empty() && args.back().back() == '/' && destination.back() != '/') destination += '/';
    return sync_to_local(s3, std::vector<std::string>(args.begin(), args.end() - 1), destination);
}

int sync_remote_to_remote(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, false));
    s3.line_writer = [](const std::string& line) { output(line); };
    // Targets and the destination listing both join with "/": "tevra://b2/x" means the folder x.
    std::string dest_base = S3Uri::parse(args.back())->uri();
    // Added only when absent, so a base that already ends in a slash does not get a double one.
    if (dest_base.back() != '/') dest_base += '/';
    return sync_between_stores(s3, std::vector<std::string>(args.begin(), args.end() - 1), dest_base);
}

}  // namespace

// Only the first and last arguments choose the direction; the ones between are left to the chosen
// function.
int cmd_sync(std::vector<std::string>& args) {
    const Config& cfg = Config::instance();
    // dispatch already turns away fewer than the table's two arguments, so this covers callers
    // that arrive another way. Everything below needs a separate first and last argument.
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
    if (first_local && last_remote) return sync_local_to_remote(args);
    if (first_remote && last_local) return sync_remote_to_local(args);
    if (first_remote && last_remote) return sync_remote_to_remote(args);
    // Reached when neither end is remote, or when an end is of some other type. The separator
    // carries the inner quotes and the format adds the outer ones, so a and b are shown as 'a'
    // 'b'.
    std::string joined;
    for (const auto& a : args) joined += (joined.empty() ? "" : "' '") + a;
    throw ParameterError(sformat("Invalid source/destination: '%s'", joined.c_str()));
}

}  // namespace tev
