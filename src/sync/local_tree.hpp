#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sync/local_list.hpp"
#include "sync/spill_store.hpp"

namespace tev {

// One name of a listed tree: a file to transfer, or a name the exclude patterns left out. The views stay
// valid until the next call of the reader.
struct LocalTreeEntry {
    std::string_view name;  // relative, "/"-separated
    std::string_view full_name;
    bool excluded = false;  // only the name is set
    FileStamp stamp;        // at the walk
};

// A local directory listed for a recursive transfer without a record per file in memory: one sorted walk
// counts the files and writes a compact record of each (and of each excluded name) to a spill store, in
// the order the whole-tree list gives its keys; the transfer reads them back, as often as it needs.
class LocalTreeList {
  public:
    // Walks the directory root (as typed), named below base as the list names it. hashes: every file
    // listed keeps its cache entry. budget: bytes of records held in memory before they go to disk.
    LocalTreeList(const std::string& root, const std::string& base, const LocalListSettings& settings,
                  LocalHashes* hashes = nullptr, size_t budget = kTransferListBudget);

    uint64_t files() const { return files_; }
    // Relative names ("sub/", "" for the root) of directories that could not be read whole (reported).
    const std::vector<std::string>& unread() const { return unread_; }
    bool spilled() const { return store_.spilled(); }

    class Reader {
      public:
        explicit Reader(const SpillStore& store) : reader_(store) {}
        bool next(LocalTreeEntry& entry);

      private:
        SpillStore::Reader reader_;
    };
    Reader read() const { return Reader(store_); }

  private:
    SpillStore store_;
    uint64_t files_ = 0;
    std::vector<std::string> unread_;
};

// Where a transfer of these local arguments can walk one tree as a stream: a single directory (plain
// path or file://) with recursion on and no --files-from. None otherwise: the whole-tree list serves.
struct LocalTreeRoot {
    std::string path;  // as typed
    std::string base;  // what its relative names start with
};
std::optional<LocalTreeRoot> streamable_tree(const std::vector<std::string>& args,
                                             const LocalListSettings& settings);

}  // namespace tev
