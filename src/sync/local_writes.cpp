#include "sync/local_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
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
                mode_t umask_bits, std::optional<LocalDownload>& file, std::optional<Response>& response,
                TransferOutcome& out) {
    try {
        log::debug(sformat("dst_file=%s", d.target.c_str()));
        file.emplace(LocalDownload::open({&dest, d.rel, d.target}, LocalWrite::kTemporary));
        log::debug(sformat("created chkptfname=%s", file->stream_name().c_str()));
        response = file->receive(s3, d.uri, label, 0, d.size);
        file->commit(0666 & ~umask_bits);
        log::debug(
            sformat("renamed chkptfname=%s to dst_file=%s", file->stream_name().c_str(), d.target.c_str()));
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
        file.reset();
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
        const RestoreRules rules{.attrs_from_store = cfg.preserve_attrs, .stop_on_error = cfg.stop_on_error};
        return restore_local_entry(rules, {nullptr, d.rel, d.target}, fd, response, d.timestamp);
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
                             const std::function<std::string(const std::string&)>& rel_of, size_t count,
                             const LocalDeletions& next, const LineWriter& print, int& rc) {
    if (cfg.max_delete > 0 && static_cast<int64_t>(count) > cfg.max_delete) {
        log::warning("delete: maximum requested number of deletes would be exceeded, none performed.");
        return {0, 0};
    }
    int64_t bytes = 0, deleted = 0;
    LocalDeletion entry;
    while (next(entry)) {
        const auto& [path, size, is_dir] = entry;
        try {
            dest.remove(rel_of(path), is_dir);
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
        ++deleted;
    }
    return {deleted, bytes};
}

}  // namespace tev
