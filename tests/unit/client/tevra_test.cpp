/*
 * Checks how a Tevra client derives host names, request URIs, signatures and headers from its
 * configuration, without sending a request. The tests build a client on the fixture's Config,
 * often change that Config afterwards, and expect the next call to follow the new values. Host
 * names that a client learns are cleared around each test. Addressing style is the thread through
 * the first half: it decides whether the bucket goes into the host or into the path.
 */
#include "client/tevra.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/clock.hpp"

namespace tev {
namespace {

// The clients keep reading cfg after they are built, so it is a member that outlives them.
// forget_learned() is static and what it clears can outlast a client, so it runs both before and
// after each test.
class TevraTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Tevra::forget_learned();
        cfg.host_base = "s3.example.test";
        // The placeholder is replaced by the bucket name, so photos is reached at
        // photos.s3.example.test.
        cfg.host_bucket = "%(bucket)s.s3.example.test";
        cfg.use_https = true;
        cfg.proxy_host = "";
    }
    void TearDown() override { Tevra::forget_learned(); }
    Config cfg;
};

TEST_F(TevraTest, AddressingStyleFollowsTheBucketName) {
    Tevra s3(cfg);
    struct Case {
        const char* bucket;
        bool path_style;
        const char* host;
        const char* path;
    };
    // A bucket goes into the host only if its name fits there. Capitals with an underscore, or a
    // name of just two characters, force path style: the host stays the base host and the bucket
    // leads the path. A dot in the name does not, even with HTTPS on.
    const Case cases[] = {
        {"photos", false, "photos.s3.example.test", "/k"},
        {"My_Bucket", true, "s3.example.test", "/My_Bucket/k"},
        {"ab", true, "s3.example.test", "/ab/k"},
        {"my.bucket", false, "my.bucket.s3.example.test", "/k"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(s3.use_path_style(c.bucket), c.path_style) << c.bucket;
        EXPECT_EQ(s3.get_hostname(std::string(c.bucket)), c.host) << c.bucket;
        EXPECT_EQ(s3.format_uri(Resource{std::string(c.bucket), "/k"}, std::nullopt), c.path) << c.bucket;
    }
    EXPECT_EQ(s3.get_hostname(std::nullopt), "s3.example.test");
}

TEST_F(TevraTest, TemplateWithoutPlaceholderMeansPathStyle) {
    // With no place for the bucket in the host template, even a name that would fit has to go into
    // the path. The base path comes before the bucket, and %20 is kept as it is, not encoded a
    // second time.
    cfg.host_bucket = "s3.example.test";
    Tevra s3(cfg);
    EXPECT_TRUE(s3.use_path_style("photos"));
    EXPECT_EQ(s3.format_uri(Resource{std::string("photos"), "/a%20b"}, std::string("/tenant")),
              "/tenant/photos/a%20b");
}

TEST_F(TevraTest, LearnedHostDecidesTheStyle) {
    Tevra s3(cfg);
    // A learned host replaces the configured one, in lower case. It does not begin with the bucket
    // name, so the bucket must move to the path; the next one begins with "photos." and brings
    // host style back.
    s3.set_hostname("photos", "Elsewhere.Example.Test");
    EXPECT_TRUE(s3.use_path_style("photos"));
    EXPECT_EQ(s3.get_hostname(std::string("photos")), "elsewhere.example.test");
    s3.set_hostname("photos", "photos.other.test");
    EXPECT_FALSE(s3.use_path_style("photos"));
}

TEST_F(TevraTest, DefaultPortIsDropped) {
    cfg.host_base = "s3.example.test:443";
    cfg.host_bucket = "s3.example.test:443";
    Tevra s3(cfg);
    EXPECT_EQ(s3.get_hostname(std::nullopt), "s3.example.test");
    // Which port is the default depends on the scheme: 443 is dropped with HTTPS but has to stay
    // with plain HTTP, where 80 is dropped instead.
    cfg.use_https = false;
    EXPECT_EQ(s3.get_hostname(std::nullopt), "s3.example.test:443");
    cfg.host_base = "s3.example.test:80";
    EXPECT_EQ(s3.get_hostname(std::nullopt), "s3.example.test");
}

TEST_F(TevraTest, PlainProxyGetsAbsolutePaths) {
    cfg.proxy_host = "proxy.test";
    cfg.use_https = false;
    Tevra s3(cfg);
    // A proxy for plain HTTP needs the full URL in the request line to know where to forward. With
    // HTTPS the path alone is used, even though the proxy is still set.
    EXPECT_EQ(s3.format_uri(Resource{std::string("photos"), "/k"}, std::nullopt),
              "http://photos.s3.example.test/k");
    cfg.use_https = true;
    EXPECT_EQ(s3.format_uri(Resource{std::string("photos"), "/k"}, std::nullopt), "/k");
}

TEST_F(TevraTest, BasePathAndDefaultPortStayOutOfTheWireHost) {
    Config::instance().access_key = "AKIDTEST";
    Config::instance().secret_key = "secret";
    // The time is part of what gets signed, so signatures made at different moments could not be
    // compared for equality.
    clock::ScopedFixedTime fixed(clock::from_utc(2024, 5, 6, 7, 8, 9));
    auto authorization = [&](const std::string& endpoint) {
        // Neither setting has a bucket placeholder, so the bucket goes into the path for all the
        // endpoints tried here.
        cfg.host_base = cfg.host_bucket = endpoint;
        Tevra s3(cfg);
        S3Request r =
            s3.create_request(Op::ObjectGet, RequestAddress::of(std::string("b"), std::string("k")));
        return std::make_pair(s3.request_host(std::string("b")),
                              *s3.signed_for_attempt(r).headers.find("Authorization"));
    };
    const auto plain = authorization("s3.example.test");
    EXPECT_EQ(plain.first, "s3.example.test");
    // The host is one of the signed values. If a base path, a default port or capitals got into
    // it, the Authorization header would differ from the plain one.
    for (const char* endpoint :
         {"s3.example.test/tenant/", "s3.example.test:443/tenant", "S3.Example.Test:443"}) {
        EXPECT_EQ(authorization(endpoint), plain) << endpoint;
    }
    // Port 8443 is not the default and must remain, while the base path is still removed.
    EXPECT_EQ(authorization("s3.example.test:8443/tenant").first, "s3.example.test:8443");

    cfg.use_https = false;
    cfg.proxy_host = "proxy.test";
    cfg.host_base = cfg.host_bucket = "s3.example.test:80/tenant/";
    Tevra s3(cfg);
    // The proxy URL shows the base path once. It comes from the argument, and the copy in
    // host_base as well as port 80 must not appear in the host part.
    EXPECT_EQ(s3.format_uri(Resource{std::string("b"), "/k"}, std::string("/tenant")),
              "http://s3.example.test/tenant/b/k");
}

TEST_F(TevraTest, CreateRequestFromUriOrParts) {
    Tevra s3(cfg);
    S3UriS3 uri("tevra://b/dir/key");
    S3Request r = s3.create_request(Op::ObjectHead, RequestAddress::of(uri));
    EXPECT_EQ(r.method_string, "HEAD");
    EXPECT_EQ(r.resource.bucket, "b");
    EXPECT_EQ(r.resource.uri, "/dir/key");

    // An empty bucket name counts as no bucket, so the request addresses the service root.
    S3Request all = s3.create_request(Op::ListAllBuckets, RequestAddress::of(std::string("")));
    EXPECT_FALSE(all.resource.bucket);
    EXPECT_EQ(all.resource.uri, "/");

    // A URI and a separate bucket name are two sources for the same thing, and the request is
    // refused even though they agree.
    RequestAddress both{&uri, std::string("b"), std::nullopt};
    EXPECT_THROW(s3.create_request(Op::BucketList, both), std::invalid_argument);
    // A local file URI names no bucket, so it cannot address a request.
    S3UriFile local("/tmp/x");
    EXPECT_THROW(s3.create_request(Op::BucketList, RequestAddress::of(local)), ParameterError);
    EXPECT_EQ(s3.create_request(Op::BatchDelete, RequestAddress::of(std::string("b"))).method_string, "POST");
}

TEST_F(TevraTest, SignatureVersionChoice) {
    Tevra s3(cfg);
    EXPECT_FALSE(s3.signs_v2());
    s3.fallback_to_signature_v2 = true;
    EXPECT_TRUE(s3.signs_v2());
    // An endpoint that demands version 4 wins over the fallback to version 2, which is still
    // switched on here.
    s3.endpoint_requires_signature_v4 = true;
    EXPECT_FALSE(s3.signs_v2());
    Tevra other(cfg);
    // Set after the client was built and still effective, because the setting is looked up when
    // signs_v2() is called.
    cfg.signature_v2 = true;
    EXPECT_TRUE(other.signs_v2());
}

TEST_F(TevraTest, RequestDatesItselfAndPaysWhenAsked) {
    cfg.requester_pays = true;
    Tevra s3(cfg);
    SortedDict<std::string> headers(true);
    headers["date"] = "yesterday";
    S3Request get =
        s3.create_request(Op::ObjectGet, RequestAddress::of(std::string("b"), std::string("k")), headers);
    EXPECT_EQ(*get.headers.find("x-amz-request-payer"), "requester");
    // Stamping the request removes the caller's date header and puts the current time into
    // x-amz-date, so the two can never disagree.
    get.update_timestamp();
    EXPECT_FALSE(get.headers.contains("date"));
    EXPECT_TRUE(std::regex_match(
        *get.headers.find("x-amz-date"),
        std::regex(
            R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d \+0000)")));
    // The payer header depends on the operation too: a delete goes without it although
    // requester_pays is on.
    S3Request del =
        s3.create_request(Op::ObjectDelete, RequestAddress::of(std::string("b"), std::string("k")));
    EXPECT_FALSE(del.headers.contains("x-amz-request-payer"));
}

TEST_F(TevraTest, TripletEncodesThePathAndQuery) {
    cfg.access_key = "AKIDTEST";
    cfg.secret_key = "secret";
    Tevra s3(cfg);
    for (bool v2 : {false, true}) {
        cfg.signature_v2 = v2;
        S3Request r = s3.create_request(
            Op::ObjectGet, RequestAddress::of(std::string("b"), std::string("a b/c")),
            SortedDict<std::string>(true), {}, QueryParams{{"uploads", std::nullopt}, {"prefix", "x/y"}});
        auto t = s3.signed_for_attempt(r);
        // In the path the space is encoded and the slash kept, while in the query value the slash
        // becomes %2F. The parameters are sorted, so prefix comes before uploads although it was
        // given second, and uploads, having no value, gets no equals sign.
        EXPECT_EQ(t.resource.uri, "/a%20b/c?prefix=x%2Fy&uploads");
        EXPECT_EQ(t.resource.bucket, "b");
        const std::string auth = *t.headers.find("Authorization");
        EXPECT_EQ(auth.rfind(v2 ? "AWS AKIDTEST:" : "AWS4-HMAC-SHA256 ", 0), 0u) << auth;
        // The payload hash header belongs to version 4 and must not show up in a version 2
        // request.
        EXPECT_EQ(t.headers.contains("x-amz-content-sha256"), !v2);
    }
}

TEST_F(TevraTest, FailWaitGrowsByThreeSeconds) {
    Tevra s3(cfg);
    std::vector<int> waits;
    // The argument is the number of retries left, so the wait grows as it falls: 5 left gives 3
    // seconds, 1 left gives 15, which is 3 * (6 - left).
    for (int left = 5; left >= 1; --left) waits.push_back(s3._fail_wait(left));
    EXPECT_EQ(waits, (std::vector<int>{3, 6, 9, 12, 15}));
}

TEST_F(TevraTest, StorageClassAndCannedAcl) {
    Tevra s3(cfg);
    EXPECT_EQ(s3.storage_class(), "STANDARD");
    for (const char* ok : {"STANDARD", "STANDARD_IA", "GLACIER"}) {
        cfg.storage_class = ok;
        EXPECT_EQ(s3.storage_class(), ok);
    }
    // An unknown class is reported as an error and does not fall back to STANDARD.
    cfg.storage_class = "REDUCED";
    EXPECT_THROW(s3.storage_class(), ParameterError);

    SortedDict<std::string> h(true);
    cfg.acl_public.value = true;
    s3.set_canned_acl_header(h);
    EXPECT_EQ(*h.find("x-amz-acl"), "public-read");
    // With both options set there is no single canned ACL to choose, so the call throws.
    cfg.acl_public_write.value = true;
    EXPECT_THROW(s3.set_canned_acl_header(h), ParameterError);
    cfg.acl_public.value.reset();
    // The header map still holds public-read from the first call, so this also shows that the old
    // value is overwritten.
    s3.set_canned_acl_header(h);
    EXPECT_EQ(*h.find("x-amz-acl"), "public-read-write");
}

TEST_F(TevraTest, BucketErrorTexts) {
    EXPECT_EQ(Tevra::bucket_error_text("NoSuchBucket", "b"), "Bucket 'b' does not exist");
    EXPECT_EQ(Tevra::bucket_error_text("AccessDenied", "b"), "Access to bucket 'b' was denied");
    EXPECT_EQ(Tevra::bucket_error_text("BucketAlreadyExists", "b"), "Bucket 'b' already exists");
    // A code that does not concern the bucket yields no text, which leaves the caller to report it
    // in another way.
    EXPECT_FALSE(Tevra::bucket_error_text("NoSuchKey", "b"));
}

}  // namespace
}  // namespace tev
