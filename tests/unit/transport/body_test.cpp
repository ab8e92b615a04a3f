#include "transport/body.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/errors.hpp"
#include "signing/digest.hpp"
#include "transport/http_connection.hpp"
#include "transport/loopback_server.hpp"

namespace tev {
namespace {

using tevtest::Peer;
using tevtest::RecordingServer;

// Incompressible, reproducible bytes.
std::string filler(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

class TempFile {
  public:
    explicit TempFile(const std::string& content) {
        char tmpl[] = "/tmp/tev-body-test-XXXXXX";
        int fd = ::mkstemp(tmpl);
        path_ = tmpl;
        if (fd >= 0) ::close(fd);
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~TempFile() { std::filesystem::remove(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// A file range crosses several send blocks and is sent whole again on the second sending over the
// same connection, as a retry does.
TEST(Body, FileSourceSendsItsRangeOnEverySending) {
    const std::string content = filler(3 * kBodyBlock + 1234);
    TempFile file(content);
    struct Case {
        uint64_t offset;
        std::optional<uint64_t> length;
    } cases[] = {{0, std::nullopt}, {1000, 2 * kBodyBlock + 7}, {content.size(), std::nullopt}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.offset);
        RecordingServer srv;
        FileSource source(file.path(), tc.offset, tc.length);
        const std::string expected = content.substr(tc.offset, tc.length.value_or(std::string::npos));
        EXPECT_EQ(source.size(), expected.size());
        HttpConnection conn("127.0.0.1", srv.server.port());
        for (int sending = 0; sending < 2; ++sending) {
            conn.request("PUT", "/part", source);
            EXPECT_EQ(conn.getresponse().read_all(), "ok");
            std::string req = srv.last();
            EXPECT_NE(req.find("\r\nContent-Length: " + std::to_string(expected.size()) + "\r\n"),
                      std::string::npos);
            EXPECT_TRUE(body_of(req) == expected) << "sending " << sending;
        }
        EXPECT_EQ(srv.server.accepted(), 1);
    }
}

TEST(Body, FileSourceErrors) {
    TempFile file("0123456789");
    EXPECT_THROW(FileSource(file.path() + ".missing"), std::system_error);
    // A range past the end of the file: the announced length cannot be sent.
    FileSource past(file.path(), 5, 10);
    char buf[16];
    EXPECT_THROW(past.read_at(0, buf, sizeof buf), InvalidFileError);
    FileSource tail(file.path(), 5, 5);
    EXPECT_EQ(tail.read_at(2, buf, sizeof buf), 3u);
    EXPECT_EQ(std::string(buf, 3), "789");
    EXPECT_EQ(tail.read_at(5, buf, sizeof buf), 0u);
}

// A file written while it is sent: a grown file, or one of the same size with a new time, is seen.
TEST(Body, FileSourceSeesAFileWrittenAfterItWasOpened) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        bool changed;
    } cases[] = {
        {"untouched", [](const std::string&) {}, false},
        {"read only", [](const std::string& p) { std::ifstream(p).get(); }, false},
        {"appended", [](const std::string& p) { std::ofstream(p, std::ios::app) << "x"; }, true},
        {"truncated", [](const std::string& p) { std::filesystem::resize_file(p, 3); }, true},
        {"same size, new time",
         [](const std::string& p) {
             std::fstream(p, std::ios::in | std::ios::out | std::ios::binary) << "ABCDE";
             const struct timespec later[2] = {{0, UTIME_OMIT}, {2000000000, 0}};
             ::utimensat(AT_FDCWD, p.c_str(), later, 0);
         },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempFile file("0123456789");
        FileSource source(file.path(), 2, 4);  // a range: the whole file is still watched
        c.change(file.path());
        EXPECT_EQ(source.changed_since_open(), c.changed);
    }
}

TEST(Body, MemorySinkCap) {
    const std::string body = filler(100);
    struct Case {
        size_t cap;
        bool fits;
    } cases[] = {{100, true}, {99, false}, {0, false}};
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.cap);
        RecordingServer srv("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body);
        HttpConnection conn("127.0.0.1", srv.server.port());
        conn.request("GET", "/");
        MemorySink sink(tc.cap);
        if (tc.fits) {
            EXPECT_EQ(conn.getresponse().read_to(sink), 100u);
            EXPECT_EQ(sink.data(), body);
        } else {
            try {
                conn.getresponse().read_to(sink);
                ADD_FAILURE() << "no BodyTooLarge";
            } catch (const BodyTooLarge& e) {
                EXPECT_EQ(std::string(e.what()),
                          "Response body exceeds " + std::to_string(tc.cap) + " bytes");
            }
        }
    }
}

// Chunked and sized bodies reach the file whole, and the running MD5 is that of the bytes.
TEST(Body, FileSinkDigest) {
    const std::string body = filler(5 * kBodyBlock + 321);
    std::string chunked;
    for (size_t off = 0; off < body.size(); off += 70000) {
        std::string piece = body.substr(off, 70000);
        char size[32];
        std::snprintf(size, sizeof size, "%zX\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    const std::string answers[] = {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
    };
    for (const auto& answer : answers) {
        RecordingServer srv(answer);
        TempFile out("");
        int fd = ::open(out.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        HttpConnection conn("127.0.0.1", srv.server.port());
        conn.request("GET", "/object");
        FileSink sink(fd);
        EXPECT_EQ(conn.getresponse().read_to(sink), body.size());
        ::close(fd);
        EXPECT_EQ(sink.bytes_written(), body.size());
        EXPECT_EQ(sink.md5_hex(), md5_hex(body));
        std::ifstream in(out.path(), std::ios::binary);
        std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(written == body);
    }
}

// Pieces received into the sink's own buffer and pieces copied in reach the file in order, and the
// digest read at any point is that of everything committed so far, with or without the digesting thread,
// also when it continues a digest of bytes written before (a resumed download).
TEST(Body, FileSinkBackgroundDigest) {
    const std::string head = filler(1000);
    const std::string body = filler(3 * 1024 * 1024 + 77);
    for (bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "inline");
        TempFile out("");
        int fd = ::open(out.path().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        Digest resumed(DigestKind::MD5);
        resumed.update(head);
        FileSink sink(fd, resumed, 128 * 1024, background);
        size_t pos = 0;
        // Uneven pieces: some received in place, some copied in larger than a piece.
        for (size_t i = 0; pos < body.size(); ++i) {
            const size_t n =
                std::min(body.size() - pos, i % 3 == 2 ? 300000 : 1 + (i * 7919) % sink.piece_size());
            if (i % 3 == 2) {
                sink.write(body.data() + pos, n);
            } else {
                std::memcpy(sink.buffer(), body.data() + pos, n);
                sink.commit(n);
            }
            pos += n;
            if (i == 5) {
                EXPECT_EQ(sink.md5_hex(), md5_hex(head + body.substr(0, pos)));
            }
        }
        EXPECT_EQ(sink.md5_hex(), md5_hex(head + body));
        EXPECT_EQ(sink.bytes_written(), body.size());
        ::close(fd);
        std::ifstream in(out.path(), std::ios::binary);
        std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(written == body);
    }
}

}  // namespace
}  // namespace tev
