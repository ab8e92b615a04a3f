#pragma once

// The two kinds of side a streamed sync compares: a sorted walk of a local directory and the listing of
// one storage prefix, each pulled one record at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_dict.hpp"
#include "sync/local_list.hpp"
#include "sync/local_walk.hpp"
#include "sync/plan.hpp"
#include "sync/remote_list.hpp"
#include "sync/stream_compare.hpp"

namespace tev {

class Tevra;
class S3Uri;
class S3UriS3;

using NameSink = std::function<void(const std::string& name)>;

// A local directory in key order. MD5s come from the hash cache, or are read when the comparison needs
// them (and then added to the cache). A record's extra field holds what a file-list record keeps.
class LocalWalkStream final : public SyncStream {
  public:
    // Walks the directory `root`, naming entries below `base` as the list does.
    LocalWalkStream(const std::string& root, const std::string& base, const LocalListSettings& settings,
                    bool with_dirs);
    // The records of any sorted local source (several directories, a --files-from list).
    LocalWalkStream(std::unique_ptr<LocalRecordSource> source, const LocalListSettings& settings);
    ~LocalWalkStream() override;

    const SyncRecord* next() override;
    std::optional<std::string> read_md5(const SyncRecord& record) override;
    std::optional<bool> has_multipart_etag(const SyncRecord& record, std::string_view etag) override;

    void on_excluded(NameSink excluded) { walk_->on_excluded(std::move(excluded)); }
    const std::vector<std::string>& unread() const { return walk_->unread(); }
    int64_t count() const { return count_; }
    // What the file system reports for every entry taken, as the list sums it.
    int64_t total_size() const { return total_size_; }
    // After a whole walk: keeps in the cache file what this walk saw, as a whole-tree list does.
    void save_cache();

    // The file-list record of a decision's extra field, with the MD5 when it was known, without its path
    // (path_of): a record's path would go to the process-wide name arena, once for every name planned.
    static FileRecord file_record(std::string_view extra, std::optional<std::string_view> md5, bool is_dir);
    // The local path a decision's extra field holds.
    static std::string_view path_of(std::string_view extra);

  private:
    const LocalListSettings& settings_;
    std::unique_ptr<LocalRecordSource> walk_;
    LocalHashes hashes_;
    SyncRecord out_;
    std::string md5_;
    std::string extra_;
    const LocalWalkRecord* cur_ = nullptr;
    int64_t count_ = 0;
    int64_t total_size_ = 0;
};

// The listing of one storage prefix confined to the names the sources own, with the patterns applied.
// Keys must come in increasing order below the prefix: a listing that does not is refused.
class RemoteListStream final : public SyncStream {
  public:
    RemoteListStream(Tevra& s3, const S3UriS3& uri, SubtreeRoots roots);
    ~RemoteListStream() override;

    const SyncRecord* next() override;

    void on_excluded(NameSink excluded) { excluded_ = std::move(excluded); }
    // Names the refusal gives a reason for are left out, each with an error line.
    using Refusal = std::function<std::optional<std::string>(std::string_view name)>;
    void refuse_with(Refusal refusal) { refusal_ = std::move(refusal); }
    // Keys listed, and of them those inside the sources' subtrees (the refused included).
    int64_t count() const { return count_; }
    int64_t owned() const { return owned_; }
    int64_t refused() const { return refused_; }
    // What the whole listing reported, outside the subtrees and excluded names included.
    int64_t total_size() const { return reader_.total_size(); }
    // The record of an entry of this listing by its relative name; extra: its record's extra field.
    RemoteRecord record(std::string_view name, std::optional<int64_t> size, bool is_dir,
                        std::string_view extra = {}) const;
    // The URI of an entry of this listing by its relative name, and the listed time an extra field holds:
    // what a planned transfer needs, without a record (whose name would stay in the name arena).
    std::string object_uri(std::string_view name) const;
    static std::optional<int64_t> listed_time(std::string_view extra);

  private:
    RemoteListingReader reader_;
    SubtreeRoots roots_;
    std::string prefix_;  // what every key starts with
    std::shared_ptr<const KeyBase> base_;
    NameSink excluded_;
    Refusal refusal_;
    std::string name_;
    std::string md5_;
    RemoteRecord rec_;
    SyncRecord out_;
    std::string extra_;
    int64_t count_ = 0;
    int64_t owned_ = 0;
    int64_t refused_ = 0;
};

// The one storage directory (a prefix ending in "/", or a bucket) the sources name when they are such a
// directory listed recursively, which is what a streamed sync compares; null for anything else.
std::shared_ptr<const S3Uri> storage_directory_source(const std::vector<std::string>& sources,
                                                      bool recursive);

// The comparison of a sync's two streams, their sides as `lists` names them, within the memory a sync's
// kept records may take before they go to a temporary file.
StreamCompareResult compare_sync_streams(SyncStream& src, SyncStream& dst, const SyncLists& lists,
                                         const CompareSettings& settings);

}  // namespace tev
