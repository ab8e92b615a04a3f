/*
 * Drives Tevra uploads against loopback servers and checks both what the caller gets back and the
 * raw HTTP requests that arrived. The fixture writes content to a temporary file, put() sends it
 * to one fixed URI, and a scripted, fake or hand-written server answers. Options live in the
 * shared Config::instance(), so a test changes them there, points the configuration at its
 * server's port and builds a Tevra from it. Retries, redirects and skips are proved by counting
 * requests, and warnings by capturing stderr around the upload.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/fake_s3.hpp"
#include "client/tevra.hpp"
#include "client/upload.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::FakeS3;
using clienttest::pattern;
using clienttest::ScriptedServer;

// Searches a lower-cased copy but cuts the value out of the original, so name must be given in
// lower case while the value keeps its own. The leading CRLF in the search text keeps the request
// line from matching. The 3 covers CR, LF and the colon: for "expect" the value is looked for from
// at + 9. A missing header gives "".
std::string header_of(const std::string& raw, const std::string& name) {
    std::string lower = to_lower(raw);
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    size_t start = raw.find_first_not_of(' ', at + name.size() + 3);
    return raw.substr(start, raw.find("\r\n", start) - start);
}

// The + 4 steps over the CRLF CRLF that ends the head, so raw must hold a complete head.
std::string body_of(const std::string& raw) {
    return raw.substr(raw.find("\r\n\r\n") + 4);
}

// S3 puts the ETag in quotes, and for a plain PUT the client compares it with the MD5 of what it
// sent. Passing md5_hex(content) therefore means success, and another digest means a mismatch.
std::string ok_with_etag(const std::string& etag) {
    return answer(200, "OK", "", "ETag: \"" + etag + "\"\r\n");
}

class UploadTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        clienttest::configure_for_uploads(Config::instance());
        // The process id in the name keeps test processes running side by side out of each other's
        // files.
        dir_ = std::filesystem::temp_directory_path() / ("tevcli-upload-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        // The directory goes before the base fixture is torn down, the reverse of the order in
        // SetUp().
        std::filesystem::remove_all(dir_);
        LoopbackClientTest::TearDown();
    }
    std::string file_with(const std::string& name, const std::string& content) {
        std::string path = (dir_ / name).string();
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is handed out. Opening truncates, so a loop can reuse one name.
        // Binary mode keeps the bytes and the size exact.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    // The result has no value when the upload was skipped, as ContinuePutSkipsAnIdenticalObject
    // shows; failures come out as exceptions.
    std::optional<Response> put(Tevra& s3, const std::string& path) {
        return s3.object_put(path, S3UriS3("tevra://bkt/key"), SortedDict<std::string>(true));
    }
    std::filesystem::path dir_;
};

// The first scripted ETag is not the MD5 of the content, so the client has to warn and send the
// object again; the second one matches and ends the loop.
TEST_F(UploadTest, SinglePutSignsTheBodyAndRetriesAnEtagMismatch) {
    const std::string content = pattern(100000);
    ScriptedServer server({ok_with_etag("0123456789abcdef0123456789abcdef"), ok_with_etag(md5_hex(content))});
    point_at(server.port());
    Tevra s3(Config::instance());
    testing::internal::CaptureStderr();
    auto r = put(s3, file_with("a.txt", content));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(*r->size, 100000);
    EXPECT_NE(err.find("MD5 Sums don't match!"), std::string::npos);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Both attempts must be complete requests: the retry has to read the file from its start again
    // and carry the hash of the real body.
    for (const auto& raw : requests) {
        EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "PUT /bkt/key HTTP/1.1");
        EXPECT_EQ(body_of(raw), content);
        EXPECT_EQ(header_of(raw, "x-amz-content-sha256"), sha256_hex(content));
        EXPECT_EQ(header_of(raw, "content-type"), "text/plain");
        // header_of() gives "" for a missing header, so this checks that no expectation was
        // announced.
        EXPECT_EQ(header_of(raw, "expect"), "");
    }
}

TEST_F(UploadTest, EtagMismatchUntilRetriesRunOutFails) {
    // One retry means two requests in all, the first attempt and its repeat, before S3UploadError
    // is thrown.
    Config::instance().max_retries = 1;
    ScriptedServer server({ok_with_etag("0123456789abcdef0123456789abcdef")});
    point_at(server.port());
    Tevra s3(Config::instance());
    testing::internal::CaptureStderr();
    EXPECT_THROW(put(s3, file_with("a.bin", "data")), S3UploadError);
    // The text is dropped, but the call is needed to end the capture; GoogleTest allows only one
    // stderr capture at a time.
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(server.requests().size(), 2u);
}

// A 503 SlowDown makes the client wait longer before sending on: the two refusals announce
// throttle 0.01 and 0.05, and the third request succeeds with the whole body.
TEST_F(UploadTest, SlowDownAnswersThrottleAndThenSucceed) {
    const std::string content = pattern(70000);
    const std::string slow =
        answer(503, "Slow Down", "<Error><Code>SlowDown</Code><Message>m</Message></Error>");
    ScriptedServer server({slow, slow, ok_with_etag(md5_hex(content))});
    point_at(server.port());
    Tevra s3(Config::instance());
    testing::internal::CaptureStderr();
    auto r = put(s3, file_with("b.bin", content));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_NE(err.find("Retrying on lower speed (throttle=0.01)"), std::string::npos);
    EXPECT_NE(err.find("Retrying on lower speed (throttle=0.05)"), std::string::npos);
    EXPECT_EQ(body_of(server.requests().back()), content);
}

TEST_F(UploadTest, RedirectSendsTheBodyToTheNamedEndpoint) {
    const std::string content = pattern(2000);
    // This server has to exist first, because its port is written into the redirect that the other
    // one answers with.
    ScriptedServer there({ok_with_etag(md5_hex(content))});
    ScriptedServer here(
        {answer(301, "Moved Permanently",
                "<Error><Code>PermanentRedirect</Code><Bucket>bkt</Bucket><Endpoint>127.0.0.1:" +
                    std::to_string(there.port()) + "</Endpoint></Error>")});
    point_at(here.port());
    Tevra s3(Config::instance());
    testing::internal::CaptureStderr();
    auto r = put(s3, file_with("r.bin", content));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    // One request on either side shows that the client followed the Endpoint element at once and
    // did not ask the first server again.
    ASSERT_EQ(here.requests().size(), 1u);
    ASSERT_EQ(there.requests().size(), 1u);
    EXPECT_EQ(body_of(there.requests()[0]), content);
}

// A single recorded request proves that no retry took place. 507 matters here because it is a 5xx
// status like the retried 503, yet it must end the upload.
TEST_F(UploadTest, FinalStatusesAreNotRetried) {
    for (int status : {507, 404}) {
        ScriptedServer server({answer(status, "No", "<Error><Code>Nope</Code><Message>m</Message></Error>")});
        point_at(server.port());
        Tevra s3(Config::instance());
        EXPECT_THROW(put(s3, file_with("c.bin", "abc")), S3Error) << status;
        EXPECT_EQ(server.requests().size(), 1u) << status;
    }
}

TEST_F(UploadTest, ConnectionDroppedMidBodyIsRetried) {
    // This is 1572864 bytes, far more than the 1000 the first connection reads, so the close falls
    // in the middle of the body.
    const std::string content = pattern(3 * 1024 * 1024 / 2);
    // Atomic because the handler runs on the server's side while the test thread is blocked in
    // put().
    std::atomic<int> connections{0};
    std::string second_body;
    tevtest::LoopbackServer server([&](tevtest::Peer& peer) {
        if (++connections == 1) {
            peer.read_head();
            peer.read_exact(1000);
            return;  // closes mid-body
        }
        std::string raw = peer.read_request();
        // Stored before the answer is written, so the body is there by the time put() returns.
        second_body = body_of(raw);
        peer.write(ok_with_etag(md5_hex(content)));
    });
    point_at(server.port());
    Tevra s3(Config::instance());
    // 1.5 MB stays below this chunk size, which keeps the upload a single PUT; split into parts,
    // the connection count of 2 would not hold.
    Config::instance().multipart_chunk_size_mb = 15;
    testing::internal::CaptureStderr();
    auto r = put(s3, file_with("d.bin", content));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r);
    EXPECT_EQ(connections.load(), 2);
    EXPECT_EQ(second_body, content);
    EXPECT_NE(err.find("Upload failed: /key"), std::string::npos);
}

// How a server treats "Expect: 100-continue".
enum class Interim { Continue, Refuse417, Silent };

// Two uploads go through one Tevra per mode: the first finds out how the server treats the
// expectation, the second shows whether the client remembered.
TEST_F(UploadTest, ExpectContinueAnswers) {
    for (Interim mode : {Interim::Continue, Interim::Refuse417, Interim::Silent}) {
        Config::instance().use_http_expect = true;
        const std::string content = pattern(5000);
        // Guards heads and bodies, which the server handler fills and the test thread reads.
        std::mutex m;
        std::vector<std::string> heads;
        std::vector<std::string> bodies;
        tevtest::LoopbackServer server([&](tevtest::Peer& peer) {
            // Serves several requests on one connection, since the client may reuse it for the
            // second upload.
            for (;;) {
                std::string head = peer.read_head();
                if (head.empty()) return;
                bool expects = header_of(head, "expect") == "100-continue";
                {
                    std::lock_guard<std::mutex> lock(m);
                    heads.push_back(head);
                }
                // The refusal comes before any body is read, so this attempt adds a head but no
                // body.
                if (expects && mode == Interim::Refuse417) {
                    peer.write(
                        "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                    return;
                }
                // In Silent mode nothing is written here and the handler goes straight on to wait
                // for the body, so the client has to stop waiting by itself and send it.
                if (expects && mode == Interim::Continue) peer.write("HTTP/1.1 100 Continue\r\n\r\n");
                std::string body = peer.read_exact(std::stoul(header_of(head, "content-length")));
                {
                    std::lock_guard<std::mutex> lock(m);
                    bodies.push_back(body);
                }
                peer.write(ok_with_etag(md5_hex(body)));
            }
        });
        point_at(server.port());
        Tevra s3(Config::instance());
        testing::internal::CaptureStderr();
        ASSERT_TRUE(put(s3, file_with("e.bin", content)));
        ASSERT_TRUE(put(s3, file_with("e.bin", content)));
        std::string err = testing::internal::GetCapturedStderr();
        std::lock_guard<std::mutex> lock(m);
        ASSERT_EQ(bodies.size(), 2u);
        EXPECT_EQ(bodies[0], content);
        const bool disabled = mode != Interim::Continue;
        EXPECT_EQ(s3.expect_continue_not_supported.load(), disabled);
        // The second upload asks again only while the server keeps honouring the expectation.
        EXPECT_EQ(header_of(heads.back(), "expect"), disabled ? "" : "100-continue");
        // With 417 there are three heads: the refused one, its repeat without Expect, and the
        // second upload. In the other modes each upload needs one.
        EXPECT_EQ(heads.size(), mode == Interim::Refuse417 ? 3u : 2u);
        // Only the silent server causes the warning; a 417 turns the feature off without a
        // message.
        EXPECT_EQ(err.find("HTTP Expect Continue feature disabled") != std::string::npos,
                  mode == Interim::Silent);
        // The next mode starts its own server, so no connection state may carry over from this
        // one.
        ConnMan::clear();
    }
}

TEST_F(UploadTest, ContentTypes) {
    Config& cfg = Config::instance();
    cfg.add_encoding_exts = "txt,html";
    cfg.encoding = "utf-8";
    Tevra s3(cfg);
    struct Case {
        std::string name;
        bool dir;
        std::string type;
    };
    for (const Case& c : std::vector<Case>{{"notes.txt", false, "text/plain; charset=UTF-8"},
                                           {"notes.html.zzq", false, "binary/octet-stream; charset=UTF-8"},
                                           {"page.HTML", false, "text/html"},
                                           {"archive.tar.gz", false, "application/x-tar"},
                                           {"noext", false, "binary/octet-stream"},
                                           {"somedir", true, "application/x-directory"},
                                           {"-", false, "binary/octet-stream; charset=UTF-8"}}) {
        EXPECT_EQ(s3.content_type(c.name, c.dir), c.type) << c.name;
    }
    // A type that already names a charset is left as it is.
    EXPECT_FALSE(s3.add_encoding("notes.txt", "text/plain; charset=latin1"));
    // Set after s3 was built and still effective, so Tevra reads the live Config and not a copy
    // made at construction. The configured type also replaces guessing and the charset.
    cfg.mime_type = "application/x-mine";
    EXPECT_EQ(s3.content_type("notes.txt", false), "application/x-mine");
    EXPECT_EQ(guess_mime_type("archive.tgz").second, "gzip");
}

// The limit is inclusive. With 1048576 bytes the file fits one chunk and goes as one PUT; one byte
// more gives two parts plus the requests that start and complete the multipart upload, four in
// all.
TEST_F(UploadTest, MultipartDecisionAtTheChunkSize) {
    for (size_t extra : {0, 1}) {
        FakeS3 server;
        point_at(server.port());
        Tevra s3(Config::instance());
        const std::string content = pattern(1024 * 1024 + extra);
        auto r = put(s3, file_with("f.bin", content));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r->size, static_cast<int64_t>(content.size()));
        EXPECT_EQ(server.part_puts().size(), extra ? 2u : 0u);
        EXPECT_EQ(server.requests().size(), extra ? 4u : 1u);
    }
}

TEST_F(UploadTest, RefusedBeforeSending) {
    Config& cfg = Config::instance();
    FakeS3 server;
    point_at(server.port());
    Tevra s3(cfg);
    // 3145729 bytes in chunks of 1 MB need four parts, one more than the limit of 3 set below.
    const std::string big = file_with("g.bin", pattern(3 * 1024 * 1024 + 1));
    cfg.multipart_max_chunks = 3;
    try {
        put(s3, big);
        FAIL();
    } catch (const ParameterError& e) {
        EXPECT_STREQ(
            e.what(),
            "Chunk size 1 MB results in more than 3 chunks. Please increase --multipart-chunk-size-mb");
    }
    // Without multipart the path "-" is refused, so the option is switched back on before the file
    // checks that follow.
    cfg.enable_multipart = false;
    EXPECT_THROW(put(s3, "-"), ParameterError);
    cfg.enable_multipart = true;
    EXPECT_THROW(put(s3, "/dev/null"), InvalidFileError);
    EXPECT_THROW(put(s3, (dir_ / "missing").string()), InvalidFileError);
    // None of the refusals above may reach the network, not even with a request that starts a
    // multipart upload.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(UploadTest, ContinuePutSkipsAnIdenticalObject) {
    Config::instance().put_continue = true;
    const std::string content = pattern(4000);
    for (bool same : {true, false}) {
        const std::string etag = same ? md5_hex(content) : md5_hex("other");
        FakeS3 server;
        // Only HEAD gets a special answer; the empty string leaves other requests to the fake
        // server's normal handling.
        server.override_answer = [&](const clienttest::SeenRequest& r) -> std::string {
            if (r.method != "HEAD") return "";
            // The length equals the local size in both rounds, so the checksum alone decides. An
            // answer to HEAD carries no body despite its Content-Length.
            return "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\nETag: \"" + etag + "\"\r\n\r\n";
        };
        point_at(server.port());
        Tevra s3(Config::instance());
        testing::internal::CaptureStderr();
        auto r = put(s3, file_with("h.bin", content));
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.has_value(), !same);
        // An identical object costs just the HEAD; a different one costs the HEAD and then the
        // PUT.
        EXPECT_EQ(server.requests().size(), same ? 1u : 2u);
        EXPECT_NE(err.find(same ? "Put: size and md5sum match for tevra://bkt/key, skipping."
                                : "MultiPart: checksum ("),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace tev
