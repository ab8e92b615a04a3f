/*
 * Compares the checksum helpers with one-shot digests of the same bytes held in memory. Temporary
 * files with a known pattern serve the functions that read a descriptor or a path, while
 * digest_reads gets a reader made in the test that records its calls. The cases centre on
 * positions, block borders and input that ends early.
 */
#include "signing/checksums.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

namespace tev {
namespace {

// A private temporary file holding the given bytes, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        // mkstemp replaces the X characters in place, so this has to be a writable array, and the
        // name is copied only afterwards.
        char name[] = "/tmp/signing-checksum-XXXXXX";
        fd_ = mkstemp(name);
        EXPECT_GE(fd_, 0);
        name_ = name;
        // Writing leaves the offset at the end of the file, hence the seek back to the start that
        // follows.
        EXPECT_EQ(::write(fd_, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~TempFile() {
        ::close(fd_);
        ::unlink(name_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }

  private:
    int fd_ = -1;
    std::string name_;
};

// Repeats every 23 bytes, which does not divide block sizes such as 4096 or 8192, so a block read
// from the wrong place shows up as a different digest.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST(Checksums, FileDescriptorWithoutSizeReadsFromCurrentPosition) {
    const std::string content = pattern(20000);
    TempFile f(content);
    ::lseek(f.fd(), 100, SEEK_SET);
    // Without a size the second argument does not choose the start: the digest covers bytes 100 to
    // 19999, from where the seek left the descriptor, and not from 5000.
    EXPECT_EQ(checksum_file_descriptor(f.fd(), 5000).hexdigest(), sha256_hex(content.substr(100)));
}

TEST(Checksums, FileDescriptorRangesStopAtEndOfFile) {
    const std::string content = pattern(20000);
    TempFile f(content);
    struct Case {
        int64_t offset;
        int64_t size;
    };
    // A range past the end is cut short: 100 bytes at 19990 gives the last 10, and a start at
    // 20000 gives the digest of no data. substr cuts in the same way, so it supplies the expected
    // bytes.
    const Case cases[] = {{0, 20000}, {1, 8192}, {8191, 8193}, {19990, 100}, {20000, 10}, {0, 0}};
    for (const auto& c : cases) {
        const auto expected = content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size));
        EXPECT_EQ(checksum_file_descriptor(f.fd(), c.offset, c.size).hexdigest(), sha256_hex(expected))
            << c.offset << "+" << c.size;
    }
    EXPECT_EQ(checksum_file_descriptor(f.fd(), 10, 20, DigestKind::MD5).hexdigest(),
              md5_hex(content.substr(10, 20)));
}

TEST(Checksums, MissingFileIsASystemError) {
    EXPECT_THROW(checksum_file_descriptor(-1), std::system_error);
    EXPECT_THROW(hash_file_md5("/nonexistent/dir/file"), std::system_error);
}

TEST(Checksums, ContentMd5AndFileMd5) {
    // The Base64 form of the MD5 of empty input. A digest has 16 bytes, which always gives 24
    // characters.
    EXPECT_EQ(generate_content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(generate_content_md5("<a/>").size(), 24u);
    const std::string content = pattern(100000);
    TempFile f(content);
    EXPECT_EQ(hash_file_md5(f.name()), md5_hex(content));
}

// Each read gets at most one block at the right offset; the bytes reach every digest (and `keep`) once.
TEST(Checksums, DigestReadsFeedsEveryDigestBlockByBlock) {
    const std::string content = pattern(10000);
    struct Case {
        uint64_t size;
        size_t block;
        size_t available;  // the reader gives 0 from here on
        bool keep;
    };
    // In the case of 7000 wanted, blocks of 3000 and 5000 available, reads give 3000 and then 2000
    // bytes, and the result is 5000. Running out early is not an error.
    const Case cases[] = {
        {10000, 4096, 10000, false}, {10000, 4096, 10000, true}, {10000, 1, 10000, false},
        {10000, 20000, 10000, true}, {0, 4096, 10000, false},    {7000, 3000, 5000, true},
        {7000, 3000, 0, false},
    };
    for (const auto& c : cases) {
        std::vector<std::pair<uint64_t, size_t>> calls;
        const ReadAt read = [&](uint64_t offset, char* buf, size_t n) -> size_t {
            EXPECT_LE(n, c.block);
            const size_t got =
                offset >= c.available ? 0 : std::min(n, c.available - static_cast<size_t>(offset));
            std::copy_n(content.data() + offset, got, buf);
            calls.emplace_back(offset, got);
            return got;
        };
        Digest md5(DigestKind::MD5), sha;
        std::string kept(c.size, '\0');
        const uint64_t fed =
            digest_reads(read, c.size, c.block, {&md5, &sha}, c.keep ? kept.data() : nullptr);
        const std::string expected = content.substr(0, std::min<size_t>(c.size, c.available));
        EXPECT_EQ(fed, expected.size()) << c.size << "/" << c.block;
        EXPECT_EQ(md5.hexdigest(), md5_hex(expected));
        EXPECT_EQ(sha.hexdigest(), sha256_hex(expected));
        if (c.keep) {
            // Only the part that was fed is compared; nothing is expected of the rest of the
            // buffer after an early end.
            EXPECT_EQ(kept.substr(0, expected.size()), expected);
        }
        // Each read starts where the bytes of the one before ended.
        uint64_t next = 0;
        // A read that got nothing leaves the expected offset where it was.
        for (const auto& [offset, got] : calls) {
            EXPECT_EQ(offset, next);
            next += got;
        }
    }
}

}  // namespace
}  // namespace tev
