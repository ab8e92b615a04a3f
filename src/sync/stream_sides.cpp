/*
 * Adapts a local directory walk and a bucket listing to the record streams that compare_streams
 * merges. Each next() fills one reused record whose views point into the walk or the stream's own
 * buffers, so a record lasts only until the following call. Whatever a later action needs, such as
 * status fields, local path or listed time, is packed as raw bytes into the extra field, which
 * travels with the decision and is unpacked by file_record, path_of, listed_time and record. The
 * closing functions pick out a source that can be listed as a directory and start the comparison.
 */
#include "sync/stream_sides.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "sync/patterns.hpp"

namespace tev {

namespace {

// The status fields of a local record as its extra field carries them, followed by the path.
struct LocalExtra {
    int64_t size;
    int64_t mtime;
    uint64_t dev;
    uint64_t inode;
    // The struct is written and read back as plain bytes, so this type has to stay trivially
    // copyable.
    AttrStat status;
};

}  // namespace

LocalWalkStream::LocalWalkStream(const std::string& root, const std::string& base,
                                 const LocalListSettings& settings, bool with_dirs)
    : LocalWalkStream(std::make_unique<SortedLocalWalk>(root, base, settings, with_dirs), settings) {}

LocalWalkStream::LocalWalkStream(std::unique_ptr<LocalRecordSource> source, const LocalListSettings& settings)
    : settings_(settings), walk_(std::move(source)), hashes_(settings) {}

LocalWalkStream::~LocalWalkStream() = default;

const SyncRecord* LocalWalkStream::next() {
    cur_ = walk_->next();
    if (!cur_) return nullptr;
    const LocalWalkRecord& r = *cur_;
    ++count_;
    // The total adds up st_size, while the record handed out and its extra field carry r.size.
    total_size_ += r.st_size;
    out_ = SyncRecord{};
    out_.name = r.name;
    out_.size = r.size;
    out_.is_dir = r.is_dir;
    out_.md5 = std::nullopt;
    // Known with no MD5 means "none": for directories, or with MD5 checks off, the merge then
    // never asks read_md5. Otherwise the value stays unknown unless the cache has it, and the
    // merge reads the file only when a digest is needed.
    out_.md5_known = r.is_dir || !settings_.md5_check;
    if (!out_.md5_known) {
        const FileStamp stamp{r.dev, r.inode, r.mtime, r.size};
        hashes_.keep(stamp);
        if (std::optional<std::string> md5 = hashes_.cached(stamp)) {
            md5_ = std::move(*md5);
            out_.md5 = md5_;
            out_.md5_known = true;
        }
    }
    const LocalExtra extra{r.size, r.mtime, r.dev, r.inode, r.status};
    extra_.assign(reinterpret_cast<const char*>(&extra), sizeof extra);
    extra_.append(r.full_name);
    out_.extra = extra_;
    return &out_;
}

// Path and stamp come from cur_, not from the argument, so this only works for the record next()
// returned last.
std::optional<std::string> LocalWalkStream::read_md5(const SyncRecord& record) {
    if (!settings_.md5_check || !cur_ || record.is_dir) return std::nullopt;
    return hashes_.read(std::string(cur_->full_name), {cur_->dev, cur_->inode, cur_->mtime, cur_->size});
}

// Tied to cur_ like read_md5. A none from here makes same_by_multipart_etag take the pair as the
// same.
std::optional<bool> LocalWalkStream::has_multipart_etag(const SyncRecord& record, std::string_view etag) {
    if (!settings_.md5_check || !cur_ || record.is_dir) return std::nullopt;
    return hashes_.has_multipart_etag(std::string(cur_->full_name),
                                      {cur_->dev, cur_->inode, cur_->mtime, cur_->size}, etag);
}

void LocalWalkStream::save_cache() {
    hashes_.save();
}

FileRecord LocalWalkStream::file_record(std::string_view extra, std::optional<std::string_view> md5,
                                        bool is_dir) {
    LocalExtra e{};
    // Copied out rather than cast, since in a kept record these bytes follow a name of arbitrary
    // length and may be unaligned. The extra must come from LocalWalkStream::next(), as its length
    // is not checked.
    std::memcpy(&e, extra.data(), sizeof e);
    FileRecord rec;
    rec.is_dir = is_dir;
    rec.size = e.size;
    rec.mtime = e.mtime;
    rec.dev = e.dev;
    rec.inode = e.inode;
    rec.set_sr(e.status);
    if (md5) rec.set_md5(std::string(*md5));
    return rec;
}

// base_ is taken from reader_, so reader_ has to be declared before it.
RemoteListStream::RemoteListStream(Tevra& s3, const S3UriS3& uri, SubtreeRoots roots)
    : reader_(s3, uri, true), roots_(std::move(roots)), base_(reader_.key_base()) {}

RemoteListStream::~RemoteListStream() = default;

const SyncRecord* RemoteListStream::next() {
    const PatternSet& patterns = configured_patterns();
    std::string name;
    while (reader_.next(name, rec_)) {
        if (reader_.named_object()) {
            // The URI names one object, which alone is the listing; it stands for its own name only.
            if (!roots_.keeps(name)) return nullptr;
        } else if (rec_.key_base != base_) {
            // object_uri and record later put base_ in front of every name, so a key with another
            // base would turn into the wrong object.
            throw S3RequestError("Bucket listing returned a key outside the prefix listed: '" +
                                 log_safe(reader_.uri_of(name, rec_)) + "'");
        }
        // Checked before any filter, so names skipped below count too: "b" then "a" throws, and so
        // does "a" twice. The count_ test lets the first name be empty, which would not be greater
        // than the initial empty name_.
        if (count_ > 0 && !(name_ < name))
            throw S3RequestError("Bucket listing is not in key order at '" +
                                 log_safe(reader_.uri_of(name, rec_)) + "'");
        name_ = std::move(name);
        ++count_;
        if (!roots_.keeps(name_)) continue;
        // A name skipped here never reaches the merge, so on the destination side it cannot become
        // a deletion.
        if (!patterns.exclude.empty() && is_excluded(name_, patterns)) {
            if (excluded_) excluded_(name_);
            continue;
        }
        // Counts names that passed the roots and the patterns, including those refused next.
        ++owned_;
        if (refusal_) {
            if (const std::optional<std::string> why = refusal_(name_)) {
                log::error(*why);
                ++refused_;
                continue;
            }
        }
        // md5_known stays true from the default, so a listed object without an MD5 counts as
        // having none and read_md5 is not called.
        out_ = SyncRecord{};
        out_.name = name_;
        out_.size = rec_.size ? std::optional<int64_t>(*rec_.size) : std::nullopt;
        out_.is_dir = rec_.is_dir;
        if (std::optional<std::string> md5 = rec_.md5()) {
            md5_ = std::move(*md5);
            out_.md5 = md5_;
        }
        // The length tells whether there is a time: eight bytes with one, empty without.
        extra_.clear();
        if (rec_.timestamp) {
            const int64_t t = *rec_.timestamp;
            extra_.assign(reinterpret_cast<const char*>(&t), sizeof t);
        }
        out_.extra = extra_;
        return &out_;
    }
    return nullptr;
}

std::string_view LocalWalkStream::path_of(std::string_view extra) {
    return extra.substr(sizeof(LocalExtra));
}

std::optional<int64_t> RemoteListStream::listed_time(std::string_view extra) {
    if (extra.size() != sizeof(int64_t)) return std::nullopt;
    int64_t t = 0;
    std::memcpy(&t, extra.data(), sizeof t);
    return t;
}

std::string RemoteListStream::object_uri(std::string_view name) const {
    return base_->uri + std::string(name);
}

// Rebuilds a listed object from the fields of a decision; the MD5 is not carried over.
RemoteRecord RemoteListStream::record(std::string_view name, std::optional<int64_t> size, bool is_dir,
                                      std::string_view extra) const {
    RemoteRecord rec;
    rec.timestamp = listed_time(extra);
    rec.key_base = base_;
    rec.key_tail = std::string(name);
    if (size) rec.size = *size;
    rec.is_dir = is_dir;
    return rec;
}

std::shared_ptr<const S3Uri> storage_directory_source(const std::vector<std::string>& sources,
                                                      bool recursive) {
    if (sources.size() != 1 || !recursive) return nullptr;
    std::shared_ptr<const S3Uri> parsed;
    try {
        parsed = S3Uri::parse(sources.front());
    } catch (const std::invalid_argument&) {
        return nullptr;  // the whole-list path reports it
    }
    if (parsed->type() != S3UriS3::kType) return nullptr;
    const std::string& key = parsed->as<S3UriS3>().object();
    if ((!key.empty() && key.back() != '/') || key.find_first_of("*?[") != std::string::npos) return nullptr;
    return parsed;
}

StreamCompareResult compare_sync_streams(SyncStream& src, SyncStream& dst, const SyncLists& lists,
                                         const CompareSettings& settings) {
    // The merge keeps a reference to this temporary, which lives until compare_streams has
    // returned. The empty prefix selects the default one for temporary files.
    return compare_streams(src, dst,
                           {.checks = settings,
                            .src_remote = lists.src_side == SyncSide::remote,
                            .dst_remote = lists.dst_side == SyncSide::remote,
                            .memory_budget = sync_memory_budget(),
                            .tmp_prefix = {}});
}

}  // namespace tev
