// The send loop against servers that break the rules: each answer must end in one clear outcome, never a
// loop, an unbounded buffer or a retry of something that cannot get better.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <new>
#include <string>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "transport/body.hpp"
#include "transport/http_errors.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

class MisbehavingServerTest : public clienttest::LoopbackClientTest {
  protected:
    // Points the client at the server's port before building the request, so the tests that use
    // this helper need no point_at call of their own.
    S3Request list_request(Tevra& s3, int port) {
        point_at(port);
        return s3.create_request(Op::BucketList, RequestAddress::of(std::string("b")));
    }
};

TEST_F(MisbehavingServerTest, EndlessBodyStopsAtTheCapAndIsNotRetried) {
    // The handler has to run while send_request is still busy in the test, so the counter is
    // atomic.
    std::atomic<int> requests{0};
    tevtest::LoopbackServer server([&](tevtest::Peer& peer) {
        peer.read_request();
        ++requests;
        peer.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // The chunk size is hexadecimal: 10000 stands for 65536 bytes, the length of the string.
        // No zero-length chunk follows, so the body has no end the client could wait for.
        const std::string chunk = "10000\r\n" + std::string(0x10000, 'x') + "\r\n";
        // Only a failed write ends this loop, so the handler finishes once the client has given up
        // and closed the connection.
        while (peer.write(chunk)) {
        }
    });
    Tevra s3(Config::instance());
    S3Request r = list_request(s3, server.port());
    EXPECT_THROW(s3.send_request(r), BodyTooLarge);
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(MisbehavingServerTest, AllocationFailureIsNotRetried) {
    struct FailingSink : BodySink {
        // The exception comes from the middle of reading a good answer, a place where a retry
        // meant for broken connections could catch it too.
        void write(const char*, size_t) override { throw std::bad_alloc(); }
    } sink;
    ScriptedServer server({answer(200, "OK", "some body")});
    Tevra s3(Config::instance());
    S3Request r = list_request(s3, server.port());
    r.response_sink = &sink;
    EXPECT_THROW(s3.send_request(r), std::bad_alloc);
    EXPECT_EQ(server.request_lines().size(), 1u);
}

TEST_F(MisbehavingServerTest, UnaskedInterimAnswersAreSkipped) {
    const std::string ok =
        answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    // Interim and final answer are sent as one string, so the client must go on parsing right
    // behind the interim header block. The last case has two interim answers in a row.
    for (const std::string& interim :
         {std::string("HTTP/1.1 100 Continue\r\n\r\n"), std::string("HTTP/1.1 102 Processing\r\n\r\n"),
          std::string("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n"
                      "Link: </x>\r\n\r\n")}) {
        ScriptedServer server({interim + ok});
        Tevra s3(Config::instance());
        S3Request r = list_request(s3, server.port());
        Response response = s3.send_request(r);
        EXPECT_EQ(response.status, 200);
        EXPECT_NE(response.data.find("ListBucketResult"), std::string::npos);
        EXPECT_EQ(server.request_lines().size(), 1u);
    }
}

TEST_F(MisbehavingServerTest, FileBodyIsSentAgainFromTheFileOnRetry) {
    char path[] = "/tmp/tevcli-source-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    // The source starts at offset 10 and covers 100000 bytes: the letters abcdef and then 99994
    // times z. A retry that started at the beginning of the file, or where the first attempt
    // stopped, would send a different body.
    const std::string content = "0123456789abcdef" + std::string(200000, 'z');
    std::ofstream(path, std::ios::binary) << content;
    {
        // The 503 makes the client send the same request again, so the source has to be readable
        // twice.
        ScriptedServer server({answer(503, "Slow Down"), answer(200, "OK")});
        Tevra s3(Config::instance());
        point_at(server.port());
        FileSource source(path, 10, 100000);
        S3Request r =
            s3.create_request(Op::ObjectPut, RequestAddress::of(std::string("b"), std::string("k")));
        r.body_source = &source;
        EXPECT_EQ(s3.send_request(r).status, 200);
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& raw : requests) {
            EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), content.substr(10, 100000));
            // Signed for the bytes sent, not for an empty body.
            EXPECT_EQ(raw.find("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"),
                      std::string::npos);
        }
    }
    std::remove(path);
}

}  // namespace
}  // namespace tev
