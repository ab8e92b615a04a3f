#include "signing/sigv2.hpp"

#include <gtest/gtest.h>

#include "common/log.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "signing/signing_fixture.hpp"

namespace tev {
namespace {

class SigV2Test : public testing_support::SigningTest {};

const char* const kPuppySignature = "bWq2s1WEIj+Ydj0vQ697zp+IXMU=";

TEST_F(SigV2Test, PublishedStringSignature) {
    EXPECT_EQ(sign_string_v2("GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg", keys()),
              kPuppySignature);
    EXPECT_EQ(sign_string_v2("GET\n\n\nTue, 27 Mar 2007 19:36:42 +0000\n/johnsmith/photos/puppy.jpg",
                             {"other", testing_support::kExampleSecretKey}),
              kPuppySignature);
    EXPECT_EQ(sign_string_v2("", keys()).size(), 28u);
}

TEST_F(SigV2Test, RequestSignatureOfThePublishedExample) {
    SortedDict<std::string> headers;
    headers.set("date", "Tue, 27 Mar 2007 19:36:42 +0000");
    const auto out = sign_request_v2("GET", "/johnsmith/photos/puppy.jpg", {}, headers, keys());
    EXPECT_EQ(out.at("Authorization"), std::string("AWS AKIAIOSFODNN7EXAMPLE:") + kPuppySignature);
    EXPECT_EQ(out.at("date"), "Tue, 27 Mar 2007 19:36:42 +0000");
}

// The string to sign as the debug log shows it.
std::string string_to_sign_of(const std::string& method, const std::string& path, const QueryParams& params,
                              const SortedDict<std::string>& headers) {
    const int old_level = log::level();
    log::set_level(log::DEBUG);
    ::testing::internal::CaptureStderr();
    sign_request_v2(method, path, params, headers, testing_support::SigningTest::keys());
    const std::string err = ::testing::internal::GetCapturedStderr();
    log::set_level(old_level);
    const auto start = err.find("SignHeaders: ");
    return start == std::string::npos ? "" : err.substr(start + 13, err.find('\n', start) - start - 13);
}

TEST_F(SigV2Test, StringToSign) {
    struct Case {
        const char* method;
        const char* path;
        QueryParams params;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string expected;
    };
    const Case cases[] = {
        {"PUT",
         "/b/k",
         {},
         {{"x-amz-meta-color", "red"},
          {"x-amz-date", "D"},
          {"x-amz-acl", "private"},
          {"content-type", "text/plain"},
          {"content-md5", "MD5=="},
          {"x-emc-z", " v "}},
         "PUT\nMD5==\ntext/plain\n\nx-amz-acl:private\nx-amz-date:D\nx-amz-meta-color:red\nx-emc-z: v "
         "\n/b/k"},
        {"POST",
         "/b/k",
         {{"uploadId", "U"}, {"partNumber", "2"}, {"max-keys", "9"}},
         {},
         "POST\n\n\n\n/b/k?partNumber=2&uploadId=U"},
        {"POST", "/b/k", {{"uploads", ""}}, {}, "POST\n\n\n\n/b/k?uploads"},
        {"GET", "/b/", {{"prefix", "p"}, {"delimiter", "/"}}, {}, "GET\n\n\n\n/b/"},
        {"GET", "/b/a b/c", {}, {}, "GET\n\n\n\n/b/a%20b/c"},
    };
    for (const auto& c : cases) {
        SortedDict<std::string> headers;
        for (const auto& [k, v] : c.headers) headers.set(k, v);
        EXPECT_EQ(string_to_sign_of(c.method, c.path, c.params, headers), quoted_repr(c.expected));
        const auto out = sign_request_v2(c.method, c.path, c.params, headers, keys());
        EXPECT_EQ(out.at("Authorization"), "AWS AKIAIOSFODNN7EXAMPLE:" + sign_string_v2(c.expected, keys()));
    }
}

TEST_F(SigV2Test, SecurityTokenIsMaskedInDebugOutput) {
    SortedDict<std::string> headers;
    headers.set("x-amz-security-token", "SECRETTOKENVALUE1234567890");
    const std::string logged = string_to_sign_of("GET", "/", {}, headers);
    EXPECT_NE(logged.find("x-amz-security-token:"), std::string::npos);
    EXPECT_EQ(logged.find("SECRETTOKENVALUE1234567890"), std::string::npos) << logged;
}

TEST_F(SigV2Test, PresignedUrl) {
    const std::string url = sign_url_base_v2("johnsmith", "photos/puppy dog.jpg", 1175139620, presign());
    const std::string sig = sign_string_v2("GET\n\n\n1175139620\n/johnsmith/photos/puppy%20dog.jpg", keys());
    EXPECT_EQ(url,
              "https://johnsmith.s3.amazonaws.com/photos/puppy%20dog.jpg?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE"
              "&Expires=1175139620&Signature=" +
                  s3_quote(sig));
    EXPECT_EQ(sign_url_v2(S3UriS3("tevra://johnsmith/photos/puppy dog.jpg"), 1175139620, presign()), url);

    Config::instance().use_https = false;
    EXPECT_EQ(
        sign_url_base_v2("John_Smith", "k", 1, presign()).rfind("http://s3.amazonaws.com/John_Smith/k?", 0),
        0u);
}

TEST_F(SigV2Test, PresignedUrlSignsPlainOverridesAndSendsThemEncoded) {
    Config& cfg = Config::instance();
    struct Case {
        const char* disposition;
        const char* type;
        const char* signed_suffix;
        const char* sent_suffix;
    };
    const Case cases[] = {
        {"attachment; filename=a b", "text/plain",
         "?response-content-disposition=attachment; filename=a b&response-content-type=text/plain",
         "&response-content-disposition=attachment%3B%20filename%3Da%20b&response-content-type=text%2Fplain"},
        {"", "text/plain", "?response-content-type=text/plain", "&response-content-type=text%2Fplain"},
    };
    for (const auto& c : cases) {
        cfg.content_disposition = c.disposition;
        cfg.content_type = c.type;
        const std::string sig =
            s3_quote(sign_string_v2(std::string("GET\n\n\n100\n/b1x/k") + c.signed_suffix, keys()));
        EXPECT_EQ(
            sign_url_base_v2("b1x", "k", 100, presign()),
            "https://b1x.s3.amazonaws.com/k?AWSAccessKeyId=AKIAIOSFODNN7EXAMPLE&Expires=100&Signature=" +
                sig + c.sent_suffix);
    }
}

TEST_F(SigV2Test, SignatureCharactersArePercentEncodedInUrls) {
    // Find an expiry whose signature holds "+", "/" or "=" and check none of them reaches the address raw.
    bool seen_plus = false;
    for (int64_t expiry = 1; expiry < 200 && !seen_plus; ++expiry) {
        const std::string sig = sign_string_v2("GET\n\n\n" + std::to_string(expiry) + "\n/b1x/k", keys());
        const std::string url = sign_url_base_v2("b1x", "k", expiry, presign());
        const std::string sent = url.substr(url.find("&Signature=") + 11);
        EXPECT_EQ(sent.find_first_of("+/="), std::string::npos) << sent;
        if (sig.find('+') != std::string::npos) {
            seen_plus = true;
            EXPECT_NE(sent.find("%2B"), std::string::npos);
        }
    }
    EXPECT_TRUE(seen_plus);
}

}  // namespace
}  // namespace tev
