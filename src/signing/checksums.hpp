#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "signing/digest.hpp"

namespace tev {

// Digest state over an open file. Without a size, everything from the file's current position to its end
// is fed and the offset is not used; with a size, the file is first positioned at offset and at most size
// bytes are fed (fewer at the end of the file). Read failures throw std::system_error.
Digest checksum_file_descriptor(int fd, int64_t offset = 0, std::optional<int64_t> size = std::nullopt,
                                DigestKind kind = DigestKind::SHA256);
// SHA-256 state over a named file (opened and closed here) or an open file used from where it stands.
Digest checksum_sha256_file(const std::string& filename, int64_t offset = 0,
                            std::optional<int64_t> size = std::nullopt);
Digest checksum_sha256_file(int fd, int64_t offset = 0, std::optional<int64_t> size = std::nullopt);
// SHA-256 state over the whole buffer, or over its bytes [offset, offset + size) (clamped to the buffer).
Digest checksum_sha256_buffer(std::string_view buffer, size_t offset = 0,
                              std::optional<size_t> size = std::nullopt);

// Base64 MD5 of a request body, the value of a content-md5 header.
std::string generate_content_md5(std::string_view body);
// Hexadecimal MD5 of a whole file.
std::string hash_file_md5(const std::string& filename);
// Hexadecimal MD5 of one part: of buffer when it is not empty, otherwise of at most chunk_size bytes of
// mfile from offset, read send_chunk bytes at a time.
std::string calculateChecksum(std::string_view buffer, int mfile, int64_t offset, int64_t chunk_size,
                              int64_t send_chunk);

}  // namespace tev
