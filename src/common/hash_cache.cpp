#include "common/hash_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <system_error>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

constexpr char kMagic[8] = {'T', 'E', 'V', 'H', 'C', 'A', 'C', 'H'};
constexpr uint32_t kVersion = 1;
constexpr uint32_t kVersionWithParts = 2;  // version 1 followed by the part ETags

// On disk, native byte order (the file never leaves the machine): the header, then `count` records.
struct FileHeader {
    char magic[8];
    uint32_t version;
    uint32_t record_size;
    uint64_t count;
    uint64_t checksum;  // over the records, catches torn and damaged files
};
struct FileRecord {
    uint64_t dev;
    uint64_t inode;
    int64_t mtime;
    int64_t size;
    unsigned char md5[16];
};
struct PartsHeader {
    uint64_t count;
    uint64_t checksum;
};
struct PartsRecord {
    uint64_t dev;
    uint64_t inode;
    int64_t mtime;
    int64_t size;
    int64_t part_size;
    unsigned char digest[16];
};
static_assert(sizeof(FileHeader) == 32 && sizeof(FileRecord) == 48);
static_assert(sizeof(PartsHeader) == 16 && sizeof(PartsRecord) == 56);

// Cheap 64-bit mix over whole words; a damaged record changes it with near certainty.
uint64_t checksum_words(const uint64_t* words, size_t n) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (size_t i = 0; i < n; ++i) {
        h ^= words[i];
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    return h;
}

std::optional<std::array<unsigned char, 16>> parse_md5_hex(const std::string& hex) {
    if (hex.size() != 32) return std::nullopt;
    std::array<unsigned char, 16> out{};
    for (size_t i = 0; i < 32; ++i) {
        const char c = hex[i];
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        out[i / 2] = static_cast<unsigned char>(out[i / 2] | (i % 2 ? v : v << 4));
    }
    return out;
}

std::string md5_to_hex(const std::array<unsigned char, 16>& md5) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(32, '0');
    for (size_t i = 0; i < 16; ++i) {
        out[2 * i] = kDigits[md5[i] >> 4];
        out[2 * i + 1] = kDigits[md5[i] & 15];
    }
    return out;
}

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

void write_all(int fd, const char* data, size_t size, const std::string& path) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, path);
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Closes the descriptor and removes the temporary file unless released.
struct TempFile {
    std::string path;
    int fd = -1;
    ~TempFile() {
        if (fd >= 0) ::close(fd);
        if (!path.empty()) ::unlink(path.c_str());
    }
};

void warn_ignored(const std::string& path, const char* why) {
    log::warning("Ignoring the hash cache file " + log_safe(path) + ": " + why);
}

}  // namespace

size_t HashCache::KeyHash::operator()(const Key& k) const noexcept {
    // splitmix64 finaliser over the combined fields: inode numbers are dense, so spread them.
    uint64_t h = k.inode ^ (k.dev * 0x9e3779b97f4a7c15ULL) ^ (static_cast<uint64_t>(k.mtime) << 32);
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(h);
}

HashCache::Entry* HashCache::find(const Key& key) {
    return const_cast<Entry*>(static_cast<const HashCache*>(this)->find(key));
}

const HashCache::Entry* HashCache::find(const Key& key) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [](const Entry& e, const Key& k) { return e.key < k; });
    if (it != sorted_.end() && it->key == key) return &*it;
    auto a = added_.find(key);
    return a == added_.end() ? nullptr : &a->second;
}

size_t HashCache::size() const {
    return sorted_.size() + added_.size();
}

void HashCache::add(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, const std::string& md5) {
    if (dev == 0 || inode == 0) return;
    auto digest = parse_md5_hex(md5);
    if (!digest) return;  // only computed MD5 sums are ever cached
    const Key key{dev, inode, mtime};
    const Entry entry{key, size, *digest, false};
    if (Entry* e = find(key)) {
        *e = entry;
        return;
    }
    added_.insert_or_assign(key, entry);
}

std::optional<std::string> HashCache::md5(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size) const {
    const Entry* e = find(Key{dev, inode, mtime});
    if (!e || e->size != size) return std::nullopt;
    return md5_to_hex(e->md5);
}

void HashCache::add_parts(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, int64_t part_size,
                          const std::string& digest_hex) {
    if (dev == 0 || inode == 0 || part_size <= 0) return;
    auto digest = parse_md5_hex(digest_hex);
    if (!digest) return;
    const Key key{dev, inode, mtime};
    parts_.insert_or_assign(PartsKey{key, part_size}, Entry{key, size, *digest, false});
}

std::optional<std::string> HashCache::parts_digest(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size,
                                                   int64_t part_size) const {
    auto it = parts_.find(PartsKey{Key{dev, inode, mtime}, part_size});
    if (it == parts_.end() || it->second.size != size) return std::nullopt;
    return md5_to_hex(it->second.md5);
}

void HashCache::mark_all_for_purge() {
    for (auto& e : sorted_) e.marked = true;
    for (auto& [k, e] : added_) e.marked = true;
    for (auto& [k, e] : parts_) e.marked = true;
}

void HashCache::unmark_for_purge(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size) {
    const Key key{dev, inode, mtime};
    Entry* e = find(key);
    if (e && e->size == size) e->marked = false;
    for (auto it = parts_.lower_bound(PartsKey{key, INT64_MIN}); it != parts_.end() && it->first.first == key;
         ++it)
        if (it->second.size == size) it->second.marked = false;
}

void HashCache::merge() {
    if (added_.empty()) return;
    const size_t old = sorted_.size();
    sorted_.reserve(old + added_.size());
    for (auto& [k, e] : added_) sorted_.push_back(e);
    added_.clear();
    auto by_key = [](const Entry& a, const Entry& b) { return a.key < b.key; };
    std::sort(sorted_.begin() + static_cast<ptrdiff_t>(old), sorted_.end(), by_key);
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<ptrdiff_t>(old), sorted_.end(), by_key);
}

void HashCache::purge() {
    merge();
    // An inode goes whole, with its part ETags, when any of its entries of either kind is marked.
    std::set<std::pair<uint64_t, uint64_t>> dropped;
    for (const auto& [k, e] : parts_)
        if (e.marked) dropped.emplace(e.key.dev, e.key.inode);
    // Entries of one inode are adjacent in key order: drop each run that holds a mark.
    std::vector<Entry> kept;
    kept.reserve(sorted_.size());
    for (size_t i = 0; i < sorted_.size();) {
        size_t j = i;
        bool marked = false;
        while (j < sorted_.size() && sorted_[j].key.dev == sorted_[i].key.dev &&
               sorted_[j].key.inode == sorted_[i].key.inode) {
            marked = marked || sorted_[j].marked;
            ++j;
        }
        const std::pair<uint64_t, uint64_t> inode{sorted_[i].key.dev, sorted_[i].key.inode};
        if (marked)
            dropped.insert(inode);
        else if (!dropped.count(inode))
            kept.insert(kept.end(), sorted_.begin() + static_cast<ptrdiff_t>(i),
                        sorted_.begin() + static_cast<ptrdiff_t>(j));
        i = j;
    }
    sorted_.swap(kept);
    std::erase_if(parts_, [&dropped](const auto& p) {
        return dropped.count({p.first.first.dev, p.first.first.inode}) > 0;
    });
}

void HashCache::save(const std::string& path) {
    merge();
    std::vector<FileRecord> records(sorted_.size());
    for (size_t i = 0; i < sorted_.size(); ++i) {
        const Entry& e = sorted_[i];
        FileRecord& r = records[i];
        std::memset(&r, 0, sizeof r);
        r.dev = e.key.dev;
        r.inode = e.key.inode;
        r.mtime = e.key.mtime;
        r.size = e.size;
        std::memcpy(r.md5, e.md5.data(), 16);
    }
    std::vector<PartsRecord> parts;
    parts.reserve(parts_.size());
    for (const auto& [k, e] : parts_) {
        PartsRecord r{};
        r.dev = e.key.dev;
        r.inode = e.key.inode;
        r.mtime = e.key.mtime;
        r.size = e.size;
        r.part_size = k.second;
        std::memcpy(r.digest, e.md5.data(), 16);
        parts.push_back(r);
    }
    const PartsHeader parts_header{parts.size(),
                                   checksum_words(reinterpret_cast<const uint64_t*>(parts.data()),
                                                  parts.size() * sizeof(PartsRecord) / sizeof(uint64_t))};
    FileHeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = parts.empty() ? kVersion : kVersionWithParts;
    header.record_size = sizeof(FileRecord);
    header.count = records.size();
    header.checksum = checksum_words(reinterpret_cast<const uint64_t*>(records.data()),
                                     records.size() * sizeof(FileRecord) / sizeof(uint64_t));

    // Same directory as the target, so the rename never crosses file systems.
    TempFile tmp;
    std::string name = path + ".XXXXXX";
    tmp.fd = ::mkstemp(name.data());  // mode 0600
    if (tmp.fd < 0) throw_errno(errno, name);
    tmp.path = name;
    write_all(tmp.fd, reinterpret_cast<const char*>(&header), sizeof header, name);
    write_all(tmp.fd, reinterpret_cast<const char*>(records.data()), records.size() * sizeof(FileRecord),
              name);
    if (!parts.empty()) {
        write_all(tmp.fd, reinterpret_cast<const char*>(&parts_header), sizeof parts_header, name);
        write_all(tmp.fd, reinterpret_cast<const char*>(parts.data()), parts.size() * sizeof(PartsRecord),
                  name);
    }
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) throw_errno(errno, name);
    if (::rename(name.c_str(), path.c_str()) != 0) throw_errno(errno, path);
    tmp.path.clear();
}

bool HashCache::load(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};

    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno(errno, path);
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    std::vector<uint64_t> words((file_size + 7) / 8);
    char* buf = reinterpret_cast<char*>(words.data());
    uint64_t got = 0;
    while (got < file_size) {
        const ssize_t n = ::read(fd, buf + got, file_size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno(errno, path);
        }
        if (n == 0) break;
        got += static_cast<uint64_t>(n);
    }

    // Any other file was named by mistake: it is someone's data, never ours to overwrite.
    if (got < sizeof kMagic || std::memcmp(buf, kMagic, sizeof kMagic) != 0)
        throw ParameterError("The hash cache file " + log_safe(path) +
                             " is not a cache file of this program; refusing to read or overwrite it");
    FileHeader header{};
    if (got < sizeof header) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }
    std::memcpy(&header, buf, sizeof header);
    if ((header.version != kVersion && header.version != kVersionWithParts) ||
        header.record_size != sizeof(FileRecord)) {
        warn_ignored(path, "written in another format version");
        return false;
    }
    if (header.count > (got - sizeof header) / sizeof(FileRecord)) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }
    const uint64_t main_end = sizeof header + header.count * sizeof(FileRecord);
    std::map<PartsKey, Entry> parts;
    if (header.version == kVersion ? got != main_end : !load_parts(buf + main_end, got - main_end, parts)) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }
    const uint64_t* payload = words.data() + sizeof header / 8;
    if (checksum_words(payload, header.count * sizeof(FileRecord) / 8) != header.checksum) {
        warn_ignored(path, "the file is damaged");
        return false;
    }
    const auto* records = reinterpret_cast<const FileRecord*>(payload);
    std::vector<Entry> entries(header.count);
    for (size_t i = 0; i < header.count; ++i) {
        const FileRecord& r = records[i];
        Entry& e = entries[i];
        e.key = Key{r.dev, r.inode, r.mtime};
        e.size = r.size;
        std::memcpy(e.md5.data(), r.md5, 16);
        e.marked = false;
        // Lookups rely on the order; a file that breaks it was not written by save.
        if (i > 0 && !(entries[i - 1].key < e.key)) {
            warn_ignored(path, "the file is damaged");
            return false;
        }
    }
    sorted_.swap(entries);
    added_.clear();
    parts_.swap(parts);
    return true;
}

bool HashCache::load_parts(const char* data, uint64_t size, std::map<PartsKey, Entry>& out) {
    PartsHeader header{};
    if (size < sizeof header) return false;
    std::memcpy(&header, data, sizeof header);
    if (header.count > (size - sizeof header) / sizeof(PartsRecord) ||
        size != sizeof header + header.count * sizeof(PartsRecord))
        return false;
    std::vector<PartsRecord> records(header.count);
    std::memcpy(records.data(), data + sizeof header, header.count * sizeof(PartsRecord));
    if (checksum_words(reinterpret_cast<const uint64_t*>(records.data()),
                       records.size() * sizeof(PartsRecord) / sizeof(uint64_t)) != header.checksum)
        return false;
    for (const PartsRecord& r : records) {
        if (r.part_size <= 0) return false;
        Entry e{Key{r.dev, r.inode, r.mtime}, r.size, {}, false};
        std::memcpy(e.md5.data(), r.digest, 16);
        out.insert_or_assign(PartsKey{e.key, r.part_size}, e);
    }
    return true;
}

}  // namespace tev
