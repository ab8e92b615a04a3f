// sync from the store to a local directory: downloads through temporary files, attributes restored from
// the attribute header, repeated content copied locally.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "cli/gpg.hpp"
#include "cli/output.hpp"
#include "cli/sync_common.hpp"
#include "cli/sync_directions.hpp"
#include "cli/transfer_lines.hpp"
#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/destination_dir.hpp"
#include "common/errors.hpp"
#include "common/format_size.hpp"
#include "common/integers.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/user_names.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "sync/download_name.hpp"
#include "sync/local_list.hpp"
#include "sync/remote_list.hpp"

namespace tev {

namespace {

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

struct Download {
    std::string name;  // relative
    std::string uri;
    std::string target;
    std::string rel;  // the target below the destination root
    bool is_dir = false;
    bool failed_dir = false;  // the directory holding the target could not be made
    std::optional<int64_t> timestamp;
    std::optional<int64_t> size;  // as listed
};

// Why a local write failed, and whether the run may go on after it.
std::pair<std::string, bool> write_failure(const std::system_error& e, const std::string& target) {
    const int err = e.code().value();
    // An entry that would have to pass a link, or a file where a directory belongs: that entry only.
    if (auto* below = dynamic_cast<const DestinationError*>(&e);
        below && (err == ELOOP || err == ENOTDIR || err == kNotRegularFile))
        return {below->reason(), true};
    switch (err) {
        case EISDIR:
            return {target + " is a directory", true};
        case ETXTBSY:
            return {target + " is currently open for execute, cannot be overwritten", true};
        case EACCES:
        case EPERM:
            return {target + " permission denied", true};
        case EBUSY:
            return {target + " is busy", true};
        case EFBIG:
            return {target + " is too big", true};
        case ENAMETOOLONG:
            return {"File Name is too long", true};
        case ENOSPC:
        case EDQUOT:
            return {"No space left", false};
        default:
            return {sformat("Unknown OsError %d", err), false};
    }
}

std::optional<int64_t> attr_int(const std::map<std::string, std::string>& attrs, const char* key) {
    auto it = attrs.find(key);
    if (it == attrs.end()) return std::nullopt;
    try {
        return parse_int64(it->second);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Root gives files away only to a user and group this system has: an id from the store that nobody
// holds yet would hand the file to whoever is given that id later. Others can only give files to
// themselves, which the system checks.
bool owner_known_here(uid_t uid, gid_t gid) {
    if (::geteuid() != 0) return true;
    try {
        getpwuid_username(uid);
        getgrgid_grpname(gid);
        return true;
    } catch (const std::out_of_range&) {
        return false;
    }
}

// Mode, times and owner from the attribute header, else the object's time, all set through the entry's
// descriptor (never a name that could meanwhile lead elsewhere); false after a reported failure. A
// directory placeholder has no response when its metadata was not asked for.
bool restore_attrs(const Config& cfg, const Download& d, int fd, const Response* response) {
    if (cfg.preserve_attrs && response && response->attrs) {
        const auto& attrs = *response->attrs;
        bool chown_failed = false;
        try {
            // Permission bits only: a set-id or sticky bit from the store is never planted locally.
            if (auto mode = attr_int(attrs, "mode"))
                if (::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0)
                    throw std::system_error(errno, std::generic_category(), d.target);
            const auto mtime = attr_int(attrs, "mtime"), atime = attr_int(attrs, "atime");
            if (mtime || atime) {
                const int64_t now = static_cast<int64_t>(::time(nullptr));
                set_fd_times(fd, atime.value_or(now), mtime.value_or(now), d.target);
            }
            const auto uid = attr_int(attrs, "uid"), gid = attr_int(attrs, "gid");
            if (uid && gid && !owner_known_here(static_cast<uid_t>(*uid), static_cast<gid_t>(*gid))) {
                log::warning(sformat("Owner of '%s' not restored: uid %lld or gid %lld is not known here",
                                     d.target.c_str(), static_cast<long long>(*uid),
                                     static_cast<long long>(*gid)));
            } else if (uid && gid && ::fchown(fd, static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)) != 0) {
                chown_failed = true;
                throw std::system_error(errno, std::generic_category(), d.target);
            }
        } catch (const std::system_error& e) {
            const int err = e.code().value();
            if (err != EPERM && err != EACCES) throw;
            log::warning(
                sformat(chown_failed ? "Can't set owner/group: '%s' (%s)" : "Attrs not writable: '%s' (%s)",
                        d.target.c_str(), errno_text(err).c_str()));
            if (cfg.stop_on_error) throw;
            return false;
        }
        return true;
    }
    int64_t mtime = d.timestamp.value_or(0);
    const std::string lm = response ? response->header("last-modified") : "";
    if (!lm.empty()) {
        try {
            mtime = dateRFC822toUnix(lm);
        } catch (const std::exception&) {
            // keep the listing's time
        }
    }
    if (mtime != 0) {
        log::debug(sformat("set mtime to %lld", static_cast<long long>(mtime)));
        set_fd_times(fd, mtime, mtime, d.target);
    }
    return true;
}

// One download into a temporary file renamed over the target when complete (worker threads run this).
// Every local entry is reached from the destination's descriptor without following links.
TransferOutcome download_one(Tevra& s3, const DestinationDir* dest, const Download& d,
                             const std::string& label, mode_t umask_bits) {
    const Config& cfg = s3.config;
    TransferOutcome out;
    if (d.failed_dir || !dest) {  // reported when the entry was named
        out.failure = EX_PARTIAL;
        return out;
    }
    std::optional<Response> response;
    UniqueFd dir_fd;
    std::optional<DestinationDir::Temporary> tmp;
    if (d.is_dir) {
        try {
            dir_fd = dest->open_dir(d.rel, true);
        } catch (const DestinationError& e) {
            const std::string reason =
                e.code().value() == ELOOP ? e.reason() : d.target + " destination directory is not writable";
            log::error(sformat("Download of '%s' failed (Reason: %s)", d.name.c_str(), reason.c_str()));
            out.failure = EX_IOERR;
            return out;
        }
        if (cfg.preserve_attrs) {
            try {
                response = s3.object_info(S3UriS3(d.uri));
            } catch (const S3Error& e) {
                log::error(sformat("Retrieving directory metadata for '%s' failed (Reason: %s)",
                                   d.uri.c_str(), e.what()));
                out.failure = EX_DATAERR;
                return out;
            }
        }
    } else {
        try {
            log::debug(sformat("dst_file=%s", d.target.c_str()));
            tmp.emplace(dest->create_temporary(d.rel));
            log::debug(sformat("created chkptfname=%s", tmp->shown_name().c_str()));
            response = s3.object_get(*S3Uri::parse(d.uri), {tmp->fd(), tmp->shown_name()}, d.target, 0, label,
                                     d.size);
            if (::fchmod(tmp->fd(), 0666 & ~umask_bits) != 0)
                throw std::system_error(errno, std::generic_category(), tmp->shown_name());
            tmp->commit();
            log::debug(
                sformat("renamed chkptfname=%s to dst_file=%s", tmp->shown_name().c_str(), d.target.c_str()));
        } catch (const S3DownloadError& e) {
            log::error(
                sformat("Download of '%s' failed too many times (Last Reason: %s). This is usually a "
                        "transient error, please try again later.",
                        d.name.c_str(), e.what()));
            out.failure = EX_DATAERR;
            return out;
        } catch (const S3Error& e) {
            log::warning(sformat("Remote file '%s'. S3Error: %s", d.uri.c_str(), e.what()));
            out.failure = EX_DATAERR;
            return out;
        } catch (const std::system_error& e) {
            tmp.reset();
            const auto [reason, may_continue] = write_failure(e, d.target);
            log::error(sformat("Download of '%s' failed (Reason: %s)", d.name.c_str(), reason.c_str()));
            if (!may_continue) {
                log::error("Exiting now because of fatal error");
                throw;
            }
            out.failure = EX_IOERR;
            return out;
        }
    }
    const int fd = d.is_dir ? dir_fd.get() : tmp->fd();
    bool restored = true;
    try {
        // A directory is open to its owner's group for writing, whatever the mask.
        if (d.is_dir && ::fchmod(fd, 0775) != 0)
            throw std::system_error(errno, std::generic_category(), d.target);
        restored = restore_attrs(cfg, d, fd, response ? &*response : nullptr);
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err == EEXIST) {
            log::warning(sformat("'%s' exists - not overwriting", d.target.c_str()));
            restored = false;
        } else if ((err == EPERM || err == EACCES) && !cfg.stop_on_error) {
            log::warning(sformat("Attrs not writable: '%s' (%s)", d.target.c_str(), errno_text(err).c_str()));
            restored = false;
        } else {
            throw;
        }
    }
    out.done = true;
    if (d.is_dir) {
        out.line = sformat("mkdir: '%s' -> '%s'", d.uri.c_str(), d.target.c_str());
    } else {
        out.bytes = response->size.value_or(0);
        if (!s3.run.progress_meter) out.line = transfer_line("download", d.uri, d.target, *response);
    }
    if (!restored) {
        out.failure = EX_DATAERR;
        return out;
    }
    // Only an entry that is wholly in place loses its object, and only after its line is out.
    if (cfg.delete_after_fetch) {
        out.after_report = [&s3, uri = d.uri] {
            s3.object_delete(S3UriS3(uri));
            output(sformat("File '%s' removed after syncing", uri.c_str()));
        };
    }
    return out;
}

// A copy of a local file below the destination, made through a temporary file, with its permission bits
// and times; neither side is reached through a link.
void copy_local_file(const DestinationDir& dest, const std::string& from_rel, const std::string& to_rel) {
    const UniqueFd in = dest.open_file(from_rel, O_RDONLY, 0, false);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw std::system_error(errno, std::generic_category(), from_rel);
    auto tmp = dest.create_temporary(to_rel);
    const int out = tmp.fd();
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) throw std::system_error(errno, std::generic_category(), dest.path(from_rel));
        if (n == 0) break;
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
            if (w < 0) throw std::system_error(errno, std::generic_category(), tmp.shown_name());
            off += w;
        }
    }
    // The owner too: the copy stands for an object whose owner the source file already got.
    if (::fchown(out, st.st_uid, st.st_gid) != 0 && errno != EPERM)
        throw std::system_error(errno, std::generic_category(), tmp.shown_name());
    if (::fchmod(out, st.st_mode & 0777) != 0)
        throw std::system_error(errno, std::generic_category(), tmp.shown_name());
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (::futimens(out, times) != 0)
        throw std::system_error(errno, std::generic_category(), tmp.shown_name());
    tmp.commit();
}

// Local deletions, contents before their directory; the number deleted and their bytes. Each candidate
// is removed below the destination without passing a link: one listed through a link (follow_symlinks)
// is an error of its own and rc becomes EX_PARTIAL.
std::pair<int64_t, int64_t> do_deletes(const Config& cfg, const DestinationDir& dest,
                                       const std::function<std::string(const std::string&)>& rel_of,
                                       const std::vector<std::pair<std::string, int64_t>>& cands,
                                       std::vector<bool> is_dir, int& rc) {
    if (cfg.max_delete > 0 && static_cast<int64_t>(cands.size()) > cfg.max_delete) {
        log::warning("delete: maximum requested number of deletes would be exceeded, none performed.");
        return {0, 0};
    }
    int64_t bytes = 0, count = 0;
    for (size_t k = cands.size(); k-- > 0;) {
        const auto& [path, size] = cands[k];
        try {
            dest.remove(rel_of(path), is_dir[k]);
        } catch (const DestinationError& e) {
            // A link in the way, or a directory that still holds what the listing did not show: that
            // entry stays, the others go on.
            if (e.code().value() != ELOOP && e.code().value() != ENOTEMPTY) throw;
            log::error(sformat("Deletion of '%s' failed (Reason: %s)", path.c_str(), e.reason().c_str()));
            rc = EX_PARTIAL;
            continue;
        }
        output(sformat("delete: '%s'", path.c_str()));
        bytes += size;
        ++count;
    }
    return {count, bytes};
}

}  // namespace

int cmd_sync_remote2local(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg, RunSettings::for_transfers(cfg, false));
    s3.line_writer = [](const std::string& line) { output(line); };
    const double started = now_seconds();
    std::string destination = S3Uri::parse(args.back())->as<S3UriFile>().path();
    if (!args.back().empty() && args.back().back() == '/' && destination.back() != '/') destination += '/';
    const std::vector<std::string> sources(args.begin(), args.end() - 1);
    const bool dir_dest = destination.back() == '/';
    if (!dir_dest && ((!sources.front().empty() && sources.front().back() == '/') || sources.size() > 1))
        throw ParameterError(
            "Destination must be a directory and end with '/' when downloading multiple sources.");

    RemoteListing remote = fetch_remote_list(s3, sources, true, std::nullopt, configured_remote_filter());
    RemoteList& rlist = remote.list;
    SubtreeRoots roots;
    std::vector<std::string> bases;
    const bool single_target = !dir_dest && !is_directory(destination);
    for (const auto& comp : remote_source_roots(sources, roots)) {
        const std::string dir = dir_dest ? destination : destination + "/";
        bases.push_back(comp.empty() ? dir : single_target ? destination : dir + comp);
    }
    own_named_objects(sources, remote, roots);
    confine_remote(roots, rlist);
    confine_remote(roots, remote.excluded);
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

    LocalList local = fetch_local_list(bases, false, true, true);
    FileDict& llist = local.list;
    // One object synced to a file of another name is compared with that file.
    if (!dir_dest && local.single_file && llist.size() == 1 && rlist.size() == 1) {
        const std::string lname = llist.keys().front(), rname = rlist.entries.keys().front();
        if (lname != rname) {
            FileRecord rec = llist.at(lname);
            llist.erase(lname);
            llist.set(rname, std::move(rec));
        }
    }
    // Local names the sources cannot own (below a name that is one object) are neither compared nor deleted.
    if (!single_target) confine_local(roots, llist);
    if (!local.unread.empty()) rc = EX_PARTIAL;
    log::info(sformat("Found %d remote file objects, %d local files and directories",
                      static_cast<int>(rlist.size()), static_cast<int>(llist.size())));

    CompareList src = compare_side(rlist);
    CompareList dst = compare_side(llist);
    CompareResult cmp = compare_filelists(src, dst, true, false, compare_settings(cfg));
    keep_unread(local.unread, dst, cmp.deletes);

    // Local names: the destination itself for one named object, else below the destination directory.
    std::map<std::string, bool> dir_cache;
    const bool named_one = !dir_dest && rlist.size() == 1 &&
                           sources.front() == rlist.entries.at(rlist.entries.keys().front()).object_uri_str();
    if (dir_dest && !cfg.dry_run && !mkdir_with_parents(destination.substr(0, destination.size() - 1)) &&
        !is_directory(destination))
        throw ParameterError("Destination is not an existing directory");
    if (dir_dest && cfg.dry_run && ::access(destination.c_str(), F_OK) == 0 && !is_directory(destination))
        throw ParameterError("Destination is not an existing directory");
    if (named_one && is_directory(destination) &&
        (!cmp.transfers.empty() || !cmp.updates.empty() || !cmp.copies.empty()))
        throw ParameterError("Destination already exists and is a directory");
    const std::string dest_dir = dir_dest ? destination : destination + "/";
    auto target_of = [&](std::string_view name) {
        return named_one ? destination : dest_dir + std::string(name);
    };
    // Every write goes below one root, reached without following links below it: the destination
    // directory, or the directory of the one file named as the destination.
    std::string named_path = destination;
    if (named_one) {
        // A link named as the one destination file is the user's choice: the file it points to is replaced.
        struct stat st {};
        char resolved[PATH_MAX];
        if (::lstat(destination.c_str(), &st) == 0 && S_ISLNK(st.st_mode) &&
            ::realpath(destination.c_str(), resolved))
            named_path = resolved;
    }
    std::string root = named_one ? parent_of(named_path) : dest_dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::optional<DestinationDir> dest;
    auto rel_of = [&](const std::string& path) -> std::string {
        if (named_one && path == destination) return named_path.substr(named_path.rfind('/') + 1);
        if (root == "/" && !path.empty() && path.front() == '/') return path.substr(1);
        if (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/')
            return path.substr(root.size() + 1);
        throw DestinationError(EINVAL, path);  // never a name outside the root
    };
    std::map<std::string, std::string> dir_failures;  // parent below the root -> why it cannot be made
    auto make_download = [&](uint32_t i) {
        const std::string name(src.name(i));
        const RemoteRecord& rec = rlist.entries.at(name);
        Download d{name,  rec.object_uri_str(), target_of(name), "", rec.is_dir,
                   false, rec.timestamp,        rec.size};
        d.rel = named_one ? rel_of(destination) : name;
        if (d.is_dir && dest) return d;
        const std::string parent_rel =
            d.rel.substr(0, d.rel.rfind('/') == std::string::npos ? 0 : d.rel.rfind('/'));
        auto it = dir_cache.find(parent_rel);
        if (it == dir_cache.end()) {
            bool made = false;
            try {
                if (!dest) throw DestinationError(ENOENT, root);
                dest->open_parent(d.rel, true);
                made = true;
            } catch (const DestinationError& e) {
                dir_failures[parent_rel] =
                    e.code().value() == ELOOP
                        ? e.reason()
                        : parent_of(d.target) + " destination directory is not writable";
            }
            it = dir_cache.emplace(parent_rel, made).first;
        }
        if (!it->second) {
            log::error(sformat("Download of '%s' failed (Reason: %s)", name.c_str(),
                               dir_failures[parent_rel].c_str()));
            if (cfg.stop_on_error) {
                log::error("Exiting now because of --stop-on-error");
                throw std::system_error(EACCES, std::generic_category(), parent_of(d.target));
            }
            d.failed_dir = true;
        }
        return d;
    };
    log::info(
        sformat("Summary: %d remote files to download, %d local files to delete, %d local files to hardlink",
                static_cast<int>(cmp.transfers.size() + cmp.updates.size()),
                static_cast<int>(cmp.deletes.size()), static_cast<int>(cmp.copies.size())));

    std::vector<std::pair<std::string, int64_t>> candidates;
    std::vector<bool> candidate_dirs;
    for (uint32_t j : cmp.deletes) {
        const FileRecord& rec = llist.at(std::string(dst.name(j)));
        candidates.emplace_back(rec.full_name, rec.is_dir ? 0 : rec.size.value_or(0));
        candidate_dirs.push_back(rec.is_dir);
    }
    std::vector<uint32_t> order(cmp.transfers);
    order.insert(order.end(), cmp.updates.begin(), cmp.updates.end());

    if (cfg.dry_run) {
        print_excluded(local.exclude_list.insertion_order(), remote.excluded.entries.insertion_order());
        if (s3.run.delete_removed)
            for (const auto& c : candidates) output(sformat("delete: '%s'", c.first.c_str()));
        for (uint32_t i : order) {
            const std::string name(src.name(i));
            output(sformat("download: '%s' -> '%s'", rlist.entries.at(name).object_uri_str().c_str(),
                           target_of(name).c_str()));
        }
        log::warning("Exiting now because of --dry-run");
        return local.unread.empty() ? EX_OK : EX_PARTIAL;
    }

    // The root is named by the user and may be reached through links; nothing below it is.
    if (!is_directory(root)) mkdir_with_parents(root);
    try {
        dest.emplace(root);
    } catch (const DestinationError& e) {
        log::debug(sformat("Can not open destination '%s' (Reason: %s)", root.c_str(), e.what()));
    }
    auto delete_local = [&] {
        if (!dest && !candidates.empty()) throw DestinationError(ENOENT, root);
        return do_deletes(cfg, *dest, rel_of, candidates, candidate_dirs, rc);
    };
    settle_deletions(cfg, s3.run, !cmp.copies.empty(), remote_count, !candidates.empty());
    std::pair<int64_t, int64_t> deleted{0, 0};
    if (s3.run.delete_removed && !s3.run.delete_after) deleted = delete_local();

    const mode_t umask_bits = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    auto job_for = [&](const Download& d) -> TransferJob {
        return [&s3, &dest, d, umask_bits](const std::string& label) {
            return download_one(s3, dest ? &*dest : nullptr, d, label, umask_bits);
        };
    };
    PassTotals totals;
    std::vector<char> sent(src.size(), 0);
    if (!run_transfers(
            cfg, order.size(), [&](size_t k) { return job_for(make_download(order[k])); },
            static_cast<int>(order.size()), totals, [&](size_t k) { sent[order[k]] = 1; }))
        return totals.rc;
    merge_rc(rc, totals.rc);

    // Repeated content: copied from the local file that holds it; failed copies are downloaded.
    int64_t copied_bytes = 0;
    std::vector<size_t> instead, failed_copies;
    const std::vector<size_t> ready = copies_with_content(cmp.copies, src, sent, instead);
    for (size_t r = 0; r < ready.size(); ++r) {
        const auto& c = cmp.copies[ready[r]];
        const Download d = make_download(c.index);
        const std::string from = c.from_source
                                     ? target_of(src.name(c.from_index))
                                     : llist.at(std::string(dst.name(c.from_index))).full_name.str();
        log::debug(sformat("Copying %s to %s", from.c_str(), d.target.c_str()));
        try {
            if (d.failed_dir) throw std::system_error(EACCES, std::generic_category(), d.target);
            if (!dest) throw DestinationError(ENOENT, root);
            copy_local_file(*dest, rel_of(from), d.rel);
            copied_bytes += src.size_of(c.index).value_or(0);
        } catch (const std::system_error& e) {
            log::warning(sformat("Unable to copy or hardlink files %s -> %s (Reason: %s)", from.c_str(),
                                 d.target.c_str(), errno_text(e.code().value()).c_str()));
            failed_copies.push_back(r);
        }
    }
    const std::vector<size_t> failed = copies_to_transfer(ready, failed_copies, std::move(instead));
    const int total = static_cast<int>(order.size() + failed.size());
    totals.rc = EX_OK;
    if (!run_transfers(
            cfg, failed.size(), [&](size_t k) { return job_for(make_download(cmp.copies[failed[k]].index)); },
            total, totals))
        return totals.rc;
    merge_rc(rc, totals.rc);

    if (s3.run.delete_removed && s3.run.delete_after) deleted = delete_local();

    const double elapsed = sync_elapsed(started);
    StatsInfo stats;
    stats.files = remote_count;
    stats.size = remote.total_size;
    stats.files_transferred = static_cast<int64_t>(order.size() + failed.size());
    stats.size_transferred = totals.bytes;
    stats.files_copied = static_cast<int64_t>(cmp.copies.size());
    stats.size_copied = copied_bytes;
    stats.files_deleted = deleted.first;
    stats.size_deleted = deleted.second;
    sync_done(cfg, done_bytes_line("Downloaded", totals.bytes, elapsed), stats, totals.bytes > 0);
    return rc;
}

}  // namespace tev
