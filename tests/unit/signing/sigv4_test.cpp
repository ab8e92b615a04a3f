#include "signing/sigv4.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/uri.hpp"
#include "signing/signing_fixture.hpp"

namespace tev {
namespace {

using testing_support::kExampleAccessKey;
using testing_support::kExampleSecretKey;

const char* const kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const char* const kExampleHost = "examplebucket.s3.amazonaws.com";

class SigV4Test : public testing_support::SigningTest {};

std::string signature_of(const SortedDict<std::string>& headers) {
    const std::string& auth = headers.at("Authorization");
    return auth.substr(auth.rfind("Signature=") + 10);
}

std::string signed_headers_of(const SortedDict<std::string>& headers) {
    const std::string& auth = headers.at("Authorization");
    const auto start = auth.find("SignedHeaders=") + 14;
    return auth.substr(start, auth.find(',', start) - start);
}

// The signed examples of the AWS documentation for header-based signing.
TEST_F(SigV4Test, PublishedRequestExamples) {
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        QueryParams params;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        const char* signature;
    };
    const Case cases[] = {
        {"get object",
         "GET",
         "/test.txt",
         {},
         {{"range", "bytes=0-9"}},
         "",
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"put object",
         "PUT",
         "/test$file.text",
         {},
         {{"date", "Fri, 24 May 2013 00:00:00 GMT"}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
         "Welcome to Amazon S3.",
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"get lifecycle",
         "GET",
         "/",
         {{"lifecycle", std::nullopt}},
         {},
         "",
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"list objects",
         "GET",
         "/",
         {{"max-keys", "2"}, {"prefix", "J"}},
         {},
         "",
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        SortedDict<std::string> headers;
        for (const auto& [k, v] : c.headers) headers.set(k, v);
        const auto out = sign_request_v4(c.method, kExampleHost, c.path, c.params, "us-east-1", headers,
                                         payload_hash(c.body), keys());
        EXPECT_EQ(signature_of(out), c.signature) << c.name;
        EXPECT_EQ(out.at("x-amz-date"), "20130524T000000Z") << c.name;
        EXPECT_EQ(out.at("x-amz-content-sha256"), sha256_hex(c.body)) << c.name;
    }
}

TEST_F(SigV4Test, AuthorizationHeaderLayout) {
    SortedDict<std::string> headers;
    headers.set("range", "bytes=0-9");
    const auto out =
        sign_request_v4("GET", kExampleHost, "/test.txt", {}, "us-east-1", headers, kEmptySha256, keys());
    EXPECT_EQ(out.at("Authorization"),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
    EXPECT_EQ(out.at("range"), "bytes=0-9");
    EXPECT_FALSE(out.contains("host")) << "the transport writes Host itself";
    EXPECT_EQ(headers.size(), 1u) << "the input map is left alone";
}

TEST_F(SigV4Test, ExplicitKeysAndTimeNeedNoConfiguration) {
    Config::instance().secret_key = "other";
    SortedDict<std::string> headers;
    headers.set("range", "bytes=0-9");
    const auto out = sign_request_v4("GET", kExampleHost, "/test.txt", {}, "us-east-1", headers, kEmptySha256,
                                     {kExampleAccessKey, kExampleSecretKey}, clock::from_utc(2013, 5, 24));
    EXPECT_EQ(signature_of(out), "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST_F(SigV4Test, HeadersAreTrimmedSortedAndStaleValuesReplaced) {
    SortedDict<std::string> headers;
    headers.set("x-amz-meta-a", "  padded value \t");
    headers.set("content-type", "text/plain");
    headers.set("x-amz-date", "Mon, 01 Jan 2001 00:00:00 +0000");
    headers.set("Authorization", "AWS old:signature");
    const auto out =
        sign_request_v4("PUT", kExampleHost, "/k", {}, "us-east-1", headers, kEmptySha256, keys());
    EXPECT_EQ(signed_headers_of(out), "content-type;host;x-amz-content-sha256;x-amz-date;x-amz-meta-a");
    EXPECT_EQ(out.at("x-amz-date"), "20130524T000000Z");
    EXPECT_EQ(out.at("Authorization").rfind("AWS4-HMAC-SHA256 ", 0), 0u);

    SortedDict<std::string> trimmed;
    trimmed.set("x-amz-meta-a", "padded value");
    trimmed.set("content-type", "text/plain");
    const auto expected =
        sign_request_v4("PUT", kExampleHost, "/k", {}, "us-east-1", trimmed, kEmptySha256, keys());
    EXPECT_EQ(signature_of(out), signature_of(expected));
}

TEST_F(SigV4Test, InnerRunsOfBlanksInValuesAreSignedAsOneBlank) {
    // Reference signature from an independent SigV4 implementation for the same request.
    SortedDict<std::string> headers;
    headers.set("x-amz-meta-note", "a  b \t c");
    headers.set("content-type", "text/plain");
    const auto out =
        sign_request_v4("PUT", kExampleHost, "/k", {}, "us-east-1", headers, kEmptySha256, keys());
    EXPECT_EQ(signature_of(out), "923bc135a17823844ca2fb5ec187c69532b278eb8e9314578914e3b52e61f1f2");
    EXPECT_EQ(out.at("x-amz-meta-note"), "a  b \t c") << "the value sent is left as it is";
}

// The canonical request as the debug log shows it.
std::string canonical_request_of(const std::string& path, const QueryParams& params) {
    const int old_level = log::level();
    log::set_level(log::DEBUG);
    ::testing::internal::CaptureStderr();
    sign_request_v4("GET", kExampleHost, path, params, "us-east-1", SortedDict<std::string>(), kEmptySha256,
                    testing_support::SigningTest::keys());
    const std::string err = ::testing::internal::GetCapturedStderr();
    log::set_level(old_level);
    const auto start = err.find("Canonical Request:\n");
    if (start == std::string::npos) return "";
    const auto body = start + 19;
    return err.substr(body, err.find("\n---", body) - body);
}

TEST_F(SigV4Test, CanonicalPathAndQuery) {
    struct Case {
        const char* path;
        QueryParams params;
        const char* first_lines;
    };
    const Case cases[] = {
        {"/a b/c%~", {}, "GET\n/a%20b/c%25~\n\n"},
        {"/", {{"uploads", ""}, {"prefix", "x/y z"}}, "GET\n/\nprefix=x%2Fy%20z&uploads=\n"},
        {"/k", {{"acl", std::nullopt}, {"Zeta", "1"}}, "GET\n/k\nZeta=1&acl=\n"},
    };
    for (const auto& c : cases) {
        const std::string request = canonical_request_of(c.path, c.params);
        EXPECT_EQ(request.rfind(c.first_lines, 0), 0u) << request;
    }
}

TEST_F(SigV4Test, StreamedBodyStateSignsLikeTheBody) {
    Digest state(DigestKind::SHA256);
    state.update("Welcome to ").update("Amazon S3.");
    EXPECT_EQ(payload_hash(state), payload_hash("Welcome to Amazon S3."));
    EXPECT_EQ(payload_hash(""), kEmptySha256);
}

TEST_F(SigV4Test, SigningKeyAndStringSigner) {
    // The derived key of the AWS example day, and sign_string_v4 over it.
    EXPECT_EQ(
        to_hex(getSignatureKey("wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "20120215", "us-east-1", "iam")),
        "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
    EXPECT_EQ(sign_string_v4("text", "20130524", keys()),
              hmac_sha256(getSignatureKey(kExampleSecretKey, "20130524", "us-east-1", "s3"), "text"));
    EXPECT_EQ(sign("key", "msg"), hmac_sha256_raw("key", "msg"));
}

TEST_F(SigV4Test, SecurityTokenIsMaskedInDebugOutput) {
    const int old_level = log::level();
    log::set_level(log::DEBUG);
    SortedDict<std::string> headers;
    headers.set("x-amz-security-token", "SECRETTOKENVALUE1234567890");
    ::testing::internal::CaptureStderr();
    const auto out =
        sign_request_v4("GET", kExampleHost, "/", {}, "us-east-1", headers, kEmptySha256, keys());
    const std::string err = ::testing::internal::GetCapturedStderr();
    log::set_level(old_level);
    EXPECT_NE(err.find("Canonical Request:"), std::string::npos);
    EXPECT_EQ(err.find("SECRETTOKENVALUE1234567890"), std::string::npos) << err;
    EXPECT_EQ(err.find(kExampleSecretKey), std::string::npos);
    EXPECT_EQ(signed_headers_of(out), "host;x-amz-content-sha256;x-amz-date;x-amz-security-token");
}

TEST_F(SigV4Test, AccessKeyIsMaskedInDebugOutput) {
    const std::string key = "AKIA+EXAMPLE/KEY1234";
    Config::instance().access_key = key;
    const int old_level = log::level();
    log::set_level(log::DEBUG);
    ::testing::internal::CaptureStderr();
    const auto out = sign_request_v4("GET", kExampleHost, "/", {}, "us-east-1", SortedDict<std::string>(),
                                     kEmptySha256, keys());
    const std::string url = sign_url_base_v4("examplebucket", "test.txt", 60, presign());
    const std::string err = ::testing::internal::GetCapturedStderr();
    log::set_level(old_level);
    // The results keep the key; only the diagnostics hide it.
    EXPECT_NE(out.at("Authorization").find("Credential=" + key + "/"), std::string::npos);
    EXPECT_NE(url.find("X-Amz-Credential=AKIA%2BEXAMPLE/KEY1234%2F"), std::string::npos) << url;
    EXPECT_NE(err.find("signature-v4 headers: "), std::string::npos) << err;
    EXPECT_EQ(err.find("KEY1234"), std::string::npos) << err;
    EXPECT_NE(err.find("Credential=AK...17_chars...4/20130524"), std::string::npos) << err;
    EXPECT_NE(err.find("X-Amz-Credential=AK...17_chars...4%2F20130524"), std::string::npos) << err;
}

TEST_F(SigV4Test, PresignedUrlOfThePublishedExample) {
    const std::string url = sign_url_base_v4("examplebucket", "test.txt", 86400, presign());
    EXPECT_EQ(url,
              "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256"
              "&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request"
              "&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host"
              "&X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
    EXPECT_EQ(sign_url_v4(S3UriS3("tevra://examplebucket/test.txt"), 86400, presign()), url);
}

TEST_F(SigV4Test, PresignedUrlAddressForms) {
    struct Case {
        const char* host_bucket;
        bool use_https;
        const char* bucket;
        const char* key;
        const char* prefix;
    };
    const Case cases[] = {
        {"%(bucket)s.s3.amazonaws.com", true, "photos", "a b/c.jpg",
         "https://photos.s3.amazonaws.com/a%20b/c.jpg?"},
        {"%(bucket)s.s3.amazonaws.com", false, "My_Bucket", "k", "http://s3.amazonaws.com/My_Bucket/k?"},
        {"%(bucket)s.s3.amazonaws.com", true, "ab", "k", "https://s3.amazonaws.com/ab/k?"},
        {"s3.amazonaws.com", true, "photos", "k", "https://s3.amazonaws.com/photos/k?"},
    };
    Config& cfg = Config::instance();
    cfg.content_type = "text/plain";  // has no effect on version 4 addresses
    for (const auto& c : cases) {
        cfg.host_bucket = c.host_bucket;
        cfg.use_https = c.use_https;
        const std::string url = sign_url_base_v4(c.bucket, c.key, 3600, presign());
        EXPECT_EQ(url.rfind(c.prefix, 0), 0u) << url;
        EXPECT_EQ(url.find("response-content-type"), std::string::npos);
    }
}

}  // namespace
}  // namespace tev
