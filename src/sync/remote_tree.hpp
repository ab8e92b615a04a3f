#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/patterns.hpp"
#include "sync/remote_list.hpp"
#include "sync/spill_store.hpp"

namespace tev {

// One name of a listed prefix: an object to transfer, or a name the exclude patterns left out. The views
// stay valid until the next call of the reader.
struct RemoteTreeEntry {
    std::string_view name;  // relative, as the whole listing names it
    std::string_view uri;   // the object's tevra:// text
    bool excluded = false;
    CompactOptional<int64_t> size;
    CompactOptional<int64_t> timestamp;
};

// A storage prefix listed recursively for a transfer without a record per object in memory: the listing
// is read one record at a time, counted and written compactly to a spill store, then read back in the
// same order, as often as the transfer needs.
class RemoteTreeList {
  public:
    // patterns: the names they exclude are kept, flagged, in their place. budget: bytes of records held
    // in memory before they go to disk. Service errors propagate.
    RemoteTreeList(Tevra& s3, const S3UriS3& uri, const PatternSet& patterns,
                   size_t budget = kTransferListBudget);

    // False when the listing was not in strictly increasing name order (a name twice, or out of order):
    // the whole-tree list, which sorts and keeps the last record of a name, must serve instead.
    bool ordered() const { return ordered_; }
    uint64_t objects() const { return objects_; }
    bool spilled() const { return store_->spilled(); }

    class Reader {
      public:
        explicit Reader(const SpillStore& store) : reader_(store) {}
        bool next(RemoteTreeEntry& entry);

      private:
        SpillStore::Reader reader_;
    };
    Reader read() const { return Reader(*store_); }

  private:
    void add(const std::string& name, const std::string& uri, const RemoteRecord& rec, bool excluded);

    size_t budget_;
    std::unique_ptr<SpillStore> store_;
    std::string buf_;
    uint64_t objects_ = 0;
    bool ordered_ = true;
};

// The recursive listing of the storage location `text` names, as a stream, into `tree`; left empty when
// the text names no storage location, or when the listing was out of order and the whole list must serve.
void stream_remote_tree(Tevra& s3, const std::string& text, std::optional<RemoteTreeList>& tree);

}  // namespace tev
