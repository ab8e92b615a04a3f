#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/listing.hpp"
#include "common/file_dict.hpp"
#include "common/response.hpp"
#include "common/sorted_dict.hpp"

namespace tev {

class Tevra;
class S3UriS3;

// What the keys of one listing start with, and the URI of that start; shared by its records.
struct KeyBase {
    std::string uri;         // "tevra://bucket/" + prefix
    std::string key_prefix;  // prefix
};

// One stored object as the list-driven commands see it; the remote subset of a file-list record.
struct RemoteRecord {
    CompactOptional<int64_t> size;
    CompactOptional<int64_t> timestamp;  // last modified, Unix seconds (UTC)
    // The object's key is key_base->key_prefix + key_tail: a listing holds its prefix once.
    std::shared_ptr<const KeyBase> key_base;
    ArenaString key_tail;
    // Content MD5, or the ETag text of an object stored in parts; packed, millions of records are listed.
    PackedMd5 packed_md5;
    bool is_dir = false;  // the key ends with "/"

    std::optional<std::string> md5() const { return packed_md5.optional_text(); }
    void set_md5(const std::optional<std::string>& value) { packed_md5 = PackedMd5::from(value); }
    std::string object_key() const { return key_base ? key_base->key_prefix + key_tail : key_tail.str(); }
    std::string object_uri_str() const { return key_base ? key_base->uri + key_tail : key_tail.str(); }
    // An object outside any shared base.
    void set_object(std::string uri, std::string key) {
        key_base = std::make_shared<const KeyBase>(KeyBase{std::move(uri), std::move(key)});
        key_tail = ArenaString();
    }
};

// Relative name to record (exact-case keys, sorted listing), with the first name seen for each content.
class RemoteList {
  public:
    SortedDict<RemoteRecord> entries{false};
    Md5Index by_md5;

    void record_md5(std::string_view name, const std::optional<std::string>& md5) {
        by_md5.record(name, md5);
    }
    std::optional<std::string> find_md5_one(const std::optional<std::string>& md5) const {
        return by_md5.find_one(md5);
    }
    size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }
};

// One storage prefix listed page by page, one record at a time, with the names and records the whole
// listing gives: relative to the prefix's last "/", an object stored in parts with the MD5 of its
// attribute header. Memory holds one page.
class RemoteListingReader {
  public:
    RemoteListingReader(Tevra& s3, const S3UriS3& uri, bool recursive);
    ~RemoteListingReader();
    RemoteListingReader(const RemoteListingReader&) = delete;
    RemoteListingReader& operator=(const RemoteListingReader&) = delete;

    // The next record in the service's order, or false at the end. Service errors propagate. A record
    // below the prefix comes without its key tail, which is its name (names of a stream take no room in
    // the process-wide arena): uri_of() gives its URI, a list that keeps it sets key_tail.
    bool next(std::string& name, RemoteRecord& record);
    std::string uri_of(const std::string& name, const RemoteRecord& record) const;
    // The record returned last is the object the URI names: it alone is the listing, and it ends it.
    bool named_object() const { return named_object_; }
    // What the keys of this listing start with, and its URI: shared by the records below it.
    const std::shared_ptr<const KeyBase>& key_base() const { return key_base_; }
    // What the records so far add up to.
    int64_t total_size() const { return total_size_; }

  private:
    Tevra& s3_;
    std::string uri_;
    std::string object_;
    std::shared_ptr<const KeyBase> key_base_;
    BucketListingStream pages_;
    std::optional<ListingPage> page_;
    size_t at_ = 0;
    int64_t total_size_ = 0;
    bool named_object_ = false;
    bool ended_ = false;
};

struct RemoteListing {
    RemoteList list;
    RemoteList excluded;
    int64_t total_size = 0;  // of everything listed, wildcard misses included
};

// Moves entries the include/exclude patterns reject from the list to the excluded list.
using RemoteFilter = std::function<void(RemoteList& list, RemoteList& excluded)>;

// The configured include/exclude patterns applied to remote names.
RemoteFilter configured_remote_filter();

// Storage URIs (wildcards allowed) as one list keyed by name relative to each listed prefix.
// recursive: none takes the configuration's. ParameterError for an argument that is no storage URI and
// for a bucket or "dir/" named without recursion or wildcard; service errors of header requests propagate.
RemoteListing fetch_remote_list(Tevra& s3, const std::vector<std::string>& args, bool require_attribs = false,
                                std::optional<bool> recursive = std::nullopt,
                                const RemoteFilter& filter = {});

// Refreshes size, md5 and timestamp from the object's headers, the attribute header's md5 first.
void _get_remote_attribs(Tevra& s3, const std::string& uri, RemoteRecord& record);

// Whole-text glob match: "*" and "?" also match "/", "[...]" sets, no escapes, case-sensitive.
bool remote_glob_match(const std::string& pattern, const std::string& text);

// One multi-object delete of the list's objects, in the list's order.
Response object_batch_delete(Tevra& s3, const RemoteList& list);

}  // namespace tev
