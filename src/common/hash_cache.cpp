/*
 * Caches MD5 sums of local files under device, inode and mtime, and keeps them in a sorted,
 * checksummed binary file. In memory, loaded entries form a sorted vector, new ones wait in a hash
 * map until merge, and part digests have an ordered map. save streams the merged entries through
 * HashCacheWriter, which renames a temporary file over the target at commit. load goes through
 * HashCacheReader, which checks the file at open and can also answer single lookups from disk. To
 * drop stale entries, mark all, unmark those still in use, then purge.
 */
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
    // Compared with sizeof(FileRecord) at open, so a file with another record layout is not read.
    uint32_t record_size;
    uint64_t count;
    uint64_t checksum;  // over the records, catches torn and damaged files
};
using FileRecord = HashCacheRecord;
// This section starts right after the last main record and runs to the end of the file.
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
// The structs go to disk as raw memory, so their sizes are part of the format. They are also
// multiples of 8, which checksum_words needs to cover every byte.
static_assert(sizeof(FileHeader) == 32 && sizeof(FileRecord) == 48);
static_assert(sizeof(PartsHeader) == 16 && sizeof(PartsRecord) == 56);

constexpr uint64_t kChecksumStart = 0xcbf29ce484222325ULL;
constexpr size_t kBlockRecords = 128;  // read by one lookup: 6 KiB
// Also the number of records the writer gathers before a write: 4096 * 48 bytes, or 192 KiB.
constexpr size_t kReadRecords = 4096;  // read at a time when going through the file

// Cheap 64-bit mix over whole words, continued from h; a damaged record changes it with near certainty.
uint64_t checksum_words(const void* data, size_t bytes, uint64_t h = kChecksumStart) {
    // The data must be aligned for 64-bit words, and bytes after the last whole word would not be
    // counted. Feeding the result back in as h gives the same sum however the records are split
    // into chunks.
    const auto* words = static_cast<const uint64_t*>(data);
    for (size_t i = 0; i < bytes / sizeof(uint64_t); ++i) {
        h ^= words[i];
        h *= 0x100000001b3ULL;
        h ^= h >> 29;
    }
    return h;
}

void read_exact(int fd, void* data, size_t n, uint64_t offset, const std::string& path) {
    auto* out = static_cast<char*>(data);
    size_t got = 0;
    // pread may return less than asked, so the loop goes on from where it stopped.
    while (got < n) {
        const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) throw std::system_error(errno, std::generic_category(), path);
        // The end of the file came early, for instance because the file shrank after its size was
        // taken; without this the loop would never end.
        if (r == 0) throw std::system_error(EIO, std::generic_category(), path + ": shorter than it was");
        got += static_cast<size_t>(r);
    }
}

// Upper-case digits are accepted here, but md5_to_hex gives the sum back in lower case.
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
        // Even positions hold the high half of a byte: for "d4", first 13 << 4 = 208, then 208 | 4
        // = 212.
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

// write may take only part of the data, so the rest is offered again.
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

void warn_ignored(const std::string& path, const char* why) {
    log::warning("Ignoring the hash cache file " + log_safe(path) + ": " + why);
}

}  // namespace

// The size is no part of the key: one device, inode and mtime has one entry, and lookups compare
// the size afterwards.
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
    // The shared search only adds const; this object is not const here, so it may be taken away
    // again.
    return const_cast<Entry*>(static_cast<const HashCache*>(this)->find(key));
}

// A key is in sorted_ or in added_, never in both, because add overwrites whatever this finds. The
// binary search needs sorted_ to be in key order at all times.
const HashCache::Entry* HashCache::find(const Key& key) const {
    auto it = std::lower_bound(sorted_.begin(), sorted_.end(), key,
                               [](const Entry& e, const Key& k) { return e.key < k; });
    if (it != sorted_.end() && it->key == key) return &*it;
    auto a = added_.find(key);
    return a == added_.end() ? nullptr : &a->second;
}

size_t HashCache::size() const {
    // Counts no key twice for the same reason; part digests are not included.
    return sorted_.size() + added_.size();
}

void HashCache::add(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, const std::string& md5) {
    if (dev == 0 || inode == 0) return;
    auto digest = parse_md5_hex(md5);
    if (!digest) return;  // only computed MD5 sums are ever cached
    const Key key{dev, inode, mtime};
    // Adding a file again also clears its purge mark.
    const Entry entry{key, size, *digest, false};
    if (Entry* e = find(key)) {
        *e = entry;
        return;
    }
    added_.insert_or_assign(key, entry);
}

std::optional<std::string> HashCache::md5(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size) const {
    const Entry* e = find(Key{dev, inode, mtime});
    // Another size under the same mtime means the content changed, so the stored sum is not given
    // out.
    if (!e || e->size != size) return std::nullopt;
    return md5_to_hex(e->md5);
}

void HashCache::add_parts(uint64_t dev, uint64_t inode, int64_t mtime, int64_t size, int64_t part_size,
                          const std::string& digest_hex) {
    if (dev == 0 || inode == 0 || part_size <= 0) return;
    auto digest = parse_md5_hex(digest_hex);
    if (!digest) return;
    const Key key{dev, inode, mtime};
    // The part size belongs to the key, so a file cut into parts of two sizes keeps a digest for
    // each.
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
    // The map is ordered by file key and then by part size, so starting at the lowest possible
    // part size visits all digests of this file.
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
    // New entries come out of the hash map in no order. Sorting just this tail and merging it in
    // saves sorting the whole vector again.
    std::sort(sorted_.begin() + static_cast<ptrdiff_t>(old), sorted_.end(), by_key);
    std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<ptrdiff_t>(old), sorted_.end(), by_key);
}

void HashCache::purge() {
    // Brings in the entries still in added_, so that the runs below are complete.
    merge();
    // An inode goes whole, with its part ETags, when any of its entries of either kind is marked.
    std::set<std::pair<uint64_t, uint64_t>> dropped;
    // Collected first, so that a marked part digest also removes main entries that bear no mark.
    for (const auto& [k, e] : parts_)
        if (e.marked) dropped.emplace(e.key.dev, e.key.inode);
    // Entries of one inode are adjacent in key order: drop each run that holds a mark.
    std::vector<Entry> kept;
    kept.reserve(sorted_.size());
    for (size_t i = 0; i < sorted_.size();) {
        size_t j = i;
        bool marked = false;
        // An inode with entries for two mtimes forms one run; a mark on either drops both.
        while (j < sorted_.size() && sorted_[j].key.dev == sorted_[i].key.dev &&
               sorted_[j].key.inode == sorted_[i].key.inode) {
            marked = marked || sorted_[j].marked;
            ++j;
        }
        const std::pair<uint64_t, uint64_t> inode{sorted_[i].key.dev, sorted_[i].key.inode};
        // Noted in dropped as well, so that the erase at the end removes the part digests of this
        // inode.
        if (marked)
            dropped.insert(inode);
        else if (!dropped.count(inode))
            kept.insert(kept.end(), sorted_.begin() + static_cast<ptrdiff_t>(i),
                        sorted_.begin() + static_cast<ptrdiff_t>(j));
        i = j;
    }
    sorted_.swap(kept);
    // Runs last, when dropped holds the marks of both kinds.
    std::erase_if(parts_, [&dropped](const auto& p) {
        return dropped.count({p.first.first.dev, p.first.first.inode}) > 0;
    });
}

std::vector<HashCachePartsRecord> HashCache::parts() const {
    std::vector<HashCachePartsRecord> out;
    out.reserve(parts_.size());
    for (const auto& [k, e] : parts_)
        out.push_back({{e.key.dev, e.key.inode, e.key.mtime, e.size, e.md5}, k.second, e.marked});
    // The mark travels along, and HashCacheWriter::commit leaves marked digests out.
    return out;
}

void HashCache::save(const std::string& path) {
    // The writer stores records in the order they arrive, and open refuses a file that is not in
    // ascending key order.
    merge();
    HashCacheWriter out(path);
    for (const Entry& e : sorted_) out.add({e.key.dev, e.key.inode, e.key.mtime, e.size, e.md5});
    // Until this succeeds the old file stays in place; if anything throws before, the writer's
    // destructor removes the temporary file.
    out.commit(parts());
}

bool HashCache::load(const std::string& path) {
    HashCacheReader file;
    if (!file.open(path)) return false;
    std::vector<Entry> entries;
    HashCacheReader::Cursor cursor(file);
    for (HashCacheRecord r; cursor.next(r);)
        entries.push_back({Key{r.dev, r.inode, r.mtime}, r.size, r.md5, false});
    std::map<PartsKey, Entry> parts;
    for (const auto& p : file.parts()) {
        const HashCacheRecord& r = p.entry;
        const Key key{r.dev, r.inode, r.mtime};
        parts.insert_or_assign(PartsKey{key, p.part_size}, Entry{key, r.size, r.md5, false});
    }
    // Contents are replaced only after everything was read, so a refused file or a read error
    // leaves the cache as it was.
    sorted_.swap(entries);
    added_.clear();
    parts_.swap(parts);
    return true;
}

// Has to agree with the order of HashCache::Key, since save writes in that order and open and find
// check and search by this one.
bool hash_cache_key_less(const HashCacheRecord& a, const HashCacheRecord& b) {
    if (a.dev != b.dev) return a.dev < b.dev;
    if (a.inode != b.inode) return a.inode < b.inode;
    return a.mtime < b.mtime;
}

HashCacheReader::~HashCacheReader() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

// Reads the part ETags section; false when it is torn or damaged.
bool load_parts(int fd, uint64_t offset, uint64_t size, const std::string& path,
                std::vector<HashCachePartsRecord>& out) {
    PartsHeader header{};
    if (size < sizeof header) return false;
    read_exact(fd, &header, sizeof header, offset, path);
    // Dividing first keeps a huge count from overflowing the product. The second test then demands
    // that the section ends exactly at the end of the file.
    if (header.count > (size - sizeof header) / sizeof(PartsRecord) ||
        size != sizeof header + header.count * sizeof(PartsRecord))
        return false;
    std::vector<PartsRecord> records(header.count);
    read_exact(fd, records.data(), header.count * sizeof(PartsRecord), offset + sizeof header, path);
    // Checked over the whole section before any record is passed on.
    if (checksum_words(records.data(), records.size() * sizeof(PartsRecord)) != header.checksum) return false;
    for (const PartsRecord& r : records) {
        if (r.part_size <= 0) return false;
        HashCachePartsRecord p{{r.dev, r.inode, r.mtime, r.size, {}}, r.part_size, false};
        std::memcpy(p.entry.md5.data(), r.digest, 16);
        out.push_back(p);
    }
    return true;
}

}  // namespace

// Throws when the file cannot be read or does not carry the magic. Returns false, with a warning,
// for a cache file that is cut short, damaged or of another format; the reader then finds nothing.
bool HashCacheReader::open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw_errno(errno, path);
    // Closes the descriptor on every early return or throw until fd_ takes it over.
    struct Closer {
        int fd;
        ~Closer() {
            if (fd >= 0) ::close(fd);
        }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw_errno(errno, path);
    const uint64_t size = static_cast<uint64_t>(st.st_size);

    // Any other file was named by mistake: it is someone's data, never ours to overwrite.
    char magic[sizeof kMagic] = {};
    if (size >= sizeof magic) read_exact(fd, magic, sizeof magic, 0, path);
    // A file of fewer than 8 bytes, even an empty one, is refused here as well.
    if (size < sizeof magic || std::memcmp(magic, kMagic, sizeof kMagic) != 0)
        throw ParameterError("The hash cache file " + log_safe(path) +
                             " is not a cache file of this program; refusing to read or overwrite it");
    FileHeader header{};
    if (size < sizeof header) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }
    read_exact(fd, &header, sizeof header, 0, path);
    if ((header.version != kVersion && header.version != kVersionWithParts) ||
        header.record_size != sizeof(FileRecord)) {
        warn_ignored(path, "written in another format version");
        return false;
    }
    // A file of 128 bytes has room for (128 - 32) / 48 = 2 records, so a count of 3 is refused
    // before anything is multiplied or allocated.
    if (header.count > (size - sizeof header) / sizeof(FileRecord)) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }
    const uint64_t main_end = sizeof header + header.count * sizeof(FileRecord);
    std::vector<HashCachePartsRecord> parts;
    // A version 1 file must end with its last main record; in version 2 the rest must be one whole
    // parts section.
    if (header.version == kVersion ? size != main_end
                                   : !load_parts(fd, main_end, size - main_end, path, parts)) {
        warn_ignored(path, "the file is incomplete");
        return false;
    }

    // One pass over the records: their checksum, their order, and the first key of every block.
    path_ = path;
    // read_records works through fd_ and path_, so they are set before the pass. From here the
    // destructor closes the descriptor, and closer lets go of it.
    fd_ = fd;
    count_ = header.count;
    closer.fd = -1;
    uint64_t checksum = kChecksumStart;
    bool ordered = true;
    std::vector<HashCacheRecord> buf;
    HashCacheRecord last{};
    // The step is taken after the body, so buf.size() is the number of records just read.
    for (uint64_t at = 0; at < count_; at += buf.size()) {
        read_records(at, static_cast<size_t>(std::min<uint64_t>(kReadRecords, count_ - at)), buf);
        checksum = checksum_words(buf.data(), buf.size() * sizeof(FileRecord), checksum);
        for (size_t i = 0; i < buf.size(); ++i) {
            // Lookups rely on the order; a file that breaks it was not written by save.
            if (at + i > 0 && !hash_cache_key_less(last, buf[i])) ordered = false;
            // With 300 records these are numbers 0, 128 and 256, so an index of three keys stays
            // in memory.
            if ((at + i) % kBlockRecords == 0) block_starts_.push_back(buf[i]);
            last = buf[i];
        }
    }
    if (checksum != header.checksum || !ordered) {
        ::close(fd_);
        // Keeps the destructor from closing the descriptor a second time and makes find return
        // nothing.
        fd_ = -1;
        block_starts_.clear();
        warn_ignored(path, "the file is damaged");
        return false;
    }
    parts_.swap(parts);
    return true;
}

void HashCacheReader::read_records(uint64_t first, size_t n, std::vector<HashCacheRecord>& out) const {
    out.resize(n);
    // Record 128, for example, starts at byte 32 + 128 * 48 = 6176. A range past the last record
    // is the caller's mistake to avoid.
    read_exact(fd_, out.data(), n * sizeof(FileRecord), sizeof(FileHeader) + first * sizeof(FileRecord),
               path_);
}

// Searches the block starts in memory, then reads at most one block from disk. The last block is
// kept for the next call, so calls on one reader must not overlap. The size is returned, not
// compared.
std::optional<HashCacheRecord> HashCacheReader::find(uint64_t dev, uint64_t inode, int64_t mtime) const {
    if (fd_ < 0 || block_starts_.empty()) return std::nullopt;
    const HashCacheRecord key{dev, inode, mtime, 0, {}};
    // The last block starting at or before the key.
    const auto after = std::upper_bound(block_starts_.begin(), block_starts_.end(), key, hash_cache_key_less);
    // The key sorts before the first record of the file.
    if (after == block_starts_.begin()) return std::nullopt;
    const uint64_t block = static_cast<uint64_t>(after - block_starts_.begin()) - 1;
    if (block != block_no_) {
        // Marked invalid during the read: if it throws, block_ may be half filled and must not
        // pass for the old block.
        block_no_ = UINT64_MAX;
        const uint64_t first = block * kBlockRecords;
        // The last block may be short: of 300 records, block 2 starts at 256 and holds 44.
        read_records(first, static_cast<size_t>(std::min<uint64_t>(kBlockRecords, count_ - first)), block_);
        block_no_ = block;
    }
    const auto it = std::lower_bound(block_.begin(), block_.end(), key, hash_cache_key_less);
    // lower_bound gives the first record not below the key; if the key is below it, there is no
    // equal one.
    if (it == block_.end() || hash_cache_key_less(key, *it)) return std::nullopt;
    return *it;
}

bool HashCacheReader::Cursor::next(HashCacheRecord& out) {
    // The buffer is used up, or nothing was read yet. at_ counts the records fetched so far, pos_
    // those handed out from the buffer.
    if (pos_ == buf_.size()) {
        if (at_ >= file_.count_) return false;
        file_.read_records(at_, static_cast<size_t>(std::min<uint64_t>(kReadRecords, file_.count_ - at_)),
                           buf_);
        at_ += buf_.size();
        pos_ = 0;
    }
    out = buf_[pos_++];
    return true;
}

HashCacheWriter::HashCacheWriter(const std::string& path) : path_(path), checksum_(kChecksumStart) {
    // Same directory as the target, so the rename never crosses file systems.
    std::string name = path + ".XXXXXX";
    // mkstemp puts the real name into the string, so tmp_ is set only afterwards.
    fd_ = ::mkstemp(name.data());  // mode 0600
    if (fd_ < 0) throw_errno(errno, name);
    tmp_ = name;
    // The header is written last, once the count and checksum are known.
    const FileHeader placeholder{};
    // Reserves the first 32 bytes so that records land at their final offset. Without the magic, a
    // file left half written does not pass for a cache.
    write_all(fd_, reinterpret_cast<const char*>(&placeholder), sizeof placeholder, tmp_);
}

HashCacheWriter::~HashCacheWriter() {
    if (fd_ >= 0) ::close(fd_);
    // tmp_ is empty only after a successful rename; otherwise the unfinished file is removed.
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
}

// Records must come in strictly ascending key order; this is not checked here, but open refuses
// the file otherwise.
void HashCacheWriter::add(const HashCacheRecord& record) {
    buf_.push_back(record);
    if (buf_.size() >= kReadRecords) flush();
}

void HashCacheWriter::flush() {
    // Continues the running sum, which equals the one open computes over its own chunks.
    checksum_ = checksum_words(buf_.data(), buf_.size() * sizeof(FileRecord), checksum_);
    write_all(fd_, reinterpret_cast<const char*>(buf_.data()), buf_.size() * sizeof(FileRecord), tmp_);
    count_ += buf_.size();
    buf_.clear();
}

void HashCacheWriter::commit(const std::vector<HashCachePartsRecord>& kept_parts) {
    // The parts section must follow the last main record, and count_ and checksum_ must be final
    // before the header is written.
    flush();
    std::vector<PartsRecord> parts;
    for (const auto& p : kept_parts) {
        if (p.marked) continue;
        PartsRecord r{};
        r.dev = p.entry.dev;
        r.inode = p.entry.inode;
        r.mtime = p.entry.mtime;
        r.size = p.entry.size;
        r.part_size = p.part_size;
        std::memcpy(r.digest, p.entry.md5.data(), 16);
        parts.push_back(r);
    }
    if (!parts.empty()) {
        const PartsHeader parts_header{parts.size(),
                                       checksum_words(parts.data(), parts.size() * sizeof(PartsRecord))};
        write_all(fd_, reinterpret_cast<const char*>(&parts_header), sizeof parts_header, tmp_);
        write_all(fd_, reinterpret_cast<const char*>(parts.data()), parts.size() * sizeof(PartsRecord), tmp_);
    }
    // A file without part ETags is written as the first version was, so older readers keep reading it.
    FileHeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.version = parts.empty() ? kVersion : kVersionWithParts;
    header.record_size = sizeof(FileRecord);
    header.count = count_;
    header.checksum = checksum_;
    // Overwrites the placeholder at offset 0, wherever the appending writes have got to.
    const ssize_t wrote = ::pwrite(fd_, &header, sizeof header, 0);
    if (wrote != static_cast<ssize_t>(sizeof header)) throw_errno(wrote < 0 ? errno : EIO, tmp_);
    const int fd = fd_;
    // Given up before the close, so that the destructor does not close it again when close reports
    // an error.
    fd_ = -1;
    // close can report a write error that came late, so it is checked before the old file is
    // replaced.
    if (::close(fd) != 0) throw_errno(errno, tmp_);
    // The rename swaps the files in one step: anyone opening the path gets the old file or the
    // complete new one.
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) throw_errno(errno, path_);
    tmp_.clear();
}

}  // namespace tev
