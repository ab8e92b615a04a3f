// sync from local files to the store, to one destination or to several at once (one child process each).

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>

#include "cli/commands.hpp"
#include "cli/crash_report.hpp"
#include "cli/failures.hpp"
#include "cli/output.hpp"
#include "cli/sync_common.hpp"
#include "cli/sync_directions.hpp"
#include "cli/sync_invalidate.hpp"
#include "cli/transfer_lines.hpp"
#include "cli/upload_headers.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/format_size.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "sync/local_list.hpp"
#include "sync/remote_list.hpp"

namespace tev {

namespace {

// "a/photos" gives "photos", a path without a slash comes back whole, and "photos/" gives an empty
// string.
std::string last_component(std::string path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An empty base gets no slash, so the name does not turn into one with a leading "/".
std::string slash_join(const std::string& base, const std::string& name) {
    if (base.empty() || base.back() == '/') return base + name;
    return base + "/" + name;
}

// The uploads of one list; headers (and the MD5 they carry) are made just before each upload.
struct Upload {
    // Finds the file's record and MD5 in the local list, whereas full_name is the path handed to
    // the upload and shown in messages.
    std::string key;
    std::string full_name;
    std::string remote_uri;
};

// The headers are worked out here, when the job is built, and the list is not touched again once
// it runs. The Upload is captured by value because callers pass a temporary; s3 and uploaded are
// references and must outlive the job.
TransferJob upload_job(Tevra& s3, FileDict& list, const Upload& u, UploadedKeys& uploaded) {
    auto headers = std::make_shared<SortedDict<std::string>>(headers_for(s3.config, list, u.key));
    return [&s3, &uploaded, u, headers](const std::string& label) {
        TransferOutcome out;
        const auto response =
            upload_reporting_failures(s3, u.full_name, u.remote_uri, *headers, label, out.failure);
        // Leaves before the key is recorded, so a failed upload never counts as a written object.
        if (out.failure != EX_OK) return out;
        out.done = true;
        uploaded.add(u.remote_uri);
        // An upload can succeed without a response. It is still done and recorded, but adds no
        // size and no line here.
        if (response) {
            out.bytes = response->size.value_or(0);
            if (!s3.run.progress_meter)
                out.line = transfer_line("upload", u.full_name, u.remote_uri, *response);
        }
        return out;
    };
}

// One destination: list both sides, compare, delete, upload, copy, report. The objects written go to
// `written`, also when --stop-on-error ends the run early.
int sync_to_destination(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base,
                        UploadedKeys& written) {
    Config& cfg = s3.config;
    const double started = now_seconds();
    LocalList local = fetch_local_list(sources, true, true, cfg.keep_dirs);
    FileDict& llist = local.list;
    const int64_t local_count = static_cast<int64_t>(llist.size());

    const bool dir_dest = !dest_base.empty() && dest_base.back() == '/';
    std::vector<std::string> bases;
    SubtreeRoots roots;
    // Stays true while each source has a named place of its own below the destination. One source
    // whose contents go straight into the destination clears it for the whole run.
    roots.any = true;
    if (local.single_file) {
        // One file owns one key, the object it goes to; never the keys that merely begin like it.
        if (!llist.empty()) {
            const std::string target = dir_dest ? dest_base + llist.keys().front() : dest_base;
            bases.push_back(target);
            roots.files.push_back(last_component(target));
        }
    } else {
        for (const auto& src : sources) {
            std::string comp = last_component(src);
            // As with rsync, "photos" keeps its own folder below the destination, while "photos/"
            // and "." pour their contents into the destination itself.
            if (!src.empty() && src.back() != '/' && comp != ".") {
                bases.push_back(slash_join(dest_base, comp));
                (is_directory(S3Uri::parse(src)->as<S3UriFile>().path()) ? roots.roots : roots.files)
                    .push_back(comp);
            } else {
                bases.push_back(dest_base);
                roots.any = false;  // the destination itself is the source's place
            }
        }
    }
    RemoteListing remote = fetch_remote_list(s3, bases, true, true, configured_remote_filter());
    confine_remote(roots, remote.list);
    confine_remote(roots, remote.excluded);
    RemoteList& rlist = remote.list;
    log::info(sformat("Found %d local files, %d remote files", static_cast<int>(llist.size()),
                      static_cast<int>(rlist.size())));

    // A single file is compared with the one object it is synced to, whatever its name.
    if (local.single_file && llist.size() == 1 && rlist.size() == 1) {
        const std::string rname = rlist.entries.keys().front();
        const std::string lname = llist.keys().front();
        RemoteRecord rec = rlist.entries.at(rname);
        if (rname != lname && rec.object_uri_str() == dest_base) {
            rlist.entries.erase(rname);
            rlist.entries.set(lname, std::move(rec));
        }
    }

    CompareList src = compare_side(llist);
    CompareList dst = compare_side(rlist);
    CompareResult cmp = compare_filelists(src, dst, false, true, compare_settings(cfg));
    // A local file that could not be read looks absent to the comparison, and its remote object
    // would be taken for a leftover. This has to come before the deletions are counted, printed or
    // gathered.
    keep_unread(local.unread, dst, cmp.deletes);
    const size_t n_up = cmp.transfers.size() + cmp.updates.size();
    log::info(sformat("Summary: %d local files to upload, %d files to remote copy, %d remote files to delete",
                      static_cast<int>(n_up), static_cast<int>(cmp.copies.size()),
                      static_cast<int>(cmp.deletes.size())));

    // Without the slash target_of maps each name to the same object, so several files would
    // overwrite one another. The check comes before anything is sent or deleted, and does not
    // apply when there is nothing to write.
    if ((n_up > 0 || !cmp.copies.empty()) && !dir_dest && !local.single_file)
        throw ParameterError(
            "Destination Tevra URI must end with '/' (ie must refer to a directory on the remote side).");
    auto target_of = [&](std::string_view name) {
        return dir_dest ? dest_base + std::string(name) : dest_base;
    };
    auto upload_of = [&](uint32_t i) {
        const std::string key(src.name(i));
        return Upload{key, llist.at(key).full_name, target_of(key)};
    };
    auto dst_uri = [&](uint32_t j) { return rlist.entries.at(std::string(dst.name(j))).object_uri_str(); };

    if (cfg.dry_run) {
        print_excluded(local.exclude_list.insertion_order(), remote.excluded.entries.insertion_order());
        for (const auto* list : {&cmp.transfers, &cmp.updates})
            for (uint32_t i : *list) {
                const Upload u = upload_of(i);
                output(sformat("upload: '%s' -> '%s'", u.full_name.c_str(), u.remote_uri.c_str()));
            }
        for (const auto& c : cmp.copies)
            output(
                sformat("remote copy: '%s' -> '%s'", c.from.c_str(), std::string(src.name(c.index)).c_str()));
        if (s3.run.delete_removed)
            for (uint32_t j : cmp.deletes) output(sformat("delete: '%s'", dst_uri(j).c_str()));
        log::warning("Exiting now because of --dry-run");
        return local.unread.empty() ? EX_OK : EX_PARTIAL;
    }

    // Comes before either deletion point, since both read the run settings passed here.
    settle_deletions(cfg, s3.run, !cmp.copies.empty(), local_count, !cmp.deletes.empty());
    RemoteList candidates;
    for (uint32_t j : cmp.deletes) {
        const std::string name(dst.name(j));
        candidates.entries.set(name, rlist.entries.at(name));
    }
    // Unread local files make the run partial from the start, even if all that follows succeeds.
    int rc = local.unread.empty() ? EX_OK : EX_PARTIAL;
    int64_t deleted = 0;
    if (s3.run.delete_removed && !s3.run.delete_after) deleted = sync_remote_deletes(s3, candidates, rc);

    // Uploads of new, then replaced names.
    PassTotals totals;
    std::vector<uint32_t> order(cmp.transfers);
    order.insert(order.end(), cmp.updates.begin(), cmp.updates.end());
    std::vector<char> sent(src.size(), 0);
    // Each job is built from its place in order, and success is marked under the source position
    // instead. If the pass returns false, the postponed deletion is skipped too, but objects
    // already sent remain in written.
    if (!run_transfers(
            cfg, order.size(), [&](size_t k) { return upload_job(s3, llist, upload_of(order[k]), written); },
            static_cast<int>(order.size()), totals, [&](size_t k) { sent[order[k]] = 1; }))
        return totals.rc;
    // Taken now because the counters in totals run on through the second pass.
    const int64_t uploaded = totals.files;
    int upload_rc = totals.rc;

    // Server-side copies, carrying the local file's attributes and content type.
    std::vector<size_t> instead;
    // Sorts the planned copies by whether their content has arrived. If a.txt and b.txt are new
    // and alike, b.txt can be copied from a.txt's object only once a.txt was sent; otherwise b.txt
    // belongs in instead and is uploaded.
    const std::vector<size_t> ready = copies_with_content(cmp.copies, src, sent, instead);
    const RemoteCopyResult copied = remote_copy(
        s3, ready.size(),
        [&](size_t k) {
            const auto& c = cmp.copies[ready[k]];
            const std::string name(src.name(c.index));
            const FileRecord& rec = llist.at(name);
            CopyItem item;
            item.from_name = c.from;
            item.name = name;
            item.src_uri = c.from_source ? target_of(src.name(c.from_index)) : dst_uri(c.from_index);
            item.dst_uri = target_of(name);
            item.size = rec.size.value_or(0);
            item.headers = headers_for(cfg, llist, name);
            // Set after headers_for, so it replaces an extra header stored under the same key.
            item.headers["content-type"] = s3.content_type(rec.full_name, false);
            return item;
        },
        &written);

    log::debug("Process files that were not remotely copied");
    const std::vector<size_t> failed = copies_to_transfer(ready, copied.failed, std::move(instead));
    // Cleared so that this pass reports its own result; the first pass's code is safe in upload_rc
    // and is merged back below.
    totals.rc = EX_OK;
    const int total = static_cast<int>(order.size() + failed.size());
    if (!run_transfers(
            cfg, failed.size(),
            [&](size_t k) { return upload_job(s3, llist, upload_of(cmp.copies[failed[k]].index), written); },
            total, totals))
        return totals.rc;
    merge_rc(upload_rc, totals.rc);
    merge_rc(rc, upload_rc);

    // Waits for the copies, which may read objects that are on the deletion list.
    if (s3.run.delete_removed && s3.run.delete_after) deleted = sync_remote_deletes(s3, candidates, rc);

    const double elapsed = sync_elapsed(started);
    StatsInfo stats;
    stats.files = local_count;
    stats.size = local.total_size;
    stats.files_transferred = uploaded + static_cast<int64_t>(failed.size());
    stats.size_transferred = totals.bytes;
    stats.files_copied = static_cast<int64_t>(cmp.copies.size());
    stats.size_copied = copied.bytes;
    stats.files_deleted = deleted;
    sync_done(cfg, done_bytes_line("Uploaded", totals.bytes, elapsed), stats,
              totals.bytes > 0 || copied.bytes > 0);
    return rc;
}

void check_destination(const std::string& dest) {
    const auto uri = S3Uri::parse(dest);
    if (uri->type() != S3UriS3::kType) throw ParameterError("Destination must be S3Uri. Got: " + uri->uri());
}

// The exit code a failure ending a child gets, as if it had left a command handler.
int child_failure_code(std::exception_ptr e) {
    // Rethrowing lets the handlers sort the failure by type. Exit requests, interrupts, memory
    // exhaustion and non-standard exceptions keep their identity, and other standard exceptions
    // are replaced by a ParameterError with their text. bad_alloc has to be caught before
    // std::exception, its base, or it would be replaced as well.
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

// Forks one child per destination without waiting in between, so they run side by side, each
// making its own listings and comparison. The parent then reaps them all and returns the first
// non-zero code it meets.
int sync_to_all(Tevra& s3, const std::vector<std::string>& sources, const std::vector<std::string>& dests) {
    std::vector<pid_t> children;
    for (const auto& dest : dests) {
        check_destination(dest);
        // Output still buffered at the fork would be copied into the child and printed twice.
        output_flush();
        const pid_t pid = ::fork();
        if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid == 0) {
            int code;
            try {
                interrupt::reinit_after_fork();
                UploadedKeys none(false);  // children never invalidate
                code = sync_to_destination(s3, sources, S3Uri::parse(dest)->uri(), none);
            } catch (...) {
                code = child_failure_code(std::current_exception());
            }
            // _exit runs no destructors or exit handlers, so buffered output is flushed by hand.
            // Leaving here also keeps the child out of the loop, where it would fork children of
            // its own.
            output_flush();
            ::_exit(code);
        }
        children.push_back(pid);
    }
    int rc = EX_OK;
    std::set<pid_t> running(children.begin(), children.end());
    // The order of ending decides, not the order of destinations: codes 0, 64 and 2 in that order
    // give 64. Erasing the pid keeps a later signal from reaching a process that has since been
    // given the same number.
    auto reaped = [&](pid_t pid, int status) {
        running.erase(pid);
        const int code = child_exit_code(status);
        if (code != EX_OK && rc == EX_OK) rc = code;
    };
    bool passed_on = false;
    while (!running.empty()) {
        int status = 0;
        const pid_t pid = ::waitpid(-1, &status, 0);
        if (pid >= 0) {
            reaped(pid, status);
            continue;
        }
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "waitpid");
        // An interrupted wait is simply resumed, unless it is the first one seen with an interrupt
        // requested.
        if (!interrupt::requested() || passed_on) continue;
        passed_on = true;
        // A signal from the terminal reached the children as well: give them a moment to end on their
        // own, since a second signal would end a child at once, without unwinding. A signal sent to the
        // parent alone is then passed on to the children still running.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!running.empty() && std::chrono::steady_clock::now() < until) {
            // WNOHANG returns at once, with 0 when no child has ended, so the loop polls about
            // every 20 ms until the second is up or all are reaped.
            const pid_t done = ::waitpid(-1, &status, WNOHANG);
            if (done > 0) {
                reaped(done, status);
            } else {
                ::usleep(20 * 1000);
            }
        }
        // Exit codes for signals are 128 plus the signal number, so 130 gives back 2, SIGINT. The
        // outer loop then waits for these children as before.
        for (pid_t child : running) ::kill(child, interrupt::exit_code() - 128);
    }
    return rc;
}

}  // namespace

int cmd_sync_local2remote(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    if (cfg.encrypt) {
        log::error("tevcli 'sync' doesn't yet support GPG encryption, sorry.");
        log::error("Either use unconditional 'tevcli put --recursive'");
        log::error("or disable encryption with --no-encrypt parameter.");
        return EX_USAGE;
    }
    std::vector<std::string> sources(args.begin(), args.end() - 1);
    for (const auto& src : sources) {
        const auto uri = S3Uri::parse(src);
        struct stat st {};
        // Tested before any listing is made. stat follows symbolic links, so a link that leads
        // nowhere is refused too.
        if (::stat(uri->as<S3UriFile>().path().c_str(), &st) != 0)
            throw ParameterError(
                sformat("Invalid source: '%s' is not an existing file or directory", src.c_str()));
    }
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
    if (dests.size() == 1) {
        for (const auto& d : dests) check_destination(d);
        const std::string dest = S3Uri::parse(dests.back())->uri();
        UploadedKeys uploaded(cfg.invalidate_on_cf);
        const int rc = sync_to_destination(s3, sources, dest, uploaded);
        // Runs whatever rc is, so objects written before a failure or an early stop are
        // invalidated as well. An exception from the sync skips it.
        if (cfg.invalidate_on_cf) sync_invalidate_on_cf(s3, dest, uploaded);
        return rc;
    }
    return sync_to_all(s3, sources, dests);
}

}  // namespace tev
