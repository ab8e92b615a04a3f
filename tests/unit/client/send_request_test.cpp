/*
 * Sends requests through a client to scripted loopback servers and checks both the result and how
 * many requests arrived. The request count is what tells a retry, a repeat after a redirect or a
 * signature change from a single attempt. Redirect tests use two servers, one that sends the
 * client away and one that receives it, and read what was learned from the static maps of Tevra.
 */
#include <gtest/gtest.h>

#include <string>
#include <system_error>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "config/config.hpp"
#include "transport/conn_man.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

std::string error_doc(const std::string& code, const std::string& extra = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message></Message>" +
           extra + "</Error>";
}

const std::string kOk = answer(200, "OK", "<ListAllMyBucketsResult/>");

// The server must be pointed at before the request is created, so send() does both in that order.
// Without a bucket it lists all buckets; with one it lists that bucket.
class SendRequestTest : public clienttest::LoopbackClientTest {
  protected:
    Response send(ScriptedServer& server, Tevra& s3, const std::string& bucket = "") {
        point_at(server.port());
        S3Request r = s3.create_request(bucket.empty() ? Op::ListAllBuckets : Op::BucketList,
                                        RequestAddress::of(bucket));
        return s3.send_request(r);
    }
};

TEST_F(SendRequestTest, RetryableStatusesAreRetried) {
    // A 400 is retried here because of the RequestTimeout code in its body. The last entry scripts
    // an empty answer, so the retry there does not depend on a status.
    for (const std::string& failure :
         {answer(503, "Service Unavailable"), answer(500, "Internal Server Error"),
          answer(429, "Too Many Requests"), answer(400, "Bad Request", error_doc("RequestTimeout")),
          std::string()}) {
        ScriptedServer server({failure, kOk});
        Tevra s3(Config::instance());
        EXPECT_EQ(send(server, s3).status, 200);
        EXPECT_EQ(server.request_lines().size(), 2u);
    }
}

TEST_F(SendRequestTest, FinalErrorsAreNotRetried) {
    for (int status : {501, 404, 405, 409}) {
        // kOk waits as a second answer: a wrong retry would succeed and run into FAIL instead of
        // passing unnoticed.
        ScriptedServer server({answer(status, "No", error_doc("Nope")), kOk});
        Tevra s3(Config::instance());
        try {
            send(server, s3);
            FAIL() << status;
        } catch (const S3Error& e) {
            EXPECT_EQ(e.status, status);
            EXPECT_EQ(e.code, "Nope");
        }
        EXPECT_EQ(server.request_lines().size(), 1u) << status;
    }
}

TEST_F(SendRequestTest, RetriesRunOut) {
    // Two retries after the first attempt make three requests, which is why each script below
    // holds three answers.
    Config::instance().max_retries = 2;
    {
        ScriptedServer server({answer(503, "Service Unavailable"), answer(503, "Service Unavailable"),
                               answer(503, "Service Unavailable")});
        Tevra s3(Config::instance());
        EXPECT_THROW(send(server, s3), S3Error);
        EXPECT_EQ(server.request_lines().size(), 3u);
    }
    {
        // No status ever arrives, so the final error is an S3RequestError naming the path and not
        // an S3Error.
        ScriptedServer server({"", "", ""});
        Tevra s3(Config::instance());
        try {
            send(server, s3);
            FAIL();
        } catch (const S3RequestError& e) {
            EXPECT_STREQ(e.what(), "Request failed for: /");
        }
    }
}

TEST_F(SendRequestTest, RefusedConnectionIsNotRetried) {
    int port;
    {
        // The probe gives up its port at the end of the block, leaving a port number on which
        // nothing of this test listens.
        ScriptedServer probe({});
        port = probe.port();
    }
    Config::instance().host_base = "127.0.0.1:" + std::to_string(port);
    Tevra s3(Config::instance());
    S3Request r = s3.create_request(Op::ListAllBuckets, RequestAddress::of(std::string()));
    try {
        s3.send_request(r);
        FAIL();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().value(), ECONNREFUSED);
    }
}

TEST_F(SendRequestTest, BodylessBadRequestFallsBackToSignatureV2Once) {
    // The first 400 has no error document and leads to one more try with the older signature; the
    // second 400 is then final, hence two requests.
    ScriptedServer server({answer(400, "Bad Request"), answer(400, "Bad Request")});
    Tevra s3(Config::instance());
    EXPECT_THROW(send(server, s3), S3Error);
    EXPECT_TRUE(s3.fallback_to_signature_v2);
    EXPECT_EQ(server.request_lines().size(), 2u);
}

TEST_F(SendRequestTest, RedirectTeachesTheHostAndRepeats) {
    ScriptedServer target(
        {answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    // The body names the new host and the header names the region; the test expects both to be
    // remembered for the bucket.
    ScriptedServer server(
        {answer(301, "Moved Permanently",
                error_doc("PermanentRedirect", "<Bucket>photos</Bucket><Endpoint>" + host + "</Endpoint>"),
                "x-amz-bucket-region: eu-west-3\r\n")});
    Tevra s3(Config::instance());
    EXPECT_EQ(send(server, s3, "photos").status, 200);
    EXPECT_EQ(Tevra::redir_map().get("photos"), host);
    EXPECT_EQ(Tevra::region_map().get("photos"), "eu-west-3");
    // rfind with position 0 can match only at the start, so this is a prefix test. The bucket
    // stands in the path, as the host is a bare address.
    EXPECT_EQ(target.request_lines().at(0).rfind("GET /photos/", 0), 0u);
}

TEST_F(SendRequestTest, RegionDiscoveryAsksOnceEvenWhenTheServiceNamesUS) {
    // A redirect that teaches the region "US" must not make the location query ask for itself.
    ScriptedServer target(
        {answer(200, "OK", "<LocationConstraint>eu-west-3</LocationConstraint>"),
         answer(200, "OK", "<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>")});
    const std::string host = "127.0.0.1:" + std::to_string(target.port());
    ScriptedServer server(
        {answer(301, "Moved Permanently",
                error_doc("PermanentRedirect", "<Bucket>photos</Bucket><Endpoint>" + host + "</Endpoint>"),
                "x-amz-bucket-region: US\r\n")});
    Tevra s3(Config::instance());
    EXPECT_EQ(send(server, s3, "photos").status, 200);
    EXPECT_EQ(Tevra::region_map().get("photos"), "eu-west-3");
    const auto lines = target.request_lines();
    // Exactly two: a location query that asked for its own region would add further lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("GET /photos/?location ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("GET /photos/ ", 0), 0u) << lines[1];
}

TEST_F(SendRequestTest, AttributeHeaderIsParsedAndAMalformedOneRetried) {
    // "md5/oops" has no colon between key and value, so the answer is retried despite its 200. The
    // second header splits at "/" into pairs and at ":" into key and value, giving md5 = abc and
    // mode = 420.
    ScriptedServer server({answer(200, "OK", "", "x-amz-meta-tevcli-attrs: md5/oops\r\n"),
                           answer(200, "OK", "", "x-amz-meta-tevcli-attrs: md5:abc/mode:420\r\n")});
    Tevra s3(Config::instance());
    Response r = send(server, s3);
    // Fatal, because the next line dereferences the optional value.
    ASSERT_TRUE(r.attrs);
    EXPECT_EQ(*r.attrs, (std::map<std::string, std::string>{{"md5", "abc"}, {"mode", "420"}}));
    EXPECT_EQ(server.request_lines().size(), 2u);
}

}  // namespace
}  // namespace tev
