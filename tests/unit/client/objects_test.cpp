/*
 * Drives the object operations of Tevra, from copy, move and batch delete to restore and info,
 * against loopback servers that replay scripted answers. Each test scripts the answers in the
 * order the client should ask for them, points the client at the port, runs the operation and
 * reads the raw requests back. The number of requests matters as much as their content, because it
 * shows which path was taken: a HEAD before a copy, a DELETE after it, or nothing sent for bad
 * arguments. Options come from the shared Config and from the run settings of the client.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

// A HEAD answer: headers only, the length announced but no body.
std::string head_answer(int64_t length, const std::string& headers) {
    // Each line in headers must bring its own line end, because the last one added here closes the
    // header block. The ETag and request id are there so that a test can check that a copy does
    // not pass them on.
    return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(length) +
           "\r\nETag: \"0123456789abcdef0123456789abcdef\"\r\nx-amz-request-id: RID\r\n" + headers + "\r\n";
}

// The root element counts: the move test shows that a 200 answer with another root keeps the
// source from being deleted.
const std::string kCopied = answer(200, "OK", "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>");

std::string header_of(const std::string& request, const std::string& name) {
    std::string lower = request;
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // The search includes the line break and the colon, so a name matches only as a whole: etag
    // does not match inside a longer header name.
    size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "<none>";
    // Positions in the lowered copy are valid in the original, as lowering keeps the length. The 3
    // skips the line break and the colon around the name.
    size_t start = request.find_first_not_of(' ', at + name.size() + 3);
    return request.substr(start, request.find("\r\n", start) - start);
}

std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

class ObjectsTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config::instance().progress_meter = false;
    }
    // The space in the key makes each path and copy source show whether it is encoded as %20.
    S3UriS3 src{"tevra://src/a b"};
    S3UriS3 dst{"tevra://dst/c"};
};

TEST_F(ObjectsTest, PlainCopyKeepsTheSourceMetadata) {
    ScriptedServer server({head_answer(10, "x-amz-meta-foo: bar\r\n"), kCopied});
    point_at(server.port());
    Tevra s3(Config::instance());
    // No size is passed, so the client has to ask for it with a HEAD first.
    s3.object_copy(src, dst);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(server.request_lines()[0], "HEAD /src/a%20b HTTP/1.1");  // the size decides single or parts
    EXPECT_EQ(server.request_lines()[1], "PUT /dst/c HTTP/1.1");
    EXPECT_EQ(header_of(requests[1], "x-amz-metadata-directive"), "COPY");
    EXPECT_EQ(header_of(requests[1], "x-amz-copy-source"), "/src/a%20b");
    // With the COPY directive the service takes over the metadata itself, so the client does not
    // repeat it.
    EXPECT_EQ(header_of(requests[1], "x-amz-meta-foo"), "<none>");
}

TEST_F(ObjectsTest, ChangedMetadataSendsTheCleanedSourceHeadersWithReplace) {
    ScriptedServer server({head_answer(10, "x-amz-meta-foo: bar\r\nContent-Type: text/plain\r\n"), kCopied});
    point_at(server.port());
    Tevra s3(Config::instance());
    SortedDict<std::string> extra(true);
    extra["x-amz-meta-added"] = "yes";
    // The size is known this time, yet a HEAD still comes first: REPLACE discards the source's
    // metadata, so the client must read it and send it again together with the addition.
    s3.object_copy(src, dst, extra, 10);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const std::string& put = requests[1];
    EXPECT_EQ(header_of(put, "x-amz-metadata-directive"), "REPLACE");
    EXPECT_EQ(header_of(put, "x-amz-meta-foo"), "bar");
    EXPECT_EQ(header_of(put, "content-type"), "text/plain");
    EXPECT_EQ(header_of(put, "x-amz-meta-added"), "yes");
    // The ETag and the request id describe the source and the HEAD answer, not the new object, so
    // they must be cleaned out.
    EXPECT_EQ(header_of(put, "etag"), "<none>");
    EXPECT_EQ(header_of(put, "x-amz-request-id"), "<none>");
    EXPECT_EQ(header_of(put, "content-length"), "0");  // the empty copy body, not the source's length
}

// The forced content type replaces the source's; an added Content-Type header still wins over it.
TEST_F(ObjectsTest, ForcedMimeTypeReplacesTheSourceContentType) {
    Config::instance().mime_type = "image/png";
    struct Case {
        const char* added;
        // Without an added header the forced type wins over the source's text/plain; with one,
        // text/html wins over both.
        const char* expected;
    } cases[] = {{nullptr, "image/png"}, {"text/html", "text/html"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        ScriptedServer server(
            {head_answer(10, "x-amz-meta-foo: bar\r\nContent-Type: text/plain\r\n"), kCopied});
        point_at(server.port());
        Tevra s3(Config::instance());
        SortedDict<std::string> extra(true);
        if (c.added) extra["Content-Type"] = c.added;
        s3.object_copy(src, dst, extra, 10);
        const std::string put = server.requests().at(1);
        EXPECT_EQ(header_of(put, "x-amz-metadata-directive"), "REPLACE");
        EXPECT_EQ(header_of(put, "content-type"), c.expected);
        EXPECT_EQ(header_of(put, "x-amz-meta-foo"), "bar");
    }
}

TEST_F(ObjectsTest, SizeDecidesBetweenOneRequestAndParts) {
    // The object is 2 MiB and the copy chunk 1 MiB, so a copy exceeds its limit. A modify of the
    // same size is measured against a larger limit and stays a single request.
    Config::instance().multipart_copy_chunk_size_mb = 1;
    const int64_t two_mib = 2 * Tevra::SIZE_1MB;
    struct Case {
        const char* name;
        bool onto_itself;
        bool in_parts;
    } cases[] = {{"copy above the copy chunk size", false, true},
                 {"modify below the largest part", true, false}};
    for (const auto& c : cases) {
        ScriptedServer server({head_answer(two_mib, ""), kCopied});
        point_at(server.port());
        Tevra s3(Config::instance());
        try {
            if (c.onto_itself)
                s3.object_modify(src, dst, SortedDict<std::string>(true), two_mib);
            else
                s3.object_copy(src, dst, SortedDict<std::string>(true), two_mib);
        } catch (const S3Exception&) {
            // The scripted answers carry no upload through; the requests show which path was taken.
        }
        bool parts = false;
        // Starting a multipart upload is the one step that asks for ?uploads, so its presence
        // tells the two paths apart.
        for (const auto& line : server.request_lines())
            parts = parts || line.find("?uploads") != std::string::npos;
        EXPECT_EQ(parts, c.in_parts) << c.name;
    }
}

TEST_F(ObjectsTest, CopyAnsweredWithAnErrorDocumentFails) {
    // The service may report a failed copy inside a 200 answer, so the body has to be examined as
    // well. InternalError is then raised with status 500 instead of the 200 received.
    ScriptedServer server(
        {answer(200, "OK", "<Error><Code>InternalError</Code><Message>m</Message></Error>")});
    point_at(server.port());
    Tevra s3(Config::instance());
    // With multipart off the size decides nothing, so no HEAD is sent and the copy itself receives
    // the only scripted answer.
    Config::instance().enable_multipart = false;
    testing::internal::CaptureStderr();
    try {
        s3.object_copy(src, dst);
        FAIL();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 500);
        EXPECT_EQ(e.code, "InternalError");
    }
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Overwrite response status to 500"),
              std::string::npos);
}

TEST_F(ObjectsTest, MoveDeletesTheSourceOnlyAfterACopyResult) {
    Config::instance().enable_multipart = false;
    // A copy result and an empty body both count as success. An unknown document does not, and
    // then the source must stay, since nothing confirms that the copy exists.
    for (const auto& [reply, deleted] : std::vector<std::pair<std::string, bool>>{
             {kCopied, true}, {answer(200, "OK"), true}, {answer(200, "OK", "<Surprise/>"), false}}) {
        ScriptedServer server({reply, answer(204, "No Content")});
        point_at(server.port());
        Tevra s3(Config::instance());
        testing::internal::CaptureStderr();
        s3.object_move(src, dst);
        std::string err = testing::internal::GetCapturedStderr();
        auto lines = server.request_lines();
        // When the source is kept, the copy is the only request and the scripted 204 is never
        // used.
        ASSERT_EQ(lines.size(), deleted ? 2u : 1u) << reply;
        if (deleted) {
            EXPECT_EQ(lines[1], "DELETE /src/a%20b HTTP/1.1");
        }
        EXPECT_EQ(err.find("NOT deleted") == std::string::npos, deleted);
    }
}

// A move onto its own source changes metadata in place: the copy must never be followed by a DELETE.
TEST_F(ObjectsTest, MoveOntoItselfCopiesInPlaceAndNeverDeletes) {
    Config::instance().enable_multipart = false;
    // The second target has the same key in another bucket, so comparing keys alone would wrongly
    // treat it as the same object.
    for (const char* same : {"tevra://src/a b", "tevra://dst/a b"}) {
        SCOPED_TRACE(same);
        const bool identical = std::string(same) == "tevra://src/a b";
        // The added metadata makes the client read the source headers first, so a real move takes
        // three requests: HEAD, PUT and DELETE. In place it ends after the PUT.
        ScriptedServer server({head_answer(10, ""), kCopied, answer(204, "No Content")});
        point_at(server.port());
        Tevra s3(Config::instance());
        SortedDict<std::string> extra(true);
        extra["x-amz-meta-added"] = "yes";
        testing::internal::CaptureStderr();
        s3.object_move(src, S3UriS3(same), extra, 10);
        const std::string err = testing::internal::GetCapturedStderr();
        const auto lines = server.request_lines();
        ASSERT_EQ(lines.size(), identical ? 2u : 3u);
        EXPECT_EQ(lines[1].substr(0, 4), "PUT ");
        EXPECT_EQ(err.find("it is the destination of its own move") != std::string::npos, identical);
        if (!identical) {
            EXPECT_EQ(lines[2], "DELETE /src/a%20b HTTP/1.1");  // another bucket: a real move
        }
    }
}

TEST_F(ObjectsTest, BatchDeleteDocumentAndPerKeyErrors) {
    const std::string result =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><DeleteResult "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Deleted><Key>a&amp;b</Key></Deleted>"
        "<Error><Key>locked</Key><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"
        "</DeleteResult>";
    ScriptedServer server({answer(200, "OK", result)});
    point_at(server.port());
    Tevra s3(Config::instance());
    // The call returns normally although one of the two keys failed: the status is 200, and the
    // failure stands only in the body, which the caller has to parse.
    Response r = s3.object_batch_delete_uri_strs({"tevra://bkt/a&b", "tevra://bkt/locked"});
    const std::string request = server.requests().at(0);
    // Compared byte for byte, because the Content-MD5 header checked below covers exactly these
    // bytes. The ampersand is escaped in the document and must come back plain from the parsed
    // answer.
    const std::string doc =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Object><Key>a&amp;b</Key></Object>"
        "<Object><Key>locked</Key></Object></Delete>";
    EXPECT_EQ(server.request_lines()[0], "POST /bkt/?delete HTTP/1.1");
    EXPECT_EQ(body_of(request), doc);
    EXPECT_EQ(header_of(request, "content-md5"), generate_content_md5(doc));
    EXPECT_EQ(header_of(request, "content-type"), "application/xml");

    Tevra::BatchDeleteResult parsed = Tevra::parse_batch_delete_result(r.data);
    EXPECT_EQ(parsed.deleted, std::vector<std::string>{"a&b"});
    ASSERT_EQ(parsed.errors.size(), 1u);
    EXPECT_EQ(parsed.errors[0].key, "locked");
    EXPECT_EQ(parsed.errors[0].code, "AccessDenied");
    EXPECT_EQ(parsed.errors[0].message, "Access Denied");
}

// Keys with characters a parser changes travel as character references, so the service deletes
// exactly the keys asked for.
TEST_F(ObjectsTest, BatchDeleteDocumentCarriesWhitespaceOfKeysExactly) {
    ScriptedServer server({answer(200, "OK", "<DeleteResult/>")});
    point_at(server.port());
    Tevra s3(Config::instance());
    // An XML parser turns a raw carriage return into a line feed, which would name a different
    // key. As references, the tab is 9, the line feed 10 and the carriage return 13.
    s3.object_batch_delete_uri_strs({"tevra://bkt/cr\rkey", "tevra://bkt/tab\tlf\n"});
    EXPECT_EQ(body_of(server.requests().at(0)),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Delete><Object><Key>cr&#13;key</Key></Object>"
              "<Object><Key>tab&#9;lf&#10;</Key></Object></Delete>");
}

// Only a key the answer lists as deleted counts as deleted.
TEST_F(ObjectsTest, BatchDeleteFailuresOfEachKeyAskedFor) {
    Tevra::BatchDeleteResult result;
    // The answer names a, line feed, b, while the key asked for has a carriage return in that
    // place; refused appears both here and among the errors.
    result.deleted = {"gone", "a\nb", "refused"};
    result.errors = {{"refused", "AccessDenied", "Access Denied"},
                     {"locked", "AccessDenied", "Access Denied"}};
    const std::vector<std::string> keys = {"gone", "a\rb", "locked", "refused", "missing"};
    // The result has one entry for each key in the order asked, and nullopt stands for a confirmed
    // deletion.
    const auto failures = Tevra::batch_delete_failures(keys, result);
    ASSERT_EQ(failures.size(), keys.size());
    EXPECT_EQ(failures[0], std::nullopt);
    EXPECT_EQ(failures[1], "the answer does not confirm its deletion");  // another key was deleted
    EXPECT_EQ(failures[2], "AccessDenied: Access Denied");
    EXPECT_EQ(failures[3], "AccessDenied: Access Denied");  // an error outweighs a listed deletion
    EXPECT_EQ(failures[4], "the answer does not confirm its deletion");
    // An empty answer confirms nothing, so its key counts as failed.
    EXPECT_EQ(Tevra::batch_delete_failures({"k"}, Tevra::parse_batch_delete_result(""))[0],
              "the answer does not confirm its deletion");
}

TEST_F(ObjectsTest, BatchDeleteArgumentsAreCheckedBeforeSending) {
    ScriptedServer server({answer(200, "OK")});
    point_at(server.port());
    Tevra s3(Config::instance());
    // In three of the cases the first URI is valid, so the checks must cover the whole list before
    // anything is sent. The control character 1 is refused because XML 1.0 cannot carry it even as
    // a character reference, unlike tab, line feed and carriage return.
    struct Case {
        std::vector<std::string> uris;
        const char* message;
    } cases[] = {
        {{}, "Key list is empty"},
        {{"tevra://one/a", "tevra://two/b"}, "The batch should contain keys from the same bucket"},
        {{"tevra://one/a", "tevra://one"}, "URI 'tevra://one' has no object"},
        {{"local.txt"}, "Expected URI type 's3', got 'file'"},
        {{"tevra://one/a", "tevra://one/ctl\x01"}, "Key of 'tevra://one/ctl\x01' cannot be sent in a batch"},
    };
    for (const auto& c : cases) {
        try {
            s3.object_batch_delete_uri_strs(c.uris);
            FAIL() << c.message;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(ObjectsTest, RestoreDocumentAndSettings) {
    // One answer is enough, because the two bad calls below must fail before they send anything.
    ScriptedServer server({answer(202, "Accepted")});
    point_at(server.port());
    Tevra s3(Config::instance());
    Config::instance().restore_days = 3;
    s3.run.restore_priority = "Bulk";
    s3.object_restore(dst);
    EXPECT_EQ(server.request_lines()[0], "POST /dst/c?restore HTTP/1.1");
    // The runs of spaces between the elements are part of the expected document.
    EXPECT_EQ(body_of(server.requests()[0]),
              "<RestoreRequest xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">  <Days>3</Days>  "
              "<GlacierJobParameters>    <Tier>Bulk</Tier>  </GlacierJobParameters></RestoreRequest>");

    // Tier names are matched with their case, so bulk is refused although Bulk was accepted.
    s3.run.restore_priority = "bulk";
    EXPECT_THROW(s3.object_restore(dst), ParameterError);
    // The priority is made valid again, so that the next error can only come from the zero days.
    s3.run.restore_priority = "Standard";
    Config::instance().restore_days = 0;
    EXPECT_THROW(s3.object_restore(dst), ParameterError);
    EXPECT_EQ(server.requests().size(), 1u);
}

// The cross-cluster copy downloads here and uploads with the other end's keys to the other endpoint; the
// configuration of the run stays as it was, also when the upload fails.
TEST_F(ObjectsTest, CrossClusterCopyLeavesTheConfigurationAlone) {
    // Download and upload answers carry the same ETag, because the same five bytes pass through
    // both servers.
    const std::string hello_etag = "ETag: \"5d41402abc4b2a76b9719d911017c592\"\r\n";
    for (const bool upload_fails : {false, true}) {
        SCOPED_TRACE(upload_fails);
        ScriptedServer here({answer(200, "OK", "hello", hello_etag)});
        ScriptedServer there(
            {upload_fails
                 ? answer(403, "Forbidden", "<Error><Code>AccessDenied</Code><Message>no</Message></Error>")
                 : answer(200, "OK", "", hello_etag)});
        point_at(here.port());
        Config& cfg = Config::instance();
        cfg.use_http_expect = false;
        cfg.access_key_crr = "CRRKEY";
        cfg.secret_key_crr = "crrsecret";
        cfg.endpoint_crr = "127.0.0.1:" + std::to_string(there.port());
        cfg.crr_use_https = false;
        cfg.progress_meter = true;
        // A full copy by value, taken after the settings of the other end are in place, so that
        // later changes to cfg can be told from it.
        const Config before = cfg;
        Tevra s3(cfg);
        if (upload_fails) {
            // The refusal of the other end reaches the caller as ParameterError, not as the
            // S3Error used for failures elsewhere in these tests.
            EXPECT_THROW(s3.crr_copy(src, dst), ParameterError);
        } else {
            EXPECT_EQ(s3.crr_copy(src, dst).status, 200);
        }
        // Each server sees exactly one request, so the 403 is not retried either.
        ASSERT_EQ(here.request_lines(), std::vector<std::string>{"GET /src/a%20b HTTP/1.1"});
        ASSERT_EQ(there.request_lines(), std::vector<std::string>{"PUT /dst/c HTTP/1.1"});
        // The access key in the authorization header shows who signed: the other end's key for the
        // upload, the run's own key for the download.
        EXPECT_NE(header_of(there.requests()[0], "authorization").find("CRRKEY"), std::string::npos);
        EXPECT_NE(header_of(here.requests()[0], "authorization").find("AKIDTEST"), std::string::npos);
        EXPECT_EQ(body_of(there.requests()[0]), "hello");
        EXPECT_EQ(cfg.access_key, before.access_key);
        EXPECT_EQ(cfg.secret_key, before.secret_key);
        EXPECT_EQ(cfg.host_base, before.host_base);
        EXPECT_EQ(cfg.host_bucket, before.host_bucket);
        EXPECT_EQ(cfg.use_https, before.use_https);
        // Set to true above, so a copy that switched the meter off and left it off would show
        // here, in the configuration as well as in the run settings.
        EXPECT_TRUE(cfg.progress_meter);
        EXPECT_TRUE(s3.run.progress_meter);
    }
}

TEST_F(ObjectsTest, InfoOfAMissingObjectIsNoSuchKey) {
    // The answer has no body and so no error code. NoSuchKey therefore has to come from the client
    // itself, derived from the 404.
    ScriptedServer server({"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"});
    point_at(server.port());
    Tevra s3(Config::instance());
    try {
        s3.object_info(dst);
        FAIL();
    } catch (const S3Error& e) {
        EXPECT_EQ(e.status, 404);
        EXPECT_EQ(e.code, "NoSuchKey");
    }
}

}  // namespace
}  // namespace tev
