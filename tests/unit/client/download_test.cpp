/*
 * Downloads one object over real loopback connections and checks the bytes left in the file, the
 * returned size and MD5 verdict, and the requests the server saw. Helper functions build raw HTTP
 * answers that are whole, cut short, chunked or partial. Most tests hand such a script to a
 * ScriptedServer and call get(), which prepares the local file, runs object_get on a descriptor
 * and returns its Response or passes on its exception. The number of requests and their Range
 * headers then show whether the client retried, and from which byte. Settings changed in a test
 * last only until the fixture's TearDown.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/digest.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

// The i / 251 term shifts the alphabet by one letter every 251 bytes; without it the text would
// repeat every 26 bytes. Byte 0 is 'a', byte 26 is 'a' again, but byte 260 is 'b'. The whole
// pattern repeats only after 26 * 251 = 6526 bytes, so a short slip in a resume position changes
// the file.
std::string body_of(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Gives a complete header line with its CRLF, because the answer builders paste extra headers in
// front of the blank line without adding a line end.
std::string etag(const std::string& content) {
    return "ETag: \"" + md5_hex(content) + "\"\r\n";
}

// A sized answer whose body stops after `sent` bytes although it announces `full`.
std::string cut_answer(const std::string& content, size_t sent, const std::string& headers = "") {
    // Content-Length comes from the full content while only `sent` bytes follow, so the client can
    // tell the early close from a normal end.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(content.size()) +
           "\r\n" + headers + "\r\n" + content.substr(0, sent);
}

// Frames the content in chunks of at most 10000 bytes with no Content-Length, so the client learns
// the end only from the zero chunk. Sizes are in hex as the chunked coding demands: a full piece
// is announced as 2710.
std::string chunked_answer(const std::string& content, const std::string& headers = "") {
    std::ostringstream out;
    out << "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n" << headers << "\r\n";
    for (size_t off = 0; off < content.size(); off += 10000) {
        std::string piece = content.substr(off, 10000);
        out << std::hex << piece.size() << "\r\n" << piece << "\r\n";
    }
    out << "0\r\n\r\n";
    return out.str();
}

// A 206 answer with the bytes from `from` to the end and their Content-Range.
std::string partial_answer(const std::string& content, size_t from, const std::string& headers = "") {
    // The last position is inclusive: 5000 bytes from 1000 give "bytes 1000-4999/5000" with a body
    // of 4000. The content must not be empty, since size() - 1 would wrap around, and `from` may
    // not exceed the size or substr throws.
    const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                              std::to_string(content.size() - 1) + "/" + std::to_string(content.size()) +
                              "\r\n";
    return answer(206, "Partial Content", content.substr(from), range + headers);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives the value of a request header, or "" if it is absent. Only the request is lower-cased, so
// `name` has to be passed in lower case. The position found in the lowered copy also fits the
// original because both have the same length, and the value keeps its own case.
std::string header_of(const std::string& request, const std::string& name) {
    std::string lower = request;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 covers the CRLF before the name and the colon after it.
    size_t start = request.find_first_not_of(' ', at + name.size() + 3);
    return request.substr(start, request.find("\r\n", start) - start);
}

class DownloadTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        // The base has to run first: it saves the configuration that TearDown restores, so a
        // change made earlier would be saved with it and leak into later tests.
        LoopbackClientTest::SetUp();
        Config::instance().progress_meter = false;
        path_ = mktmpfile();
    }
    void TearDown() override {
        ::unlink(path_.c_str());
        LoopbackClientTest::TearDown();
    }
    // Downloads tevra://bkt/obj into the temporary file, appending to what `existing` put there.
    Response get(ScriptedServer& server, const std::string& existing = "", int64_t start = 0,
                 std::optional<int64_t> listed_size = std::nullopt, bool rewindable = true) {
        // The address goes into the configuration before the client is built from it.
        point_at(server.port());
        // The temporary stream truncates the file, writes and closes at the end of this statement,
        // so the bytes are in place before the file is opened again. `start` is not derived from
        // `existing`; callers pass its length themselves.
        std::ofstream(path_, std::ios::binary) << existing;
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
        EXPECT_GE(fd, 0);
        Tevra s3(Config::instance());
        try {
            Response r =
                s3.object_get(S3UriS3("tevra://bkt/obj"), {.fd = fd, .name = path_, .rewindable = rewindable},
                              path_, start, "[1 of 1]", listed_size);
            ::close(fd);
            // Both ways out close the descriptor, and the exception goes on unchanged for the test
            // to examine.
            return r;
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    std::string path_;
};

// Runs the same object once with a Content-Length and once chunked; the result must not depend on
// the framing. The empty `data` shows that the body went to the descriptor and not into the
// response.
TEST_F(DownloadTest, SizedAndChunkedBodiesArriveWholeAndVerified) {
    const std::string content = body_of(300000);  // several pieces
    for (const std::string& reply :
         {answer(200, "OK", content, etag(content)), chunked_answer(content, etag(content))}) {
        ScriptedServer server({reply});
        Response r = get(server);
        EXPECT_TRUE(read_file(path_) == content);
        EXPECT_EQ(r.md5, md5_hex(content));
        EXPECT_EQ(r.md5match, true);
        EXPECT_EQ(r.size, int64_t(content.size()));
        EXPECT_TRUE(r.data.empty());
        // Asserted, not just expected, because the lines below index the first request.
        ASSERT_EQ(server.request_lines().size(), 1u);
        EXPECT_EQ(server.request_lines()[0], "GET /bkt/obj HTTP/1.1");
        EXPECT_EQ(header_of(server.requests()[0], "range"), "");
    }
}

// The first answer stops after 70001 of 200000 bytes, so bytes 0 to 70000 are in the file and the
// next request has to ask from 70001. The size and MD5 must cover both parts together, not just
// the second answer.
TEST_F(DownloadTest, BodyCutMidwayResumesWithRangeFromTheByteReached) {
    const std::string content = body_of(200000);
    ScriptedServer server(
        {cut_answer(content, 70001, etag(content)), partial_answer(content, 70001, etag(content))});
    Response r = get(server);
    EXPECT_TRUE(read_file(path_) == content);  // nothing duplicated, nothing missing
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(header_of(server.requests()[1], "range"), "bytes=70001-");
    EXPECT_EQ(r.size, int64_t(content.size()));
    EXPECT_EQ(r.md5, md5_hex(content));
    EXPECT_EQ(r.md5match, true);
}

TEST_F(DownloadTest, ContinueFromLocalLengthAsksForTheRestAndChecksTheWholeFile) {
    const std::string content = body_of(5000);
    ScriptedServer server({partial_answer(content, 1000, etag(content))});
    Response r = get(server, content.substr(0, 1000), 1000);
    EXPECT_EQ(header_of(server.requests()[0], "range"), "bytes=1000-");
    EXPECT_TRUE(read_file(path_) == content);
    // Only 4000 bytes came over the wire; the size counts the 1000 local ones too.
    EXPECT_EQ(r.size, 5000);
    EXPECT_EQ(r.md5, md5_hex(content));  // read back from the file
    EXPECT_EQ(r.md5match, true);
}

// A 200 carries the object from byte 0 even though bytes from 1000 were asked for. Appending it as
// it stands would leave 6000 bytes where 5000 are expected.
TEST_F(DownloadTest, WholeBodyAnswerToARangeRequestIsNotAppendedTwice) {
    const std::string content = body_of(5000);
    ScriptedServer server({answer(200, "OK", content, etag(content))});
    Response r = get(server, content.substr(0, 1000), 1000);
    EXPECT_TRUE(read_file(path_) == content);
    EXPECT_EQ(r.md5match, true);
}

// An ETag with a dash, such as "abc-3", is not an MD5 of the content, so the checksum has to come
// from the attribute header or is not reported at all. The encryption header rules the attribute
// out, since it would not describe the stored bytes. With KMS the ETag looks like an MD5 but
// differs from the content's: no match is claimed, yet no warning is printed and the body is kept.
TEST_F(DownloadTest, Md5Rules) {
    const std::string content = body_of(4096);
    const std::string good = md5_hex(content);
    const std::string attrs = "x-amz-meta-tevcli-attrs: md5:" + good + "/mode:33188\r\n";
    struct Case {
        const char* name;
        std::string headers;
        std::optional<std::string> md5;
        bool match;
        bool warns;
    } cases[] = {
        {"multipart etag with attribute md5", "ETag: \"abc-3\"\r\n" + attrs, good, true, false},
        {"multipart etag without attribute", "ETag: \"abc-3\"\r\n", std::nullopt, false, false},
        {"encrypted object ignores attribute",
         "ETag: \"abc-3\"\r\nx-amz-meta-quillon-gpgenc: gpg\r\n" + attrs, std::nullopt, false, false},
        {"kms object does not warn",
         "ETag: \"0123456789abcdef0123456789abcdef\"\r\n"
         "x-amz-server-side-encryption: aws:kms\r\n",
         good, false, false},
    };
    for (const auto& c : cases) {
        ScriptedServer server({answer(200, "OK", content, c.headers)});
        testing::internal::CaptureStderr();
        Response r = get(server);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.md5, c.md5) << c.name;
        EXPECT_EQ(r.md5match, c.match) << c.name;
        EXPECT_EQ(err.find("MD5 signatures do not match") != std::string::npos, c.warns) << c.name << err;
        EXPECT_TRUE(read_file(path_) == content) << c.name;
    }
}

// Each answer below is not the object asked for: the attempt fails and the next one, from a sound
// point, brings the right bytes.
TEST_F(DownloadTest, AnswersThatAreNotTheObjectAreRetriedFromASoundPoint) {
    const std::string content = body_of(5000);
    const std::string tag = etag(content);
    // With this tag there is no MD5 to compare, so the cases that use it can be caught only by
    // their lengths.
    const std::string parts_tag = "ETag: \"abc-2\"\r\n";
    const std::string no_length =
        "HTTP/1.1 200 OK\r\nConnection: close\r\n" + parts_tag + "\r\n" + content.substr(0, 3000);
    std::string flipped = content;
    // Changes one bit and leaves the length alone, so only the MD5 check can notice.
    flipped[10] ^= 1;
    // What may be kept differs by case. A body without a length that ends at 3000 of 5000 listed
    // bytes is a good beginning, so the next request asks for "bytes=3000-". One that runs to 5004
    // bytes or fails its MD5 is dropped, and the next request has no Range. In the last case the
    // answer itself is right but the local first byte is wrong, so the resumed part has to go as
    // well.
    struct Case {
        const char* name;
        std::string existing;  // the local file before (a resumed download from its length)
        std::optional<int64_t> listed;
        std::vector<std::string> answers;
        std::vector<std::string> ranges;  // the Range header of each request
    } cases[] = {
        {"206 starting elsewhere",
         content.substr(0, 1000),
         std::nullopt,
         {partial_answer(content, 0, tag), partial_answer(content, 1000, tag)},
         {"bytes=1000-", "bytes=1000-"}},
        {"206 without Content-Range",
         content.substr(0, 1000),
         std::nullopt,
         {answer(206, "Partial Content", content.substr(1000), tag), partial_answer(content, 1000, tag)},
         {"bytes=1000-", "bytes=1000-"}},
        {"206 whose length disagrees with its range",
         content.substr(0, 1000),
         std::nullopt,
         {answer(206, "Partial Content", content.substr(1000, 3500),
                 "Content-Range: bytes 1000-4999/5000\r\n" + tag),
          partial_answer(content, 1000, tag)},
         {"bytes=1000-", "bytes=1000-"}},
        {"length other than listed",
         "",
         5000,
         {answer(200, "OK", content.substr(0, 4000), parts_tag), answer(200, "OK", content, parts_tag)},
         {"", ""}},
        {"body without length ends short of the listed size",
         "",
         5000,
         {no_length, partial_answer(content, 3000, parts_tag)},
         {"", "bytes=3000-"}},
        {"body without length goes on past the listed size",
         "",
         5000,
         {"HTTP/1.1 200 OK\r\nConnection: close\r\n" + parts_tag + "\r\n" + content + "more",
          answer(200, "OK", content, parts_tag)},
         {"", ""}},
        {"md5 mismatch starts over",
         "",
         std::nullopt,
         {answer(200, "OK", flipped, tag), answer(200, "OK", content, tag)},
         {"", ""}},
        {"md5 mismatch of a resumed file starts over",
         "x" + content.substr(1, 999),
         std::nullopt,
         {partial_answer(content, 1000, tag), answer(200, "OK", content, tag)},
         {"bytes=1000-", ""}},
    };
    for (const auto& c : cases) {
        ScriptedServer server(c.answers);
        testing::internal::CaptureStderr();
        Response r = get(server, c.existing, static_cast<int64_t>(c.existing.size()), c.listed);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(read_file(path_) == content) << c.name << err;
        EXPECT_EQ(r.size, int64_t(content.size())) << c.name;
        std::vector<std::string> ranges;
        for (const auto& req : server.requests()) ranges.push_back(header_of(req, "range"));
        // Comparing whole lists checks the number of attempts along with each starting point.
        EXPECT_EQ(ranges, c.ranges) << c.name << err;
        EXPECT_NE(err.find("WARNING: Retrying failed request"), std::string::npos) << c.name << err;
    }
}

// Out of attempts, a download that never matched fails; no byte that failed the MD5 check stays in a
// file, and an output that may not be emptied fails at once.
TEST_F(DownloadTest, DownloadThatNeverMatchesFails) {
    // Two retries after the first attempt make three requests; the server repeats its single
    // answer for each of them.
    Config::instance().max_retries = 2;
    const std::string content = body_of(4096);
    // The tag has the form of a plain MD5, so it is compared with the content and fails, unlike
    // the dashed tags above.
    const std::string wrong = answer(200, "OK", content, "ETag: \"0123456789abcdef0123456789abcdef\"\r\n");
    struct Case {
        const char* name;
        std::string existing;
        std::string reply;
        bool rewindable;
        size_t requests;
        std::string left;  // the file afterwards
    } cases[] = {
        {"wrong etag", "", wrong, true, 3, ""},
        {"wrong etag on an output that cannot start over", "", wrong, false, 1, content},
        {"206 starting elsewhere keeps the resumed part", content.substr(0, 100),
         partial_answer(content, 0, etag(content)), true, 3, content.substr(0, 100)},
    };
    // With a rewindable output the rejected bytes are removed and the file ends empty. With
    // rewindable = false they stay, and there is just one request because a second attempt would
    // have to start over. A 206 from the wrong position is refused before its body is written, so
    // the 100 resumed bytes survive all three attempts.
    for (const auto& c : cases) {
        ScriptedServer server({c.reply});
        testing::internal::CaptureStderr();
        try {
            get(server, c.existing, static_cast<int64_t>(c.existing.size()), std::nullopt, c.rewindable);
            // Unlike FAIL, this does not return from the test, so the capture below is still ended
            // and the remaining cases run.
            ADD_FAILURE() << c.name;
        } catch (const S3DownloadError& e) {
            EXPECT_STREQ(e.what(), "Download failed for: /obj") << c.name;
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), c.requests) << c.name;
        EXPECT_TRUE(read_file(path_) == c.left) << c.name;
    }
}

// The status alone does not decide: a 400 is retried when its body carries the code RequestTimeout
// and is final with another code, and 501 is final although 500, 502 and 503 are retried.
TEST_F(DownloadTest, StatusHandling) {
    const std::string content = body_of(100);
    const std::string ok = answer(200, "OK", content, etag(content));
    // Throttling, the server's passing failures and a refusal another attempt may not get are retried,
    // as on every other request; other error statuses are final.
    for (const std::string& failure :
         {answer(503, "Slow Down"), answer(429, "Slow Down"), answer(500, "Slow Down"),
          answer(502, "Slow Down"),
          answer(400, "Bad Request", "<Error><Code>RequestTimeout</Code></Error>")}) {
        ScriptedServer server({failure, ok});
        testing::internal::CaptureStderr();
        EXPECT_EQ(get(server).md5match, true) << failure;
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), 2u) << failure;
    }
    for (int status : {501, 404, 400}) {
        // The good second answer is bait: if the client retried, the download would succeed and
        // reach FAIL.
        ScriptedServer server({answer(status, "No", "<Error><Code>Nope</Code></Error>"), ok});
        try {
            get(server);
            FAIL() << status;
        } catch (const S3Error& e) {
            EXPECT_EQ(e.status, status);
        }
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

// A temporary failure that lasts through all attempts surfaces as S3DownloadError, whether the
// body was cut or the status was 503, while the final statuses above surface as S3Error with their
// status.
TEST_F(DownloadTest, RetriesRunOutAsDownloadError) {
    Config::instance().max_retries = 2;
    const std::string content = body_of(1000);
    for (const std::string& failure : {cut_answer(content, 10), answer(503, "Slow Down")}) {
        ScriptedServer server({failure});
        testing::internal::CaptureStderr();
        try {
            get(server);
            FAIL();
        } catch (const S3DownloadError& e) {
            EXPECT_STREQ(e.what(), "Download failed for: /obj");
        }
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(server.requests().size(), 3u);
    }
}

// On Linux each write to /dev/full fails with ENOSPC. The fault is local, so fetching the object
// again could not help, and the error code must reach the caller intact.
TEST_F(DownloadTest, FullDiskIsReportedAtOnceWithoutRetry) {
    const std::string content = body_of(1000);
    ScriptedServer server({answer(200, "OK", content, etag(content))});
    point_at(server.port());
    int fd = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    Tevra s3(Config::instance());
    try {
        s3.object_get(S3UriS3("tevra://bkt/obj"), {fd, "/dev/full"}, "/dev/full");
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ENOSPC);
    }
    ::close(fd);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DownloadTest, RedirectIsFollowedFromTheSamePosition) {
    const std::string content = body_of(3000);
    // The target is created first because the redirect document has to name its port. The 301 has
    // no Location header, so the Endpoint element is the only place the new address can come from.
    ScriptedServer target({answer(200, "OK", content, etag(content))});
    const std::string doc = "<Error><Code>PermanentRedirect</Code><Bucket>bkt</Bucket><Endpoint>127.0.0.1:" +
                            std::to_string(target.port()) + "</Endpoint></Error>";
    ScriptedServer origin({answer(301, "Moved Permanently", doc)});
    testing::internal::CaptureStderr();
    Response r = get(origin);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(read_file(path_) == content);
    EXPECT_EQ(r.md5match, true);
    EXPECT_EQ(origin.requests().size(), 1u);
    EXPECT_EQ(target.requests().size(), 1u);
}

// A stalled connection is treated differently from a closed one: 400 of 1000 bytes arrive and then
// nothing, and after the one-second timeout the error reaches the caller without another attempt.
// ScriptedServer returns after its answer, so a handler of its own is needed to keep the
// connection open.
TEST_F(DownloadTest, TimeOutDuringTheBodyIsNotRetried) {
    Config::instance().socket_timeout = 1;
    const std::string content = body_of(1000);
    std::atomic<int> served{0};
    tevtest::LoopbackServer server([&](tevtest::Peer& peer) {
        ++served;
        peer.read_request();
        peer.write(cut_answer(content, 400));
        peer.read_some(1);  // holds the connection open until the client gives up
    });
    point_at(server.port());
    int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    Tevra s3(Config::instance());
    EXPECT_THROW(s3.object_get(S3UriS3("tevra://bkt/obj"), {fd, path_}, path_), std::system_error);
    ::close(fd);
    EXPECT_EQ(served, 1);
}

// A body of zero bytes still counts as a complete, verified download and not as a cut one.
TEST_F(DownloadTest, EmptyObject) {
    ScriptedServer server({answer(200, "OK", "", etag(""))});
    Response r = get(server);
    EXPECT_EQ(read_file(path_), "");
    EXPECT_EQ(r.size, 0);
    EXPECT_EQ(r.md5match, true);
}

// No server is started and the descriptor is -1, so the type of the URI has to be refused before
// either is used.
TEST_F(DownloadTest, OnlyStorageUrisAreDownloaded) {
    Tevra s3(Config::instance());
    auto local = S3Uri::parse("file.txt");
    try {
        s3.object_get(*local, {-1, "x"}, "x");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Expected URI type 's3', got 'file'");
    }
}

}  // namespace
}  // namespace tev
