#include "signing/multipart_etag.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "signing/digest.hpp"

namespace tev {
namespace {

constexpr int64_t kMiB = int64_t{1} << 20;

std::string content(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

// The ETag a store gives, from the parts cut out whole.
std::string store_etag(const std::string& data, size_t part) {
    std::string digests;
    size_t parts = 0;
    for (size_t off = 0; off < data.size(); off += part, ++parts)
        digests += md5_digest(data.substr(off, part));
    return md5_hex(digests) + "-" + std::to_string(parts);
}

std::vector<MultipartEtag> etags_of(const std::string& data, const std::vector<int64_t>& part_sizes) {
    auto read = [&data](uint64_t off, char* buf, size_t n) {
        const size_t got = std::min(n, data.size() - static_cast<size_t>(off));
        std::memcpy(buf, data.data() + off, got);
        return got;
    };
    return multipart_etags(read, static_cast<int64_t>(data.size()), part_sizes);
}

TEST(MultipartEtag, ParsesOnlyBoundedEtags) {
    const std::string hex = "0123456789abcdefABCDEF0123456789";
    struct Case {
        std::string etag;
        uint32_t parts;  // 0: refused
    } cases[] = {
        {hex + "-1", 1},
        {'"' + hex + "-10000\"", 10000},
        {hex + "-0", 0},
        {hex + "-10001", 0},
        {hex + "-99999999", 0},
        {hex + "-01", 0},
        {hex + "-", 0},
        {hex + "-2x", 0},
        {hex, 0},
        {"x-0", 0},
        {hex.substr(1) + "g-2", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        const auto got = parse_multipart_etag(c.etag);
        EXPECT_EQ(got ? got->parts : 0u, c.parts) << c.etag;
        if (got) {
            EXPECT_EQ(got->digest_hex, "0123456789abcdefabcdef0123456789") << c.etag;
        }
    }
}

TEST(MultipartEtag, CandidatesCutTheSizeIntoExactlyThatManyParts) {
    struct Case {
        int64_t size;
        uint32_t parts;
        int64_t extra;
        std::vector<int64_t> want;
    } cases[] = {
        {20 * kMiB, 4, 0, {5 * kMiB}},
        {20 * kMiB + 1, 4, 0, {}},
        {20 * kMiB + 1, 5, 0, {5 * kMiB}},
        {20 * kMiB, 3, 0, {8 * kMiB}},
        {16 * kMiB,
         1,
         0,
         {16 * kMiB, 32 * kMiB, 64 * kMiB, 100 * kMiB, 128 * kMiB, 256 * kMiB, 512 * kMiB, 1024 * kMiB}},
        {16 * kMiB, 2, 0, {8 * kMiB, 15 * kMiB}},
        {30 * kMiB, 2, 0, {15 * kMiB, 16 * kMiB}},
        {21 * kMiB, 3, 7 * kMiB, {7 * kMiB, 8 * kMiB}},
        {0, 1, 0, {}},
        {20 * kMiB, 0, 0, {}},
        {20 * kMiB, 10001, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(candidate_part_sizes(c.size, c.parts, c.extra), c.want) << c.size << " in " << c.parts;
}

TEST(MultipartEtag, OneReadGivesTheEtagOfEveryPartSize) {
    // Sizes on and around part boundaries, one part and the empty content, against parts of 5 and 8 bytes.
    const std::vector<int64_t> part_sizes = {5, 8};
    for (size_t size : {0, 1, 4, 5, 6, 8, 9, 10, 15, 16, 17, 39, 40, 41}) {
        const std::string data = content(size);
        const std::vector<MultipartEtag> got = etags_of(data, part_sizes);
        ASSERT_EQ(got.size(), 2u);
        for (size_t k = 0; k < part_sizes.size(); ++k) {
            const MultipartEtag& e = got[k];
            const std::string text = e.digest_hex + "-" + std::to_string(e.parts);
            if (size == 0)
                EXPECT_EQ(e.parts, 0u);
            else
                EXPECT_EQ(text, store_etag(data, static_cast<size_t>(part_sizes[k])))
                    << size << " by " << part_sizes[k];
        }
    }
}

TEST(MultipartEtag, ReadsAFileOnceInBlocksAcrossParts) {
    // Parts larger than one read block and a last part shorter than the others.
    const std::string data = content(static_cast<size_t>(3 * kMiB + 12345));
    char name[] = "/tmp/multipart-etag-XXXXXX";
    const int fd = ::mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    const std::vector<int64_t> part_sizes = {kMiB, kMiB + 7, 3 * kMiB};
    const std::vector<MultipartEtag> got =
        multipart_etags_of_fd(fd, static_cast<int64_t>(data.size()), part_sizes);
    ::close(fd);
    ::unlink(name);
    ASSERT_EQ(got.size(), part_sizes.size());
    for (size_t k = 0; k < part_sizes.size(); ++k)
        EXPECT_EQ(got[k].digest_hex + "-" + std::to_string(got[k].parts),
                  store_etag(data, static_cast<size_t>(part_sizes[k])));
}

}  // namespace
}  // namespace tev
