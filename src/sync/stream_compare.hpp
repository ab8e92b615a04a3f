#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sync/compare.hpp"
#include "sync/spill_store.hpp"

namespace tev {

// One name of one side of a streamed comparison. The views stay valid until the stream's next call of
// next().
struct SyncRecord {
    std::string_view name;
    std::optional<int64_t> size;
    // The content MD5 (32 hex digits) or another ETag text; none when absent, or when not known yet
    // (md5_known false: the stream reads it when the comparison needs it).
    std::optional<std::string_view> md5;
    bool md5_known = true;
    bool is_dir = false;
    // What the caller needs to act on a decision about this name (a local path, status fields), kept
    // with the decision as it is.
    std::string_view extra;
};

// One side of a streamed comparison, pulled record by record.
class SyncStream {
  public:
    virtual ~SyncStream() = default;
    // The next record, names in strictly increasing byte order; null at the end.
    virtual const SyncRecord* next() = 0;
    // The MD5 of the record next() returned last when it was not known; none when there is none to take
    // (md5 checks off). Throws std::system_error when the file cannot be read.
    virtual std::optional<std::string> read_md5(const SyncRecord&) { return std::nullopt; }
    // Whether the local file of the record next() returned last has the ETag of an upload in parts
    // (file_has_multipart_etag); none when unknown or not a local side. Throws std::system_error when
    // the file cannot be read.
    virtual std::optional<bool> has_multipart_etag(const SyncRecord&, std::string_view) {
        return std::nullopt;
    }
};

struct StreamCompareOptions {
    CompareSettings checks;
    bool src_remote = false;
    bool dst_remote = true;
    // Bytes of kept records held in memory; beyond it they go to temporary files.
    size_t memory_budget = size_t{256} << 20;
    std::string tmp_prefix;  // empty: the default temporary-file prefix
};

// One decision of a streamed comparison; the views stay valid until the reader's next call of next().
struct SyncDecision {
    enum Kind : uint8_t { kTransfer, kUpdate, kCopy, kDelete };
    Kind kind = kTransfer;
    uint64_t index = 0;  // the record's position in its stream (the destination's for a deletion)
    std::string_view name;
    std::optional<int64_t> size;
    std::optional<std::string_view> md5;  // as known when decided; a digest as 32 lower-case hex digits
    bool is_dir = false;
    std::string_view extra;
    // kCopy: the destination name that holds the same content, and where it comes from: a source name
    // this run transfers (its index in the source stream) or a destination name that stays as it is.
    std::string_view from;
    uint64_t from_index = 0;
    bool from_source = false;
};

// What one sync run has to do, read back kind by kind: transfers, updates and copies in source order,
// deletions in destination order.
class StreamCompareResult {
  public:
    StreamCompareResult();
    ~StreamCompareResult();
    StreamCompareResult(StreamCompareResult&&) noexcept;
    StreamCompareResult& operator=(StreamCompareResult&&) noexcept;

    uint64_t count(SyncDecision::Kind kind) const { return counts_[kind]; }
    // Whether any kept record went to a temporary file.
    bool spilled() const;

    class Reader {
      public:
        // Null at the end. Throws std::system_error when a temporary file cannot be read.
        const SyncDecision* next();

      private:
        friend class StreamCompareResult;
        Reader(const StreamCompareResult& result, SyncDecision::Kind kind);
        SyncDecision::Kind kind_;
        SpillStore::Reader kept_;
        std::optional<SpillStore::Reader> copies_;
        std::string_view copy_;  // the copy resolution read ahead, or empty
        SyncDecision out_;
        std::string md5_hex_;
    };
    // Several readers can run at once; the result must outlive them.
    Reader read(SyncDecision::Kind kind) const { return Reader(*this, kind); }

  private:
    friend class StreamMerge;
    std::unique_ptr<SpillStore> pending_;  // source names to transfer or copy, in source order
    std::unique_ptr<SpillStore> copies_;   // copy resolutions by source index
    std::unique_ptr<SpillStore> deletes_;  // destination names to delete, in destination order
    uint64_t counts_[4] = {0, 0, 0, 0};
};

// The comparison of a sync run over two sorted streams, in one merge that keeps only the records it
// cannot decide yet (source names to transfer, with their digests; destination names to delete; the
// digests the destination holds) within the memory budget, and a second pass over the kept digests
// that finds copy sources. A name on both sides is the same when its sizes agree (size checks on) and
// then its MD5s (md5 checks on; a directory by its size alone); a multipart ETag without an MD5 is
// compared through the local file (same_by_multipart_etag).
// Throws std::invalid_argument when a stream is not in strictly increasing order, std::system_error
// when a temporary file cannot be written or read.
StreamCompareResult compare_streams(SyncStream& src, SyncStream& dst, const StreamCompareOptions& options);

// Two whole lists compared as sorted streams, a position in a stream being the list's own index.
StreamCompareResult compare_whole_lists(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote,
                                        const CompareSettings& settings);

// Bytes a sync's comparison keeps in memory before its records go to temporary files (TEVCLI_SYNC_MEMORY
// when set, for the tests).
size_t sync_memory_budget();

}  // namespace tev
