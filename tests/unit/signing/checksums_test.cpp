#include "signing/checksums.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace tev {
namespace {

// A private temporary file holding the given bytes, removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        char name[] = "/tmp/signing-checksum-XXXXXX";
        fd_ = mkstemp(name);
        EXPECT_GE(fd_, 0);
        name_ = name;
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

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
    return s;
}

TEST(Checksums, FileDescriptorWithoutSizeReadsFromCurrentPosition) {
    const std::string content = pattern(20000);
    TempFile f(content);
    ::lseek(f.fd(), 100, SEEK_SET);
    EXPECT_EQ(checksum_file_descriptor(f.fd(), 5000).hexdigest(), sha256_hex(content.substr(100)));
}

TEST(Checksums, FileDescriptorRangesStopAtEndOfFile) {
    const std::string content = pattern(20000);
    TempFile f(content);
    struct Case {
        int64_t offset;
        int64_t size;
    };
    const Case cases[] = {{0, 20000}, {1, 8192}, {8191, 8193}, {19990, 100}, {20000, 10}, {0, 0}};
    for (const auto& c : cases) {
        const auto expected = content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.size));
        EXPECT_EQ(checksum_file_descriptor(f.fd(), c.offset, c.size).hexdigest(), sha256_hex(expected))
            << c.offset << "+" << c.size;
    }
    EXPECT_EQ(checksum_file_descriptor(f.fd(), 10, 20, DigestKind::MD5).hexdigest(),
              md5_hex(content.substr(10, 20)));
}

TEST(Checksums, Sha256FileByNameAndBuffer) {
    const std::string content = pattern(9000);
    TempFile f(content);
    EXPECT_EQ(checksum_sha256_file(f.name()).hexdigest(), sha256_hex(content));
    EXPECT_EQ(checksum_sha256_file(f.name(), 8000, 5000).hexdigest(), sha256_hex(content.substr(8000)));
    EXPECT_EQ(checksum_sha256_file(f.fd(), 3, 4).hexdigest(), sha256_hex(content.substr(3, 4)));
    EXPECT_EQ(checksum_sha256_buffer(content).hexdigest(), sha256_hex(content));
    EXPECT_EQ(checksum_sha256_buffer(content, 10, 100).hexdigest(), sha256_hex(content.substr(10, 100)));
    EXPECT_EQ(checksum_sha256_buffer(content, 20000, 5).hexdigest(), sha256_hex(""));
}

TEST(Checksums, MissingFileIsASystemError) {
    EXPECT_THROW(checksum_sha256_file("/nonexistent/dir/file"), std::system_error);
    EXPECT_THROW(hash_file_md5("/nonexistent/dir/file"), std::system_error);
}

TEST(Checksums, ContentMd5AndFileMd5) {
    EXPECT_EQ(generate_content_md5(""), "1B2M2Y8AsgTpgAmY7PhCfg==");
    EXPECT_EQ(generate_content_md5("<a/>").size(), 24u);
    const std::string content = pattern(100000);
    TempFile f(content);
    EXPECT_EQ(hash_file_md5(f.name()), md5_hex(content));
}

TEST(Checksums, CalculateChecksumFromBufferOrFilePart) {
    const std::string content = pattern(10000);
    TempFile f(content);
    EXPECT_EQ(calculateChecksum("abc", f.fd(), 0, 5, 2), md5_hex("abc"));
    EXPECT_EQ(calculateChecksum("", f.fd(), 1000, 3000, 700), md5_hex(content.substr(1000, 3000)));
    // A last part shorter than the chunk size hashes only what exists.
    EXPECT_EQ(calculateChecksum("", f.fd(), 9000, 4096, 1024), md5_hex(content.substr(9000)));
}

}  // namespace
}  // namespace tev
