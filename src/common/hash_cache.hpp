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

    // Reads the part ETags section; false when it is torn or damaged.
    static bool load_parts(const char* data, uint64_t size, std::map<PartsKey, Entry>& out);
};

}  // namespace tev
