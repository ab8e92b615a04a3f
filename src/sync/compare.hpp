#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

struct LocalListSettings;

class FileDict;
class RemoteList;

// One side of a comparison, held compactly for lists of millions: names in one arena, a fixed-size entry
// per name with the size and the content MD5 as 16 bytes. Names are added in strictly increasing byte
// order (the sorted listing of a case-sensitive file list).
class CompareList {
  public:
    // Reads the MD5 of an entry added without one (a local file, by name); throws std::system_error when
    // the file cannot be read. Returns none when there is no MD5 to take (md5 checks off).
    using Md5Reader = std::function<std::optional<std::string>(std::string_view name)>;
    // Whether the local file of an entry has the ETag of an upload in parts (file_has_multipart_etag);
    // none when unknown. Throws std::system_error when the file cannot be read.
    using EtagReader = std::function<std::optional<bool>(std::string_view name, std::string_view etag)>;

    void reserve(size_t entries, size_t name_bytes);
    // md5: the content MD5 (32 hex digits), another ETag text (kept as it is), or none when not known
    // yet (md5_known false: the reader is asked when it is needed) or known to be absent.
    // Throws std::invalid_argument for a name not above the last one.
    uint32_t add(std::string_view name, std::optional<int64_t> size, std::optional<std::string_view> md5,
                 bool is_dir = false, bool md5_known = true);
    void set_md5_reader(Md5Reader reader) { reader_ = std::move(reader); }
    void set_etag_reader(EtagReader reader) { etag_reader_ = std::move(reader); }

    size_t size() const { return entries_.size(); }
    std::string_view name(uint32_t i) const;
    std::optional<int64_t> size_of(uint32_t i) const;
    bool is_dir(uint32_t i) const { return entries_[i].flags & kDir; }
    // The MD5 as text (reads it through the reader once when it is not known yet); none when absent.
    std::optional<std::string> md5(uint32_t i);
    // Whether the MD5 is known without asking the reader.
    bool md5_known(uint32_t i) const { return entries_[i].md5_state != kUnknown; }
    // The etag reader's answer for an entry; none without a reader.
    std::optional<bool> has_multipart_etag(uint32_t i, std::string_view etag) const;
    // First index whose name is not below `name`.
    uint32_t lower_bound(std::string_view name) const;

  private:
    enum Md5State : uint8_t { kUnknown, kNone, kDigest, kText };
    enum Flags : uint8_t { kDir = 1, kHasSize = 2 };
    struct Entry {
        uint64_t name_off;
        int64_t size;
        uint64_t md5[2];  // kDigest: the 16 bytes; kText: arena offset and length
        uint32_t name_len;
        uint8_t md5_state;
        uint8_t flags;
    };
    void store_md5(Entry& e, std::optional<std::string_view> md5);
    // Fills an unknown MD5 through the reader; std::system_error propagates, nothing stored then.
    void resolve(uint32_t i);

    std::string arena_;
    std::vector<Entry> entries_;
    Md5Reader reader_;
    EtagReader etag_reader_;
};

struct CompareSettings {
    bool check_size = true;
    bool check_md5 = true;
    bool skip_existing = false;
};

// What one sync run has to do; indices point into the two lists, each vector in sorted name order.
struct CompareResult {
    std::vector<uint32_t> transfers;  // source names missing at the destination, content not there either
    std::vector<uint32_t> updates;    // source names present at the destination with other content
    struct Copy {
        uint32_t index;       // the source entry
        std::string from;     // destination-relative name holding the same content
        uint32_t from_index;  // that name's entry: in the source list (transferred this run) or destination
        bool from_source;
    };
    std::vector<Copy> copies;       // content the destination already holds under another name
    std::vector<uint32_t> deletes;  // destination names without a counterpart in the source
};

// The two kinds of list as one side of a comparison, entry i being the i-th name of the sorted listing.
// A local entry whose MD5 is not known yet is read through the list when the comparison needs it, and
// its part ETags by the settings' rules.
CompareList compare_side(FileDict& list, const LocalListSettings& settings);
CompareList compare_side(const RemoteList& list);

// The answer for a name whose remote side holds the ETag of an upload in parts and no MD5: whether the
// local file has that ETag, or (unknown, or no local side) the sizes alone, as said.
bool same_by_multipart_etag(std::string_view name, std::optional<bool> local_has_etag);

// Decides, name by name, between nothing, transfer, replacing transfer, copy at the destination and
// deletion: the two lists go through the streamed comparison (compare_streams) as sorted streams, so
// whole lists and streamed sides are decided by the same rules. A destination name whose content this run
// replaces is never offered as a copy source: a copy taken after the replacement would carry the wrong
// content. Throws std::system_error when a temporary file of the comparison cannot be written or read.
CompareResult compare_filelists(CompareList& src, CompareList& dst, bool src_remote, bool dst_remote,
                                const CompareSettings& settings);

}  // namespace tev
