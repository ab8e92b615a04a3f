#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/file_dict.hpp"
#include "common/hash_cache.hpp"
#include "sync/patterns.hpp"

namespace tev {

class Config;
class SpillStore;

// What the local list reads from the configuration.
struct LocalListSettings {
    bool recursive = false;
    bool follow_symlinks = false;
    std::vector<std::string> files_from;  // "-" is standard input
    std::string urlencoding_mode = "normal";
    bool md5_check = true;  // "md5" is one of sync_checks
    std::string cache_file;
    int64_t part_size = 0;                 // of this program's uploads in parts (multipart_chunk_size_mb)
    std::string encoding = "UTF-8";        // of file names
    const PatternSet* patterns = nullptr;  // none: configured_patterns()

    static LocalListSettings from_config(const Config& cfg);
};

struct LocalList {
    FileDict list{false};
    bool single_file = false;
    FileDict exclude_list{false};
    // Sum of the sizes the file system reports for every entry stat'ed (directories included).
    int64_t total_size = 0;
    // Relative names ("sub/", "" for an argument itself) of directories that could not be read whole,
    // each reported: what lies below them is unknown, so nothing there may count as removed.
    std::vector<std::string> unread;
    // Sources named on the command line that are not there or cannot be looked at, each reported.
    std::vector<std::string> missing;
};

// The local paths (plain or file://, "-" for standard input) as one list keyed by "/"-separated relative
// name, filtered, with status fields and (md5 checks on) MD5 sums through the hash cache. recursive: none
// means the setting's. Throws ParameterError for an argument that is not a local path, or a directory
// without recursion; std::system_error when an entry's status cannot be read.
LocalList fetch_local_list(const std::vector<std::string>& args, const LocalListSettings& settings,
                           bool is_src = false, std::optional<bool> recursive = std::nullopt,
                           bool with_dirs = false);
// What a caller asks of one listing beyond the configuration.
struct LocalListOptions {
    bool is_src = false;
    std::optional<bool> recursive;  // none: the setting's
    bool with_dirs = false;
    // Names as the file system holds them, control characters kept: a download destination is compared
    // with the keys its files came from, and a file must be the same entry as its object.
    bool verbatim_names = false;
};
// The same with the settings of the configuration.
LocalList fetch_local_list(const std::vector<std::string>& args, const Config& cfg,
                           const LocalListOptions& options = {});

// Reads the hash cache file into `cache`; false when the file is there but could not be read, since then
// nothing shows it is a cache of ours and it must not be saved over.
bool load_hash_cache(HashCache& cache, const std::string& cache_file);
// Saves the cache over a regular file (or where there is none); a failure is only warned about, since
// the next run merely hashes again.
void save_hash_cache(HashCache& cache, const std::string& cache_file);

// The MD5 of a local file named by its file-system bytes, counted in local_md5_file_reads.
std::string local_file_md5(const std::string& fs_path);

// Status fields a local file is known by in the hash cache.
struct FileStamp {
    uint64_t dev = 0;
    uint64_t inode = 0;
    int64_t mtime = 0;
    int64_t size = 0;
};

// Whether a local file has the ETag of an object uploaded in parts: true when one part size that gives the
// ETag's number of parts reproduces it, false when none does, none when the ETag is not such an ETag or no
// part size worth trying gives its number of parts (the content is then unknown). The part ETags come from
// the cache, or from one read of the file (then added); std::system_error when it cannot be read.
std::optional<bool> file_has_multipart_etag(HashCache* cache, const std::string& fs_path,
                                            const FileStamp& stamp, std::string_view etag, int64_t part_size);

// The MD5 sums of the local files of a listing or a transfer, through the hash cache file when one is
// set. The file is read in place (HashCacheReader), never loaded whole; what the run lists and reads is
// kept in key order (on disk beyond a small budget) and merged with the old file at the save, which
// drops the entries of files no longer listed, as HashCache's purge does. Memory stays flat however
// large the tree.
class LocalHashes {
  public:
    explicit LocalHashes(const LocalListSettings& settings);
    ~LocalHashes();
    // The MD5 of a listed regular file (none with md5 checks off, or when it cannot be read), from the
    // cache or read and added.
    std::optional<std::string> md5(const std::string& relative_name, const std::string& full_name,
                                   const FileStamp& stamp);
    // The cached MD5 of a file; none when the cache does not know it.
    std::optional<std::string> cached(const FileStamp& stamp) const;
    // Reads the file's MD5 and adds it to the cache; std::system_error when it cannot be read.
    std::string read(const std::string& full_name, const FileStamp& stamp);
    // An MD5 taken from the file: its entry replaces any other at its stamp.
    void add(const FileStamp& stamp, const std::string& md5);
    // Whether the file has an ETag of an upload in parts (file_has_multipart_etag), through the cache.
    std::optional<bool> has_multipart_etag(const std::string& full_name, const FileStamp& stamp,
                                           std::string_view etag);
    // A listed file: its entry stays at the save.
    void keep(const FileStamp& stamp);
    // Drops the entries no listed file kept and writes the file (not for a --files-from list, nor over a
    // file that could not be read); once.
    void save();

  private:
    void write(const std::string& path);

    const LocalListSettings& settings_;
    HashCacheReader file_;
    HashCache parts_;  // the part ETags, the file's and those read now, with their purge marks
    // MD5s read by this run, the latest of them, by device, inode and time: another name of a file finds
    // its MD5, and an entry read replaces the file's at any size.
    std::map<std::tuple<uint64_t, uint64_t, int64_t>, std::pair<int64_t, std::string>> recent_;
    std::unique_ptr<SpillStore> seen_;  // stamps listed and MD5s read, in key order
    bool writable_ = false;
    bool saved_ = false;
};

// How many files the local lists have read whole to compute an MD5 so far in this process.
uint64_t local_md5_file_reads();

}  // namespace tev
