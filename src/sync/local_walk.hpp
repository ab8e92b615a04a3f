#pragma once

#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/attrs.hpp"
#include "sync/local_entry.hpp"
#include "sync/local_list.hpp"
#include "sync/spill_store.hpp"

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

// Local entries in the byte order of their relative names, one record at a time.
class LocalRecordSource {
  public:
    virtual ~LocalRecordSource() = default;
    // The next record, or null at the end.
    virtual const LocalWalkRecord* next() = 0;
    // Called with the relative name of each entry the patterns exclude, as the source passes it.
    virtual void on_excluded(std::function<void(const std::string& name)> excluded) = 0;
    // Relative names ("sub/", "" for a source itself) of directories that could not be read whole, so far.
    virtual const std::vector<std::string>& unread() const = 0;
};

// A local tree in the byte order of its relative names (the order the service lists keys in), one
// record at a time: each directory's entries are sorted by name, with "/" appended to directories, and
// walked depth first in that order, so memory holds one directory's names per level, never the tree.
// Entries are taken and skipped as the whole-tree list takes them (links, patterns, special files,
// unreadable directories), and the same relative names come out.
class SortedLocalWalk final : public LocalRecordSource {
  public:
    // Walks the directory `root` (as typed), naming entries below `base` as the list does; with_dirs:
    // directories are records of their own.
    SortedLocalWalk(const std::string& root, const std::string& base, const LocalListSettings& settings,
                    bool with_dirs);
    ~SortedLocalWalk() override;
    SortedLocalWalk(const SortedLocalWalk&) = delete;
    SortedLocalWalk& operator=(const SortedLocalWalk&) = delete;

    // The next record, or null at the end.
    const LocalWalkRecord* next() override;
    // Excluded names are passed once for names read twice, as the whole-tree list's exclude list holds them.
    void on_excluded(std::function<void(const std::string& name)> excluded) override {
        excluded_ = std::move(excluded);
    }
    const std::vector<std::string>& unread() const override { return unread_; }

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

// One source of a merge, opened only when the merge reaches the least name it can hold, and closed when
// it ends: sources in ranges of their own (each directory named by its own base) are read one after the
// other, so memory holds one walk at a time however many sources there are.
struct LazyLocalSource {
    std::string least_name;
    std::function<std::unique_ptr<LocalRecordSource>()> open;
};

// Several sources as one, in name order; where two hold the same name, the later source's entry is taken,
// as a whole list of several sources keeps the last one set.
class MergedLocalSources final : public LocalRecordSource {
  public:
    explicit MergedLocalSources(std::vector<LazyLocalSource> sources);
    ~MergedLocalSources() override;
    const LocalWalkRecord* next() override;
    void on_excluded(std::function<void(const std::string& name)> excluded) override;
    const std::vector<std::string>& unread() const override;

  private:
    struct Source {
        LazyLocalSource lazy;
        std::unique_ptr<LocalRecordSource> open;
        const LocalWalkRecord* cur = nullptr;
    };
    bool later(size_t a, size_t b) const;
    void open_due();
    void advance(size_t i);
    size_t pop();
    std::vector<Source> sources_;  // in the order given: the later wins a name
    std::vector<size_t> waiting_;  // not opened yet, the least first name last
    std::vector<size_t> heap_;     // sources with a current record, the least name on top
    size_t taken_ = SIZE_MAX;      // the source whose record was handed out last, advanced on the next call
    std::function<void(const std::string&)> excluded_;
    std::vector<std::string> closed_unread_;  // of the sources that ended
    mutable std::vector<std::string> unread_;
    std::string name_;
};

// The files a --files-from list names below a source directory, in name order whatever the list's order,
// each once: the names are sorted through a spill store, so memory holds no record per name. A name
// outside the directory is skipped with a warning; entries are taken as a walk takes them.
class FileListSource final : public LocalRecordSource {
  public:
    FileListSource(const std::string& root, const std::string& base, const LocalListSettings& settings);
    ~FileListSource() override;
    const LocalWalkRecord* next() override;
    void on_excluded(std::function<void(const std::string& name)> excluded) override {
        excluded_ = std::move(excluded);
    }
    const std::vector<std::string>& unread() const override { return unread_; }

  private:
    const LocalListSettings& settings_;
    const PatternSet& patterns_;
    local_entry::Names names_;
    std::unique_ptr<SpillStore> names_store_;  // "relative name\0full path", sorted by name
    std::optional<SpillStore::Reader> reader_;
    std::vector<std::string> unread_;
    std::function<void(const std::string&)> excluded_;
    std::string name_, full_;
    LocalWalkRecord rec_;
};

// The path and listing base of an argument that names a local directory (plain path or file://); none
// for anything else (a file, standard input, a name that is not there, not a local path).
std::optional<std::pair<std::string, std::string>> local_directory_arg(const std::string& arg,
                                                                       const LocalListSettings& settings);

// The sources of a sync as one sorted record source when they can be read so: directories (plain paths
// or file://) listed recursively, or one directory with --files-from. Null otherwise (a single file,
// standard input): the whole list serves.
std::unique_ptr<LocalRecordSource> local_sync_sources(const std::vector<std::string>& args,
                                                      const LocalListSettings& settings, bool with_dirs);

}  // namespace tev
