/*
 * Computes digests of files, open descriptors and memory. The file paths share one read loop,
 * digest_reads, which they reach through feed and its wrapper around read(). As read() advances
 * the descriptor's own position, the offset the loop passes is ignored there, and the descriptor
 * must stand at the right place before feeding starts.
 */
#include "signing/checksums.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

namespace tev {

namespace {

// Large blocks: a digest pass over a big file costs one read per 64 KiB, not per 8.
constexpr size_t kChecksumBlock = 65536;
constexpr size_t kMd5FileBlock = 65536;

// One read() that retries on interruption; 0 at the end of the file.
size_t read_some(int fd, char* buf, size_t want) {
    for (;;) {
        const ssize_t n = ::read(fd, buf, want);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno != EINTR) throw std::system_error(errno, std::generic_category(), "read");
    }
}

void seek_to(int fd, int64_t offset) {
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        throw std::system_error(errno, std::generic_category(), "lseek");
}

// Feeds up to limit bytes (all when limit is empty) in blocks of at most block bytes.
void feed(Digest& digest, int fd, std::optional<int64_t> limit, size_t block) {
    // Without a limit the loop runs until a read returns 0; a negative limit counts as 0 and reads
    // nothing.
    const uint64_t size = limit ? static_cast<uint64_t>(std::max<int64_t>(*limit, 0)) : UINT64_MAX;
    digest_reads([fd](uint64_t, char* buf, size_t n) { return read_some(fd, buf, n); }, size, block,
                 {&digest});
}

// Owns the descriptor. Copying is deleted because two owners would close the same number twice.
class OpenFile {
  public:
    explicit OpenFile(const std::string& name) : fd_(::open(name.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category(), name);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace

uint64_t digest_reads(const ReadAt& read, uint64_t size, size_t block, std::initializer_list<Digest*> digests,
                      char* keep) {
    // The scratch block is no larger than the range, and stays empty when the bytes go to keep.
    std::vector<char> scratch(keep ? 0 : static_cast<size_t>(std::min<uint64_t>(block, size)));
    uint64_t pos = 0;
    while (pos < size) {
        char* buf = keep ? keep + pos : scratch.data();
        // 150000 bytes in blocks of 65536 are asked for as 65536, 65536 and 18928. A short read is
        // no end: the next one continues at pos.
        const size_t got = read(pos, buf, static_cast<size_t>(std::min<uint64_t>(block, size - pos)));
        if (got == 0) break;
        for (Digest* d : digests) d->update(buf, got);
        pos += got;
    }
    return pos;
}

Digest checksum_file_descriptor(int fd, int64_t offset, std::optional<int64_t> size, DigestKind kind) {
    Digest digest(kind);
    // Seeking only when a size is given lets a descriptor that cannot seek, such as a pipe, be
    // digested to its end.
    if (size) seek_to(fd, offset);
    feed(digest, fd, size, kChecksumBlock);
    return digest;
}

std::string generate_content_md5(std::string_view body) {
    return base64_encode(md5_digest(body));
}

std::string hash_file_md5(const std::string& filename) {
    OpenFile file(filename);
    Digest digest(DigestKind::MD5);
    feed(digest, file.fd(), std::nullopt, kMd5FileBlock);
    return digest.hexdigest();
}

}  // namespace tev
