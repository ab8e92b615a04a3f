#pragma once

#include <sys/types.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/tmpfile.hpp"

namespace tev {

// A descriptor closed once, by its last owner.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

  private:
    int fd_ = -1;
};

// A failure below a destination; path() is the entry at fault (a link, a file where a directory was
// needed), shown as the root followed by the relative name up to that entry.
// The error of an entry that is neither a regular file nor a directory (a FIFO, a device, a socket); an
// errno nothing else here produces.
inline constexpr int kNotRegularFile = EMEDIUMTYPE;

class DestinationError : public std::system_error {
  public:
    DestinationError(int err, std::string path);
    const std::string& path() const { return path_; }
    // One short reason for a message line: "PATH is a symbolic link" for a link, else the system's text.
    std::string reason() const;

  private:
    std::string path_;
};

// The root of a download. Every entry below it is reached one name at a time from a descriptor of the
// root, opened without following symbolic links (O_NOFOLLOW) and created with the *at calls, so a link
// planted below the destination, before or during a run, can never lead a write, a rename or a change of
// attributes out of it: the entry that would need to pass a link fails with ELOOP instead. The root
// itself may be a link; the user named it.
//
// Relative names are "/"-separated; empty and "." components name nothing, ".." is refused (EINVAL).
// Every failure is a DestinationError.
class DestinationDir {
  public:
    // Opens an existing directory.
    explicit DestinationDir(const std::string& root);

    const std::string& root() const { return root_; }
    int fd() const { return fd_.get(); }
    // The root joined with a relative name, for messages.
    std::string path(std::string_view rel) const;

    // The directory at rel ("" is the root); missing ones (and their parents) are made when create is set.
    UniqueFd open_dir(std::string_view rel, bool create) const;

    // The parent directory of rel (made with its parents when create is set) and rel's last name.
    struct Parent {
        UniqueFd dir;
        std::string name;
    };
    Parent open_parent(std::string_view rel, bool create) const;

    // Opens the regular file rel with open(2) flags (O_NOFOLLOW and O_CLOEXEC are added); parents as
    // open_parent. Anything else at that name fails: EISDIR, or kNotRegularFile.
    UniqueFd open_file(std::string_view rel, int flags, mode_t mode, bool create_parents) const;

    // Sets both times (whole seconds) of rel itself, a link included, never what it points to; needs no
    // read permission on rel.
    void set_times(std::string_view rel, int64_t atime, int64_t mtime) const;

    // Whether rel exists (false when a parent is missing), without following a link at its last name (a
    // link there counts as existing).
    bool exists(std::string_view rel) const;

    // A new file readable and writable by its owner only, named ".tevcli.<random>.tmp", in the directory
    // that is to hold rel (made with its parents); commit() renames it over rel within that directory,
    // and refuses (ELOOP) when rel is a symbolic link.
    // Dropped without commit(), the file is removed.
    class Temporary {
      public:
        Temporary(Temporary&&) = default;
        // Assigning over a live temporary would drop its file without removing it.
        Temporary& operator=(Temporary&&) = delete;
        ~Temporary();
        int fd() const { return file_.get(); }
        const std::string& shown_name() const { return shown_; }
        void commit();

      private:
        friend class DestinationDir;
        Temporary() = default;
        UniqueFd dir_, file_;
        std::string name_, target_, shown_, shown_target_;
        LiveTmpName live_;  // removed by path should the process end without unwinding
        bool done_ = false;
    };
    Temporary create_temporary(std::string_view rel) const;

    // Removes the file (or empty directory) rel; a link is removed itself, never followed.
    void remove(std::string_view rel, bool is_dir) const;

  private:
    UniqueFd walk(std::string_view rel, bool create, std::string_view* last) const;

    std::string root_;
    UniqueFd fd_;
};

// Sets access and modification time (whole seconds) of an open file or directory.
void set_fd_times(int fd, int64_t atime, int64_t mtime, const std::string& shown);

}  // namespace tev
