#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "signing/digest.hpp"

namespace tev {

// Reads n bytes (at most one block) at an offset counted from the start of the range; 0 at its end.
using ReadAt = std::function<size_t(uint64_t offset, char* buf, size_t n)>;

// Reads up to `size` bytes in blocks of at most `block` and feeds each block to every digest right
// after reading it, while it is still in the cache. The bytes land in `keep` (room for `size` bytes)
// when given, else in one scratch block. Stops at the first read of 0 bytes; returns the bytes fed.
uint64_t digest_reads(const ReadAt& read, uint64_t size, size_t block, std::initializer_list<Digest*> digests,
                      char* keep = nullptr);

// Digest state over an open file. Without a size, everything from the file's current position to its end
// is fed and the offset is not used; with a size, the file is first positioned at offset and at most size
// bytes are fed (fewer at the end of the file). Read failures throw std::system_error.
Digest checksum_file_descriptor(int fd, int64_t offset = 0, std::optional<int64_t> size = std::nullopt,
                                DigestKind kind = DigestKind::SHA256);
// Base64 MD5 of a request body, the value of a content-md5 header.
std::string generate_content_md5(std::string_view body);
// Hexadecimal MD5 of a whole file.
std::string hash_file_md5(const std::string& filename);

}  // namespace tev
