#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tev {

// One entry of a cache file: an MD5 (or, among the part ETags, the digest part of an ETag) of the
// content a file had at a modification time and size. Laid out as the file holds it.
struct HashCacheRecord {
    uint64_t dev = 0;
    uint64_t inode = 0;
    int64_t mtime = 0;
    int64_t size = 0;
    std::array<unsigned char, 16> md5{};
};
// A part ETag entry: its record and the part size it was computed for.
struct HashCachePartsRecord {
    HashCacheRecord entry;
    int64_t part_size = 0;
    bool marked = false;  // for purge: not listed again by this run
};
// Key order of the file: device, inode, modification time.
bool hash_cache_key_less(const HashCacheRecord& a, const HashCacheRecord& b);

// A cache file read in place, for trees too large to hold their cache in memory: open checks the whole
// file once as it reads it through (never holding it), keeping the first key of every block of records;
// a lookup then reads one block. The part ETags, which few files have, are held in memory.
class HashCacheReader {
  public:
    HashCacheReader() = default;
    ~HashCacheReader();
    HashCacheReader(const HashCacheReader&) = delete;
    HashCacheReader& operator=(const HashCacheReader&) = delete;

    // Same outcomes as HashCache::load: false (with a warning) for a file of another version, a torn or
    // damaged one; std::system_error when it cannot be opened or read; ParameterError when it is not a
    // cache file of this program.
    bool open(const std::string& path);
    bool is_open() const { return fd_ >= 0; }
    // The record at (dev, inode, mtime); std::system_error when the file cannot be read.
    std::optional<HashCacheRecord> find(uint64_t dev, uint64_t inode, int64_t mtime) const;
    const std::vector<HashCachePartsRecord>& parts() const { return parts_; }

    // The records in key order, a block at a time.
    class Cursor {
      public:
        explicit Cursor(const HashCacheReader& file) : file_(file) {}
        bool next(HashCacheRecord& out);

      private:
        const HashCacheReader& file_;
        std::vector<HashCacheRecord> buf_;
        uint64_t at_ = 0;  // records read so far
        size_t pos_ = 0;
    };

  private:
    // Reads records [first, first + n) into out; std::system_error when it cannot.
    void read_records(uint64_t first, size_t n, std::vector<HashCacheRecord>& out) const;

    std::string path_;
    int fd_ = -1;
    uint64_t count_ = 0;
    std::vector<HashCacheRecord> block_starts_;  // first record of every block
    std::vector<HashCachePartsRecord> parts_;
    mutable std::vector<HashCacheRecord> block_;  // the block read last
    mutable uint64_t block_no_ = UINT64_MAX;
};

// Writes a cache file: records added in increasing key order, then the part ETags, into a temporary file
// beside `path` (mode 0600) that commit renames over it, so readers see the old file or the new one.
// Throws std::system_error; the old file is then intact and the temporary one removed.
class HashCacheWriter {
  public:
    explicit HashCacheWriter(const std::string& path);
    ~HashCacheWriter();
    HashCacheWriter(const HashCacheWriter&) = delete;
    HashCacheWriter& operator=(const HashCacheWriter&) = delete;

    void add(const HashCacheRecord& record);
    // Unmarked part ETag entries are kept, in the order given.
    void commit(const std::vector<HashCachePartsRecord>& parts);

  private:
    void flush();

    std::string path_;
    std::string tmp_;
    int fd_ = -1;
    std::vector<HashCacheRecord> buf_;
    uint64_t count_ = 0;
    uint64_t checksum_;
};

// MD5 sums of local files kept between runs, keyed by device, inode, modification time (whole seconds)
// and size, and beside them the ETags a file would have if uploaded in parts of a given size. The file is
// private to the program: a small header (magic, version, count, checksum) and fixed-size entries sorted
// by key, so loading is one read and a linear check; part ETags follow in a section of their own, and a
// file without any is written as before, so older files and older readers keep working.
class HashCache {
  public:
    void add(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, const std::string& md5);
    std::optional<std::string> md5(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size) const;
    // The digest part of the ETag of a file cut into parts of part_size bytes (32 hex digits).
    void add_parts(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, int64_t part_size,
                   const std::string& digest_hex);
    std::optional<std::string> parts_digest(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size,
                                            int64_t part_size) const;
    void mark_all_for_purge();
    void unmark_for_purge(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size);
    // Drops every inode that still has a marked entry, with all of its entries.
    void purge();
    // Writes a temporary file beside `path` (mode 0600) and renames it over `path`, so readers see the
    // old file or the new one, never a torn one. Throws std::system_error; the old file is then intact.
    void save(const std::string& path);
    // Replaces the cache with the file's content. A file of another version, a torn or damaged file is
    // ignored with a warning and the cache stays as it was; false then. Throws std::system_error when
    // the file cannot be opened or read, and ParameterError when it is not a cache file of this program
    // (the caller must then not save over it).
    bool load(const std::string& path);

    size_t size() const;
    // The part ETag entries with their purge marks, in key order.
    std::vector<HashCachePartsRecord> parts() const;

  private:
    struct Key {
        uint64_t dev;
        uint64_t inode;
        int64_t mtime;
        bool operator==(const Key&) const = default;
        auto operator<=>(const Key&) const = default;
    };
    struct KeyHash {
        size_t operator()(const Key& k) const noexcept;
    };
    struct Entry {
        Key key;
        int64_t size;
        std::array<unsigned char, 16> md5;
        bool marked;
    };

    Entry* find(const Key& key);
    const Entry* find(const Key& key) const;
    // Folds the entries added since the last load or merge into the sorted array.
    void merge();

    std::vector<Entry> sorted_;                      // loaded or merged, sorted by key, unique
    std::unordered_map<Key, Entry, KeyHash> added_;  // keys not in sorted_
    // Part ETags by key and part size; few files are uploaded in parts, so an ordered map will do.
    using PartsKey = std::pair<Key, int64_t>;
    std::map<PartsKey, Entry> parts_;
};

}  // namespace tev
