#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "signing/checksums.hpp"

namespace tev {

// An ETag of an object uploaded in parts: the MD5 of the parts' binary MD5s, then "-" and the number of
// parts.
struct MultipartEtag {
    std::string digest_hex;  // 32 lower-case hex digits
    uint32_t parts = 0;
};

// The fields of "<32 hex>-N" (quotes allowed) with N from 1 to 10000, the most a store accepts; none for
// anything else, which then says nothing about the content.
std::optional<MultipartEtag> parse_multipart_etag(std::string_view etag);

// The part sizes worth trying that cut `size` bytes into exactly `parts` parts, ascending: the sizes other
// tools use (5, 8, 15, 16, 32, 64, 100, 128, 256, 512 MiB, 1 GiB) and `extra` (0 for none).
std::vector<int64_t> candidate_part_sizes(int64_t size, uint32_t parts, int64_t extra = 0);

// The ETag a content of `size` bytes would have for each part size (digest hex and parts, in the order
// given), all from one read: every block goes to one part digest per part size.
std::vector<MultipartEtag> multipart_etags(const ReadAt& read, int64_t size,
                                           const std::vector<int64_t>& part_sizes);
// The same over an open file, read with pread from offset 0. Read failures throw std::system_error.
std::vector<MultipartEtag> multipart_etags_of_fd(int fd, int64_t size,
                                                 const std::vector<int64_t>& part_sizes);

// The digest hex already known for a part size (from a cache), or none.
using KnownPartsDigest = std::function<std::optional<std::string>(int64_t part_size)>;
// Computes the ETags for the part sizes given, in one read of the content.
using PartsReader = std::function<std::vector<MultipartEtag>(const std::vector<int64_t>& part_sizes)>;

// Whether content of `size` bytes has `etag`: true when a part size worth trying (candidate_part_sizes,
// with `extra`) reproduces it, false when none does, none when it is no ETag of an upload in parts or no
// part size worth trying gives its number of parts. Part sizes `known` does not know are read, all at once.
std::optional<bool> content_has_multipart_etag(std::string_view etag, int64_t size, int64_t extra,
                                               const KnownPartsDigest& known, const PartsReader& read);

}  // namespace tev
