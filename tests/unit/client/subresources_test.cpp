/*
 * Sends subresource calls (ACL, tagging, versioning, policy, CORS, lifecycle, website, multipart
 * listings) through a Tevra client to a loopback server and compares the raw requests with the
 * expected text. The fixture's run() starts a server with scripted answers, points the shared
 * Config at its port, makes the call and hands back what arrived. Checks of parsed results sit
 * inside the call itself, checks of the wire format come after run() returns. The page builders
 * further down feed the multipart listings, whose continuation markers are then read from the
 * request targets.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"

namespace tev {
namespace {

// Needs a request that contains the blank line. Without it find() gives npos, npos + 4 wraps to 3,
// and the result would be the request from its fourth character on.
std::string body_of(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
}

// Lower-cases header values as well as names, so expected strings must be lower case too, which is
// why the table below lowers its Content-MD5. The + 2 keeps the CRLF of the last header, so a
// search for a value followed by CRLF also matches there.
std::string head_of(const std::string& request) {
    return to_lower(request.substr(0, request.find("\r\n\r\n") + 2));
}

class SubresourcesTest : public clienttest::LoopbackClientTest {
  protected:
    void SetUp() override {
        LoopbackClientTest::SetUp();
        Config& cfg = Config::instance();
        // Config::instance() is shared between tests, and an ACL option still set from another one
        // would change the x-amz-acl header. Each test here starts with both options unset.
        cfg.acl_public = {};
        cfg.acl_public_write = {};
        cfg.list_allow_unordered = false;
    }
    // Runs `call` against a server answering with `answers` in turn; the raw requests.
    std::vector<std::string> run(const std::vector<std::string>& answers,
                                 const std::function<void(Tevra&)>& call) {
        // The server comes first because its port is needed for the configuration, and the client
        // is built once that is in place.
        clienttest::ScriptedServer server(answers);
        point_at(server.port());
        Tevra s3(Config::instance());
        // An exception that leaves the call would skip the return of the requests, so tests that
        // expect an error catch it inside the lambda.
        call(s3);
        return server.requests();
    }
    // The one-answer form: a 200 whose body defaults to empty, enough for calls that send a single
    // request.
    std::vector<std::string> run_ok(const std::function<void(Tevra&)>& call, const std::string& body = "") {
        return run({clienttest::answer(200, "OK", body)}, call);
    }
};

// The bucket URI has no key and the object URI has key k. Expected targets start with /b in both
// cases, because against the loopback endpoint the bucket travels in the path.
const S3UriS3 kBucket("tevra://b");
const S3UriS3 kObject("tevra://b/k");

TEST_F(SubresourcesTest, RequestsAndDocuments) {
    // Compared byte for byte with the sent body and also hashed for the expected Content-MD5, so a
    // change in attribute order or spacing of the rendered XML fails the test.
    const std::string versioning_off =
        "<VersioningConfiguration "
        "xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Status>Suspended</Status>"
        "</VersioningConfiguration>";
    // The runs of four spaces belong to the expected bytes. The second pair shows the escaping:
    // key b&c becomes b&amp;c and value <x> becomes &lt;x&gt;.
    const std::string tags =
        "<Tagging xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><TagSet><Tag>    <Key>a</Key>    "
        "<Value>1</Value></Tag><Tag>    <Key>b&amp;c</Key>    "
        "<Value>&lt;x&gt;</Value></Tag></TagSet></Tagging>";
    const std::vector<std::pair<std::string, std::string>> tag_pairs = {{"a", "1"}, {"b&c", "<x>"}};
    // The header strings are looked up as lower-case fragments of the head. An entry such as
    // "content-md5: " therefore proves that the header is present, not what its value is.
    const struct {
        const char* what;
        std::function<void(Tevra&)> call;
        const char* request_line;  // up to the protocol
        std::vector<std::string> headers;
        std::string body;
    } cases[] = {
        {"private object acl",
         [](Tevra& s3) { s3.set_acl(kObject, ACL()); },
         "PUT /b/k?acl ",
         {"x-amz-acl: private", "content-type: application/xml"},
         ""},
        {"bucket versioning off",
         [](Tevra& s3) { s3.set_versioning(kBucket, false); },
         "PUT /b/?versioning ",
         {"content-md5: " + to_lower(generate_content_md5(versioning_off))},
         versioning_off},
        {"policy of an object's bucket",
         [](Tevra& s3) { s3.set_policy(kObject, "{\"a\":1}"); },
         "PUT /b/?policy ",
         {"content-type: application/json"},
         "{\"a\":1}"},
        {"cors",
         [](Tevra& s3) { s3.set_cors(kBucket, "<CORSConfiguration/>"); },
         "PUT /b/?cors ",
         {"content-type: application/xml", "content-md5: "},
         "<CORSConfiguration/>"},
        {"lifecycle",
         [](Tevra& s3) { s3.set_lifecycle_policy(kBucket, "<LifecycleConfiguration/>"); },
         "PUT /b/?lifecycle ",
         {"content-md5: "},
         "<LifecycleConfiguration/>"},
        {"delete lifecycle",
         [](Tevra& s3) { s3.delete_lifecycle_policy(kBucket); },
         "DELETE /b/?lifecycle ",
         {},
         ""},
        {"object tags, escaped",
         [&](Tevra& s3) { s3.set_tagging(kObject, tag_pairs); },
         "PUT /b/k?tagging ",
         {"content-md5: "},
         tags},
        {"bucket tags", [&](Tevra& s3) { s3.set_tagging(kBucket, tag_pairs); }, "PUT /b/?tagging ", {}, tags},
        {"delete object tags", [](Tevra& s3) { s3.delete_tagging(kObject); }, "DELETE /b/k?tagging ", {}, ""},
        {"abort",
         [](Tevra& s3) { s3.abort_multipart(kObject, "U 1"); },
         "DELETE /b/k?uploadId=U%201 ",
         {},
         ""},
    };
    for (const auto& c : cases) {
        auto requests = run_ok(c.call);
        ASSERT_EQ(requests.size(), 1u) << c.what;
        // rfind with position 0 can match only at the start, so it works as a prefix test. The
        // space that ends request_line also ends the target, so an extra query parameter would not
        // pass.
        EXPECT_EQ(requests[0].rfind(c.request_line, 0), 0u) << c.what << ": " << requests[0];
        for (const auto& h : c.headers)
            EXPECT_NE(head_of(requests[0]).find(h), std::string::npos) << c.what << h;
        EXPECT_EQ(body_of(requests[0]), c.body) << c.what;
    }
}

TEST_F(SubresourcesTest, CannedAclFollowsTheOptions) {
    Config& cfg = Config::instance();
    cfg.acl_public.value = true;
    auto requests = run_ok([](Tevra& s3) { s3.set_acl(kBucket, ACL()); });
    EXPECT_NE(head_of(requests[0]).find("x-amz-acl: public-read\r\n"), std::string::npos);
    // An empty ACL object travels as the canned header alone, with no XML in the body.
    EXPECT_EQ(body_of(requests[0]), "");
    // Back to unset, not to false: the last step shows that a false value still counts as given.
    cfg.acl_public = {};
    cfg.acl_public_write.value = true;
    requests = run_ok([](Tevra& s3) { s3.set_acl(kBucket, ACL()); });
    EXPECT_NE(head_of(requests[0]).find("x-amz-acl: public-read-write\r\n"), std::string::npos);
    // Now both options hold a value, and set_acl refuses the combination even though this one is
    // false. The empty request list shows that the error comes before anything is sent.
    cfg.acl_public.value = false;
    requests = run_ok([](Tevra& s3) { EXPECT_THROW(s3.set_acl(kBucket, ACL()), ParameterError); });
    EXPECT_TRUE(requests.empty());
}

TEST_F(SubresourcesTest, PutAclSendsTheRenderedList) {
    ACL acl;
    acl.owner_id = "tester";
    acl.grant("read:a@example.com");
    auto requests = run_ok([&](Tevra& s3) { s3.put_acl(kObject, acl); });
    EXPECT_EQ(requests[0].rfind("PUT /b/k?acl ", 0), 0u);
    // The opposite of set_acl with an empty ACL: the grants travel as XML in the body, and no
    // canned header may go along with them.
    EXPECT_EQ(body_of(requests[0]), acl.to_xml());
    EXPECT_EQ(head_of(requests[0]).find("x-amz-acl"), std::string::npos);
}

TEST_F(SubresourcesTest, ReadsAclTagsAndWebsite) {
    run_ok(
        [](Tevra& s3) {
            ACL acl = s3.get_acl(kObject);
            // A group grantee with the all-users URI is listed under the name *anon*.
            EXPECT_EQ(acl.getGrantList(),
                      (std::vector<std::pair<std::string, std::string>>{{"*anon*", "READ"}}));
        },
        "<AccessControlPolicy><Owner><ID>o</ID></Owner><AccessControlList><Grant><Grantee "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xsi:type=\"Group\"><URI>" +
            std::string(Grantee::ALL_USERS_URI) + "</URI></Grantee><Permission>READ</Permission></Grant>" +
            "</AccessControlList></AccessControlPolicy>");
    auto requests = run_ok(
        [](Tevra& s3) {
            auto tags = s3.get_tagging(kObject);
            // Stops the lambda before tags[1] is read if the list is shorter than expected.
            ASSERT_EQ(tags.size(), 2u);
            EXPECT_EQ(tags[1].at("Key"), "b");
            // The empty Value element must still give an entry. If the key were left out, at()
            // would throw instead of returning an empty string.
            EXPECT_EQ(tags[1].at("Value"), "");
        },
        "<Tagging><TagSet><Tag><Key>a</Key><Value>1</Value></Tag><Tag><Key>b</Key><Value/></Tag></TagSet>"
        "</Tagging>");
    EXPECT_EQ(requests[0].rfind("GET /b/k?tagging ", 0), 0u);

    Config::instance().website_endpoint = "http://%(bucket)s.site-%(location)s.example/";
    // The answers are used in order, so website_info has to ask for the website configuration
    // first and for the location second.
    run({clienttest::answer(200, "OK",
                            "<WebsiteConfiguration><IndexDocument><Suffix>i.html</Suffix></IndexDocument>"
                            "<ErrorDocument><Key>e.html</Key></ErrorDocument></WebsiteConfiguration>"),
         clienttest::answer(200, "OK", "<LocationConstraint>eu-1</LocationConstraint>")},
        [](Tevra& s3) {
            auto site = s3.website_info(kBucket);
            ASSERT_TRUE(site);
            EXPECT_EQ(site->index_document, "i.html");
            EXPECT_EQ(site->error_document, "e.html");
            EXPECT_EQ(site->website_endpoint, "http://b.site-eu-1.example/");
        });
    // A missing website configuration is an ordinary empty result, not an exception.
    run({clienttest::answer(404, "Not Found", "<Error><Code>NoSuchWebsiteConfiguration</Code></Error>")},
        [](Tevra& s3) { EXPECT_FALSE(s3.website_info(kBucket)); });
}

TEST_F(SubresourcesTest, TaggingWantsAStorageUri) {
    auto requests = run_ok([](Tevra& s3) {
        try {
            // A path without a scheme parses as a file URI, which set_tagging rejects by its type
            // before any request goes out.
            s3.set_tagging(*S3Uri::parse("local/file"), {{"a", "1"}});
            ADD_FAILURE();
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Expected URI type 's3', got 'file'");
        }
    });
    EXPECT_TRUE(requests.empty());
}

// The text in next is inserted as raw XML, so a caller can add one marker, two or none. Upload ids
// are derived from the keys: key a gets id-a.
std::string uploads_page(const std::vector<std::string>& keys, bool truncated, const std::string& next = "") {
    std::string x = "<ListMultipartUploadsResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>" + next;
    for (const auto& k : keys)
        x += "<Upload><Key>" + k + "</Key><UploadId>id-" + k + "</UploadId><Initiated>t</Initiated></Upload>";
    return x + "</ListMultipartUploadsResult>";
}

// Never includes a next marker, so a client reading a truncated page has to continue from the last
// part number itself.
std::string parts_page(const std::vector<int>& numbers, bool truncated) {
    std::string x =
        "<ListPartsResult><IsTruncated>" + std::string(truncated ? "true" : "false") + "</IsTruncated>";
    for (int n : numbers)
        x +=
            "<Part><PartNumber>" + std::to_string(n) + "</PartNumber><ETag>\"e\"</ETag><Size>5</Size></Part>";
    return x + "</ListPartsResult>";
}

// Returns the text between the first two spaces. In "GET /b/?uploads HTTP/1.1" they are at 3 and
// 15, which leaves the 11 characters of /b/?uploads.
std::string target_of(const std::string& request) {
    size_t sp = request.find(' ');
    return request.substr(sp + 1, request.find(' ', sp + 1) - sp - 1);
}

TEST_F(SubresourcesTest, UploadsListingContinuesWithTheServiceMarkers) {
    // When the page names its next markers, both are sent back. When it names none, the last key b
    // serves as key marker and no upload id marker is sent, although the last upload has an id.
    // Parameters appear in sorted order, with the valueless uploads last.
    const struct {
        const char* what;
        std::string first;
        const char* second_target;
    } cases[] = {
        {"next markers",
         uploads_page({"a", "b"}, true,
                      "<NextKeyMarker>b</NextKeyMarker><NextUploadIdMarker>id-b"
                      "</NextUploadIdMarker>"),
         "/b/?key-marker=b&upload-id-marker=id-b&uploads"},
        {"last key, no upload id", uploads_page({"a", "b"}, true), "/b/?key-marker=b&uploads"},
    };
    for (const auto& c : cases) {
        std::vector<ListEntry> uploads;
        auto requests = run({clienttest::answer(200, "OK", c.first),
                             clienttest::answer(200, "OK", uploads_page({"c"}, false))},
                            [&](Tevra& s3) { uploads = s3.get_multipart(kBucket); });
        ASSERT_EQ(requests.size(), 2u) << c.what;
        EXPECT_EQ(target_of(requests[0]), "/b/?uploads") << c.what;
        EXPECT_EQ(target_of(requests[1]), c.second_target) << c.what;
        ASSERT_EQ(uploads.size(), 3u) << c.what;
        // Pages are joined in the order they arrive, so the single upload of the second page comes
        // after a and b.
        EXPECT_EQ(uploads[2].at("UploadId"), "id-c");
    }
}

TEST_F(SubresourcesTest, ListingsThatRepeatAPageStopWithAnError) {
    // A service that ignores the continuation keys answers with the first page again, for ever.
    const struct {
        const char* what;
        std::string page;
        std::function<void(Tevra&)> call;
        const char* message;
    } cases[] = {
        {"uploads", uploads_page({"a", "b"}, true, "<NextKeyMarker>b</NextKeyMarker>"),
         [](Tevra& s3) { s3.get_multipart(kBucket); }, "Multipart uploads listing does not advance past 'b'"},
        {"parts", parts_page({1, 2}, true), [](Tevra& s3) { s3.list_multipart(kObject, "U"); },
         "Parts listing does not advance past Part '2'"},
    };
    for (const auto& c : cases) {
        // One scripted answer has to serve both requests. The first page leads to marker b, and
        // the same page in reply to that marker leads to b again, which is the moment the listing
        // must give up.
        auto requests = run({clienttest::answer(200, "OK", c.page)}, [&](Tevra& s3) {
            try {
                c.call(s3);
                ADD_FAILURE() << c.what;
            } catch (const S3ResponseError& e) {
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
            }
        });
        // The repetition can be noticed no earlier than on the second page, and a third request
        // would mean that it was missed.
        EXPECT_EQ(requests.size(), 2u) << c.what;
    }
}

TEST_F(SubresourcesTest, PartsListingContinuesAfterTheLastPart) {
    std::vector<ListEntry> parts;
    auto requests = run({clienttest::answer(200, "OK", parts_page({1, 2}, true)),
                         clienttest::answer(200, "OK", parts_page({3}, false))},
                        [&](Tevra& s3) { parts = s3.list_multipart(kObject, "U"); });
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(target_of(requests[0]), "/b/k?uploadId=U");
    // The first page ends with part 2 and gives no marker, so the listing goes on after 2.
    EXPECT_EQ(target_of(requests[1]), "/b/k?part-number-marker=2&uploadId=U");
    EXPECT_EQ(parts.size(), 3u);
}

TEST_F(SubresourcesTest, ALimitStopsTheListingAndSetsThePageSize) {
    std::vector<ListEntry> uploads;
    // The page claims that more follows, but its two uploads already fill the limit of 2, so no
    // second request may be sent. The limit also goes out as max-uploads.
    auto requests = run({clienttest::answer(200, "OK", uploads_page({"a", "b"}, true))},
                        [&](Tevra& s3) { uploads = s3.get_multipart(kBucket, {}, 2); });
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(target_of(requests[0]), "/b/?max-uploads=2&uploads");
    EXPECT_EQ(uploads.size(), 2u);
}

}  // namespace
}  // namespace tev
