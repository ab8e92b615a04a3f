#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/attrs.hpp"
#include "sync/local_entry.hpp"
#include "sync/local_list.hpp"

namespace tev {

// One entry of a sorted local walk. The views stay valid until the next call of next().
struct LocalWalkRecord {
    std::string_view name;       // relative, "/"-separated; a directory's ends with "/"
    std::string_view full_name;  // the local path as found
    bool is_dir = false;
    int64_t size = 0;  // 0 for a directory
    int64_t mtime = 0;
    uint64_t dev = 0;
    uint64_t inode = 0;
    // The status the list keeps (links followed), and the size the file system gives, directories
    // included.
    AttrStat status;
    int64_t st_size = 0;
};

// A local tree in the byte order of its relative names (the order the service lists keys in), one
// record at a time: each directory's entries are sorted by name, with "/" appended to directories, and
// walked depth first in that order, so memory holds one directory's names per level, never the tree.
// Entries are taken and skipped as the whole-tree list takes them (links, patterns, special files,
// unreadable directories), and the same relative names come out.
class SortedLocalWalk {
  public:
    // Walks the directory `root` (as typed), naming entries below `base` as the list does; with_dirs:
    // directories are records of their own.
    SortedLocalWalk(const std::string& root, const std::string& base, const LocalListSettings& settings,
                    bool with_dirs);
    ~SortedLocalWalk();
    SortedLocalWalk(const SortedLocalWalk&) = delete;
    SortedLocalWalk& operator=(const SortedLocalWalk&) = delete;

    // The next record, or null at the end.
    const LocalWalkRecord* next();
    // Called with the relative name of each entry the patterns exclude, as the walk passes it (once for
    // names read twice, as the whole-tree list's exclude list holds them).
    void on_excluded(std::function<void(const std::string& name)> excluded) {
        excluded_ = std::move(excluded);
    }
    // Relative names ("sub/", "" for the root) of directories that could not be read whole, so far.
    const std::vector<std::string>& unread() const { return unread_; }

  private:
    struct Frame;
    struct Item;
    void push_frame(std::string rel_root, const std::vector<const Item*>& dirs, const Frame* parent);
    // Handles the run of items under one name at the current position; true when it yields a record.
    bool take_run(Frame& f);
    bool take_file(Frame& f, const Item& it);
    bool take_dir(Frame& f, const Item& it);
    bool follows(const Frame& f, const Item& it) const;
    bool excluded(const std::string& name);
    void take(std::string name, const std::string& full, bool is_dir, const struct stat& st);

    const LocalListSettings& settings_;
    const PatternSet& patterns_;
    local_entry::Names names_;
    bool with_dirs_;
    std::vector<std::unique_ptr<Frame>> frames_;
    std::vector<std::string> unread_;
    std::function<void(const std::string&)> excluded_;
    std::string last_excluded_;  // names that come out the same (control characters replaced) come together
    std::string name_, full_;
    LocalWalkRecord rec_;
};

}  // namespace tev
