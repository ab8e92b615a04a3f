#include "sync/local_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <stdexcept>

#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/user_names.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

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

}  // namespace

// The directory entry opened (made) below the destination, with its metadata when attributes are kept;
// false after a reported failure, left in out.
bool open_directory(Tevra& s3, const DestinationDir& dest, const Download& d, UniqueFd& dir_fd,
                    std::optional<Response>& response, TransferOutcome& out) {
    try {
        dir_fd = dest.open_dir(d.rel, true);
    } catch (const DestinationError& e) {
        const std::string reason =
            e.code().value() == ELOOP ? e.reason() : d.target + " destination directory is not writable";
        log::error(sformat("Download of '%s' failed (Reason: %s)", d.name.c_str(), reason.c_str()));
        out.failure = EX_IOERR;
        return false;
    }
    if (!s3.config.preserve_attrs) return true;
    try {
        response = s3.object_info(S3UriS3(d.uri));
    } catch (const S3Error& e) {
        log::error(
            sformat("Retrieving directory metadata for '%s' failed (Reason: %s)", d.uri.c_str(), e.what()));
        out.failure = EX_DATAERR;
        return false;
    }
    return true;
}

// The object into a temporary file renamed over the target when complete; false after a reported
// failure, left in out. A local write failure the run cannot go on after is thrown.
bool fetch_file(Tevra& s3, const DestinationDir& dest, const Download& d, const std::string& label,
                mode_t umask_bits, std::optional<DestinationDir::Temporary>& tmp,
                std::optional<Response>& response, TransferOutcome& out) {
    try {
        log::debug(sformat("dst_file=%s", d.target.c_str()));
        tmp.emplace(dest.create_temporary(d.rel));
        log::debug(sformat("created chkptfname=%s", tmp->shown_name().c_str()));
        response =
            s3.object_get(*S3Uri::parse(d.uri), {tmp->fd(), tmp->shown_name()}, d.target, 0, label, d.size);
        if (::fchmod(tmp->fd(), 0666 & ~umask_bits) != 0)
            throw std::system_error(errno, std::generic_category(), tmp->shown_name());
        tmp->commit();
        log::debug(
            sformat("renamed chkptfname=%s to dst_file=%s", tmp->shown_name().c_str(), d.target.c_str()));
        return true;
    } catch (const S3DownloadError& e) {
        log::error(
            sformat("Download of '%s' failed too many times (Last Reason: %s). This is usually a "
                    "transient error, please try again later.",
                    d.name.c_str(), e.what()));
        out.failure = EX_DATAERR;
    } catch (const S3Error& e) {
        log::warning(sformat("Remote file '%s'. S3Error: %s", d.uri.c_str(), e.what()));
        out.failure = EX_DATAERR;
    } catch (const std::system_error& e) {
        tmp.reset();
        const auto [reason, may_continue] = write_failure(e, d.target);
        log::error(sformat("Download of '%s' failed (Reason: %s)", d.name.c_str(), reason.c_str()));
        if (!may_continue) {
            log::error("Exiting now because of fatal error");
            throw;
        }
        out.failure = EX_IOERR;
    }
    return false;
}

// Mode, times and owner of the entry in place; false after a reported failure.
bool restore_entry(const Config& cfg, const Download& d, int fd, const Response* response) {
    try {
        // A directory is open to its owner's group for writing, whatever the mask.
        if (d.is_dir && ::fchmod(fd, 0775) != 0)
            throw std::system_error(errno, std::generic_category(), d.target);
        return restore_attrs(cfg, d, fd, response);
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err == EEXIST) {
            log::warning(sformat("'%s' exists - not overwriting", d.target.c_str()));
            return false;
        }
        if ((err == EPERM || err == EACCES) && !cfg.stop_on_error) {
            log::warning(sformat("Attrs not writable: '%s' (%s)", d.target.c_str(), errno_text(err).c_str()));
            return false;
        }
        throw;
    }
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
Deleted delete_local_entries(const Config& cfg, const DestinationDir& dest,
                             const std::function<std::string(const std::string&)>& rel_of,
                             const std::vector<std::pair<std::string, int64_t>>& cands,
                             std::vector<bool> is_dir, const LineWriter& print, int& rc) {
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
            print_result(failed_result("delete", path), print);
            rc = EX_PARTIAL;
            continue;
        }
        print_result(action_result("delete", path), print);
        bytes = saturating_add(bytes, size);
        ++count;
    }
    return {count, bytes};
}

}  // namespace tev
