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
    std::vector<char> buf(block);
    int64_t left = limit.value_or(0);
    while (!limit || left > 0) {
        const size_t want =
            limit ? static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block))) : block;
        const size_t got = read_some(fd, buf.data(), want);
        if (got == 0) break;
        digest.update(buf.data(), got);
        left -= static_cast<int64_t>(got);
    }
}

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

Digest checksum_file_descriptor(int fd, int64_t offset, std::optional<int64_t> size, DigestKind kind) {
    Digest digest(kind);
    if (size) seek_to(fd, offset);
    feed(digest, fd, size, kChecksumBlock);
    return digest;
}

Digest checksum_sha256_file(const std::string& filename, int64_t offset, std::optional<int64_t> size) {
    OpenFile file(filename);
    return checksum_file_descriptor(file.fd(), offset, size);
}

Digest checksum_sha256_file(int fd, int64_t offset, std::optional<int64_t> size) {
    return checksum_file_descriptor(fd, offset, size);
}

Digest checksum_sha256_buffer(std::string_view buffer, size_t offset, std::optional<size_t> size) {
    Digest digest(DigestKind::SHA256);
    if (!size) return digest.update(buffer);
    offset = std::min(offset, buffer.size());
    return digest.update(buffer.substr(offset, *size));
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

std::string calculateChecksum(std::string_view buffer, int mfile, int64_t offset, int64_t chunk_size,
                              int64_t send_chunk) {
    Digest digest(DigestKind::MD5);
    if (!buffer.empty()) return digest.update(buffer).hexdigest();
    seek_to(mfile, offset);
    feed(digest, mfile, chunk_size, static_cast<size_t>(std::max<int64_t>(send_chunk, 1)));
    return digest.hexdigest();
}

}  // namespace tev
