#include "transfer/local_download.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <map>
#include <stdexcept>
#include <utility>

#include "client/tevra.hpp"
#include "common/dates.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "common/user_names.hpp"
#include "common/utils.hpp"
#include "config/config.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// The file itself, opened for appending (made with its missing directories when it is not there);
// existed tells whether it was there before.
UniqueFd open_in_place(const LocalTarget& target, bool& existed) {
    // Readable too: a resumed download digests what it appended to through this same descriptor.
    const int flags = O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC;
    const auto slash = target.name.rfind('/');
    if (target.dest) {
        existed = target.dest->exists(target.rel);
        try {
            return target.dest->open_file(target.rel, flags, 0666, false);
        } catch (const DestinationError& e) {
            if (e.code().value() != ENOENT) throw;
            log::info("Creating directory: " + target.name.substr(0, slash));
            return target.dest->open_file(target.rel, flags, 0666, true);
        }
    }
    // A name the user gave is reached as named, a link there included.
    struct stat st {};
    existed = ::lstat(target.name.c_str(), &st) == 0;
    int fd = ::open(target.name.c_str(), flags, 0666);
    if (fd < 0 && errno == ENOENT && slash != std::string::npos && slash > 0) {
        const std::string parent = target.name.substr(0, slash);
        log::info("Creating directory: " + parent);
        mkdir_with_parents(parent);
        fd = ::open(target.name.c_str(), flags, 0666);
    }
    if (fd < 0) throw std::system_error(errno, std::generic_category(), target.name);
    return UniqueFd(fd);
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

// Mode, times and owner from the attribute header, all set through the entry's descriptor; false after
// a reported permission failure.
bool restore_store_attrs(const RestoreRules& rules, const std::string& name, int fd,
                         const std::map<std::string, std::string>& attrs) {
    bool chown_failed = false;
    try {
        // Permission bits only: a set-id or sticky bit from the store is never planted locally.
        if (auto mode = attr_int(attrs, "mode"))
            if (::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0)
                throw std::system_error(errno, std::generic_category(), name);
        const auto mtime = attr_int(attrs, "mtime"), atime = attr_int(attrs, "atime");
        if (mtime || atime) {
            const int64_t now = static_cast<int64_t>(::time(nullptr));
            set_fd_times(fd, atime.value_or(now), mtime.value_or(now), name);
        }
        const auto uid = attr_int(attrs, "uid"), gid = attr_int(attrs, "gid");
        if (uid && gid && !owner_known_here(static_cast<uid_t>(*uid), static_cast<gid_t>(*gid))) {
            log::warning(sformat("Owner of '%s' not restored: uid %lld or gid %lld is not known here",
                                 name.c_str(), static_cast<long long>(*uid), static_cast<long long>(*gid)));
        } else if (uid && gid && ::fchown(fd, static_cast<uid_t>(*uid), static_cast<gid_t>(*gid)) != 0) {
            chown_failed = true;
            throw std::system_error(errno, std::generic_category(), name);
        }
    } catch (const std::system_error& e) {
        const int err = e.code().value();
        if (err != EPERM && err != EACCES) throw;
        log::warning(
            sformat(chown_failed ? "Can't set owner/group: '%s' (%s)" : "Attrs not writable: '%s' (%s)",
                    name.c_str(), errno_text(err).c_str()));
        if (rules.stop_on_error) throw;
        return false;
    }
    return true;
}

// The modification time of a fetched object: its Last-Modified, else the listing's time, else 0.
int64_t fetched_mtime(const Response* response, std::optional<int64_t> listed_time) {
    int64_t mtime = listed_time.value_or(0);
    const std::string lm = response ? response->header("last-modified") : "";
    if (!lm.empty()) {
        try {
            mtime = dateRFC822toUnix(lm);
        } catch (const std::exception&) {
            // keep the listing's time
        }
    }
    return mtime;
}

}  // namespace

LocalDownload LocalDownload::open(LocalTarget target, LocalWrite policy) {
    if (policy == LocalWrite::kStandardOutput) return standard_output();
    LocalDownload download;
    download.target_ = std::move(target);
    download.policy_ = policy;
    if (policy == LocalWrite::kTemporary) {
        // Only below a destination: the rename stays within the directory reached from its descriptor.
        if (!download.target_.dest) throw std::invalid_argument("a temporary file needs a destination");
        download.tmp_.emplace(download.target_.dest->create_temporary(download.target_.rel));
    } else {
        download.file_ = open_in_place(download.target_, download.existed_);
    }
    return download;
}

LocalDownload LocalDownload::standard_output() {
    LocalDownload download;
    download.target_.name = "-";
    download.policy_ = LocalWrite::kStandardOutput;
    download.existed_ = true;  // may hold earlier objects: never taken away
    return download;
}

int LocalDownload::fd() const {
    switch (policy_) {
        case LocalWrite::kInPlace:
            return file_.get();
        case LocalWrite::kTemporary:
            return tmp_ ? tmp_->fd() : -1;
        case LocalWrite::kStandardOutput:
            break;
    }
    return STDOUT_FILENO;
}

std::string LocalDownload::stream_name() const {
    if (policy_ == LocalWrite::kStandardOutput) return "<stdout>";
    return tmp_ ? tmp_->shown_name() : target_.name;
}

Response LocalDownload::receive(Tevra& s3, const std::string& uri, const std::string& label, int64_t start,
                                std::optional<int64_t> listed_size) {
    try {
        const auto parsed = S3Uri::parse(uri);
        const bool to_stdout = policy_ == LocalWrite::kStandardOutput;
        // Standard output may hold earlier objects: a download that must start over cannot empty it.
        const Tevra::DownloadStream stream{.fd = fd(), .name = stream_name(), .rewindable = !to_stdout};
        return s3.object_get(*parsed, stream, target_.name, start, label, listed_size);
    } catch (...) {
        discard();
        throw;
    }
}

// Takes away what a failed transfer wrote: a partial file must never look like a finished download.
void LocalDownload::discard() {
    if (policy_ == LocalWrite::kTemporary) {
        tmp_.reset();
        return;
    }
    if (policy_ != LocalWrite::kInPlace || existed_) return;
    log::debug(sformat("object_get failed for '%s', deleting...", target_.name.c_str()));
    if (!target_.dest) {
        ::unlink(target_.name.c_str());
        return;
    }
    try {
        target_.dest->remove(target_.rel, false);
    } catch (const DestinationError& e) {
        log::debug(sformat("Can not remove '%s' (Reason: %s)", target_.name.c_str(), e.reason().c_str()));
    }
}

void LocalDownload::commit(mode_t mode) {
    if (policy_ != LocalWrite::kTemporary || !tmp_) return;
    if (::fchmod(tmp_->fd(), mode) != 0)
        throw std::system_error(errno, std::generic_category(), tmp_->shown_name());
    tmp_->commit();
}

void LocalDownload::close() {
    if (policy_ == LocalWrite::kInPlace) file_.reset();
}

bool LocalDownload::restore(const RestoreRules& rules, const Response* response,
                            std::optional<int64_t> listed_time) const {
    if (policy_ == LocalWrite::kStandardOutput) return true;
    const int open_fd = fd();
    return restore_local_entry(rules, target_, open_fd, response, listed_time);
}

bool restore_local_entry(const RestoreRules& rules, const LocalTarget& target, int fd,
                         const Response* response, std::optional<int64_t> listed_time) {
    if (rules.attrs_from_store && fd >= 0 && response && response->attrs)
        return restore_store_attrs(rules, target.name, fd, *response->attrs);
    const int64_t mtime = fetched_mtime(response, listed_time);
    if (mtime == 0) return true;
    log::debug(sformat("set mtime to %lld", static_cast<long long>(mtime)));
    if (fd >= 0) {
        set_fd_times(fd, mtime, mtime, target.name);
    } else if (target.dest) {
        // By name (a file replaced after it was written, a closed one): the entry itself, never a link's
        // target.
        target.dest->set_times(target.rel, mtime, mtime);
    } else {
        struct timeval times[2] = {{static_cast<time_t>(mtime), 0}, {static_cast<time_t>(mtime), 0}};
        if (::utimes(target.name.c_str(), times) != 0)
            throw std::system_error(errno, std::generic_category(), target.name);
    }
    return true;
}

bool may_delete_after_fetch(const Config& cfg, const std::string& uri, const Response* response) {
    return cfg.delete_after_fetch && (!response || verified_for_deletion(uri, *response));
}

void delete_after_fetch(Tevra& s3, const std::string& uri, const std::string& text) {
    s3.object_delete(S3UriS3(uri));
    ResultLine removed = action_result("delete after fetch", uri);
    removed.text = text;
    print_result(removed);
}

}  // namespace tev
