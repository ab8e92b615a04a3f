/*
 * Reaches entries below a root directory one name at a time, each through the descriptor of the
 * directory that holds it. The constructor opens the root once as fd_; walk() starts from a
 * duplicate of it and yields the descriptor of the last directory plus the final name, and the
 * closing system call then acts on that pair. A download runs create_temporary(), writes through
 * fd(), then commit(); destroying the Temporary before that unlinks its file. Path strings are
 * built alongside so that errors can name the entry at fault.
 */
#include "common/destination_dir.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "common/tmpfile.hpp"
#include "common/utils.hpp"

namespace tev {

namespace {

// The entry at fault: a link is named as one whatever error opening it gave.
[[noreturn]] void fail_at(int dir, std::string_view name, int err, std::string shown) {
    struct stat st {};
    // Opening a link with O_DIRECTORY and O_NOFOLLOW can report ENOTDIR, just as for a plain file,
    // so the entry itself is examined to tell the two apart. err is a copy, so fstatat may
    // overwrite errno here.
    if ((err == ENOTDIR || err == ELOOP) &&
        ::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        err = ELOOP;
    throw DestinationError(err, std::move(shown));
}

// The directory name below dir, never through a link; made first when missing and create is set.
UniqueFd open_dir_at(int dir, const std::string& name, int access, bool create, const std::string& shown) {
    // walk() passes O_PATH as access, which needs no read permission on the directories in
    // between; open_dir() passes O_RDONLY for a descriptor that can be listed.
    const int flags = access | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(dir, name.c_str(), flags);
    if (fd < 0 && errno == ENOENT && create) {
        // Someone else may make it meanwhile; the open below checks what is there then.
        if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) throw DestinationError(errno, shown);
        fd = ::openat(dir, name.c_str(), flags);
    }
    if (fd < 0) fail_at(dir, name, errno, shown);
    return UniqueFd(fd);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// The base class is initialised before path_, so it copies path before the move empties it.
DestinationError::DestinationError(int err, std::string path)
    : std::system_error(err, std::generic_category(), path), path_(std::move(path)) {}

std::string DestinationError::reason() const {
    if (code().value() == ELOOP) return path_ + " is a symbolic link";
    // The system's text for this borrowed errno would speak of a medium type, so it gets wording
    // of its own.
    if (code().value() == kNotRegularFile) return path_ + " is not a regular file";
    return errno_text(code().value());
}

// Trailing slashes are cut so that path() joins with a single one: "/data//" becomes "/data",
// while "/" keeps its only character. The O_PATH descriptor serves as a starting point for the *at
// calls and cannot be read itself.
DestinationDir::DestinationDir(const std::string& root) : root_(root) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    fd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw DestinationError(errno, root_);
}

std::string DestinationDir::path(std::string_view rel) const {
    if (rel.empty()) return root_;
    return root_ == "/" ? root_ + std::string(rel) : root_ + "/" + std::string(rel);
}

// With last set, the walk stops at the parent of the final name, and *last is a view into rel,
// valid only as long as rel's text. For "a/b/c/" the trailing slash is dropped, the slash at index
// 3 is found, *last becomes "c" and the loop opens "a", then "b".
UniqueFd DestinationDir::walk(std::string_view rel, bool create, std::string_view* last) const {
    // Each name is opened from its parent's descriptor: no path lookup ever passes a name twice, so a
    // link swapped in between two steps is met (and refused) rather than followed.
    UniqueFd cur(::dup(fd_.get()));
    if (!cur) throw DestinationError(errno, root_);
    size_t end_of_walk = rel.size();
    if (last) {
        while (end_of_walk > 0 && rel[end_of_walk - 1] == '/') --end_of_walk;
        const size_t slash = rel.rfind('/', end_of_walk == 0 ? 0 : end_of_walk - 1);
        const size_t begin = slash == std::string_view::npos ? 0 : slash + 1;
        *last = rel.substr(begin, end_of_walk - begin);
        // Such a final name gives the caller no entry of its own to open, rename or remove.
        if (*last == "." || *last == ".." || last->empty()) throw DestinationError(EINVAL, path(rel));
        end_of_walk = begin;
    }
    for (size_t start = 0; start < end_of_walk;) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos || end > end_of_walk) end = end_of_walk;
        const std::string name(rel.substr(start, end - start));
        const std::string shown = path(rel.substr(0, end));
        // Moved on before the checks below, so that a skipped component cannot stall the loop.
        start = end + 1;
        if (name.empty() || name == ".") continue;
        if (name == "..") throw DestinationError(EINVAL, shown);
        // The child is opened while cur still owns the parent; the move assignment closes the
        // parent only afterwards.
        cur = open_dir_at(cur.get(), name, O_PATH, create, shown);
    }
    return cur;
}

UniqueFd DestinationDir::open_dir(std::string_view rel, bool create) const {
    std::string_view last;
    // walk() refuses a rel whose final name is empty or ".", so forms of the root such as "" or
    // "./" are recognised first and handled apart.
    bool names_something = false;
    for (size_t start = 0; start <= rel.size();) {
        size_t end = rel.find('/', start);
        if (end == std::string_view::npos) end = rel.size();
        const std::string_view part = rel.substr(start, end - start);
        if (!part.empty() && part != ".") names_something = true;
        start = end + 1;
    }
    if (!names_something) {
        // Opening "." anew gives a readable descriptor of the root, which the O_PATH one in fd_ is
        // not.
        const int fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) throw DestinationError(errno, root_);
        return UniqueFd(fd);
    }
    UniqueFd parent = walk(rel, create, &last);
    const std::string name(last);
    const std::string shown = path(rel.substr(0, rel.find_last_not_of('/') + 1));
    return open_dir_at(parent.get(), name, O_RDONLY, create, shown);
}

DestinationDir::Parent DestinationDir::open_parent(std::string_view rel, bool create) const {
    std::string_view last;
    UniqueFd dir = walk(rel, create, &last);
    // last points into the caller's rel; the copy lets Parent outlive it.
    return {std::move(dir), std::string(last)};
}

UniqueFd DestinationDir::open_file(std::string_view rel, int flags, mode_t mode, bool create_parents) const {
    Parent p = open_parent(rel, create_parents);
    // Non-blocking until it is known to be a regular file: a FIFO or a device planted under a key's name
    // would otherwise hang the open or every write.
    UniqueFd fd(::openat(p.dir.get(), p.name.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) fail_at(p.dir.get(), p.name, errno, path(rel));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw DestinationError(errno, path(rel));
    // The check uses the open descriptor, so it judges the very entry that was opened, whatever
    // the name refers to by now. A directory gets this far when opened for reading; for writing,
    // openat itself fails with EISDIR.
    if (!S_ISREG(st.st_mode))
        throw DestinationError(S_ISDIR(st.st_mode) ? EISDIR : kNotRegularFile, path(rel));
    // O_NONBLOCK is taken off again unless the caller asked for it.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK) != 0)
        throw DestinationError(errno, path(rel));
    return fd;
}

void DestinationDir::set_times(std::string_view rel, int64_t atime, int64_t mtime) const {
    Parent p = open_parent(rel, false);
    const struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    if (::utimensat(p.dir.get(), p.name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        fail_at(p.dir.get(), p.name, errno, path(rel));
}

bool DestinationDir::exists(std::string_view rel) const {
    Parent p;
    try {
        p = open_parent(rel, false);
    } catch (const DestinationError& e) {
        // Only a missing parent means "does not exist". A link or a plain file in the middle of
        // rel is still thrown, so it is not mistaken for absence.
        if (e.code().value() == ENOENT) return false;
        throw;
    }
    struct stat st {};
    if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT) return false;
    throw DestinationError(errno, path(rel));
}

DestinationDir::Temporary DestinationDir::create_temporary(std::string_view rel) const {
    Temporary t;
    Parent p = open_parent(rel, true);
    t.dir_ = std::move(p.dir);
    t.target_ = std::move(p.name);
    t.shown_target_ = path(rel);
    // With root "/d" and rel "a/b.txt" this is "/d/a/", the shown target less its final name.
    const std::string dir_shown = t.shown_target_.substr(0, t.shown_target_.size() - t.target_.size());
    // O_EXCL makes a name already taken fail with EEXIST, which leads to another name; a different
    // error ends the attempts at once.
    for (int attempt = 0; attempt < kTmpNameAttempts; ++attempt) {
        std::string name = new_own_tmpname();
        // Readable too: a download is verified through the descriptor it was written to.
        const int fd =
            ::openat(t.dir_.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            t.file_.reset(fd);
            // Set only once the file exists: the destructor unlinks by this name, so a failed
            // creation must leave it empty.
            t.name_ = std::move(name);
            t.shown_ = dir_shown + t.name_;
            t.live_ = LiveTmpName(t.shown_);
            return t;
        }
        if (errno != EEXIST) throw DestinationError(errno, dir_shown + name);
    }
    throw DestinationError(EEXIST, dir_shown + ".tevcli.*.tmp");
}

void DestinationDir::Temporary::commit() {
    // A link at the target's name is the user's, not an old copy of the object: refused, not replaced.
    // (Should one appear after this check, renameat replaces the link itself; it never writes through it.)
    struct stat st {};
    // A failing fstatat, as when there is no target yet, is no obstacle and goes on to the rename.
    if (::fstatat(dir_.get(), target_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        throw DestinationError(ELOOP, shown_target_);
    // Both names are relative to the directory opened in create_temporary(), so the rename stays
    // in it even if its path has changed since.
    if (::renameat(dir_.get(), name_.c_str(), dir_.get(), target_.c_str()) != 0)
        throw DestinationError(errno, shown_target_);
    // Reached only after a successful rename; a throw above leaves done_ false, and the destructor
    // removes the temporary file.
    done_ = true;
    live_.release();
}

DestinationDir::Temporary::~Temporary() {
    // Moving from a Temporary empties its dir_, so only the new owner unlinks. The members are
    // destroyed after this body, so dir_ is still open here.
    if (!done_ && dir_ && !name_.empty()) ::unlinkat(dir_.get(), name_.c_str(), 0);
}

void DestinationDir::remove(std::string_view rel, bool is_dir) const {
    Parent p = open_parent(rel, false);
    // unlinkat removes a directory only with AT_REMOVEDIR, and with it nothing else, so is_dir
    // must match the entry.
    if (::unlinkat(p.dir.get(), p.name.c_str(), is_dir ? AT_REMOVEDIR : 0) != 0)
        fail_at(p.dir.get(), p.name, errno, path(rel));
}

void set_fd_times(int fd, int64_t atime, int64_t mtime, const std::string& shown) {
    const struct timespec times[2] = {{static_cast<time_t>(atime), 0}, {static_cast<time_t>(mtime), 0}};
    // Throws a plain std::system_error, which a handler for DestinationError alone does not catch.
    if (::futimens(fd, times) != 0) throw std::system_error(errno, std::generic_category(), shown);
}

}  // namespace tev
