#pragma once

// Body sources the upload code sends from, and the system table of MIME types.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "signing/digest.hpp"
#include "transport/body.hpp"

namespace tev {

// Bytes already in memory (a part read from standard input); not owned.
class BytesSource : public BodySource {
  public:
    explicit BytesSource(std::string_view bytes) : bytes_(bytes) {}
    uint64_t size() const override { return bytes_.size(); }
    size_t read_at(uint64_t offset, char* buf, size_t n) override;
    std::string_view bytes() const { return bytes_; }

  private:
    std::string_view bytes_;
};

// Bodies up to this size are read once and sent from memory; larger ones are read again while sent.
constexpr uint64_t kMaxHeldBody = 32 * 1024 * 1024;

// Bytes whose MD5 and SHA-256 were computed as they were read: sending them hashes nothing again.
class DigestedBytes : public BytesSource {
  public:
    DigestedBytes(std::string_view bytes, std::string md5_hex, Digest sha)
        : BytesSource(bytes), md5_hex_(std::move(md5_hex)), sha_(std::move(sha)) {}
    const std::string& md5_hex() const { return md5_hex_; }
    const Digest& sha() const { return sha_; }

  private:
    std::string md5_hex_;
    Digest sha_;
};

// The byte range [offset, offset + length) of another source (one part of a file); the whole is not owned.
class SliceSource : public BodySource {
  public:
    SliceSource(BodySource& whole, uint64_t offset, uint64_t length)
        : whole_(whole), offset_(offset), length_(length) {}
    uint64_t size() const override { return length_; }
    size_t read_at(uint64_t offset, char* buf, size_t n) override;

  private:
    BodySource& whole_;
    uint64_t offset_;
    uint64_t length_;
};

// A source read front to back whose size is not known beforehand (standard input).
class ByteStream {
  public:
    virtual ~ByteStream() = default;
    // Up to n bytes; fewer only at the end of the stream.
    virtual size_t read(char* buf, size_t n) = 0;
};

// A descriptor the caller owns, read with read(2); std::system_error on failure.
class FdStream : public ByteStream {
  public:
    explicit FdStream(int fd) : fd_(fd) {}
    size_t read(char* buf, size_t n) override;

  private:
    int fd_;
};

// The type and content encoding the table at path gives a file name's extension (extension matched
// case-insensitively, a name without one gives none); a missing table leaves a small built-in one.
std::pair<std::optional<std::string>, std::optional<std::string>> guess_mime_type(
    const std::string& name, const std::string& table_path = "/etc/mime.types");

}  // namespace tev
