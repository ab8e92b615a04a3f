/*
 * Tests the parsing of command-line locations into typed URIs and their printing in a normal form.
 * S3Uri::parse picks the kind from the scheme, and as<T>() then gives access to the parts of that
 * kind. Text without a scheme is a local path, and an unknown scheme throws. Constructing a kind
 * directly accepts only its own form and fails with its own message. The remaining tests cover
 * public URLs, which choose between host style and path style by bucket name and host pattern.
 */
#include "common/uri.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tev {
namespace {

struct S3Case {
    const char* text;
    const char* bucket;
    const char* object;
    const char* uri;
};

TEST(S3UriS3, ParsesBucketAndObject) {
    // The scheme matches in any case, and extra slashes before the bucket are dropped. Only one
    // slash separates bucket and object, so "b//k" has the object "/k". The object is kept
    // literally: "%20" and "?" have no special meaning.
    const S3Case cases[] = {
        {"tevra://", "", "", "tevra:///"},
        {"tevra://bucket", "bucket", "", "tevra://bucket/"},
        {"tevra://bucket/", "bucket", "", "tevra://bucket/"},
        {"Tevra://B/x/y/", "B", "x/y/", "tevra://B/x/y/"},
        {"tevra:////bucket/key", "bucket", "key", "tevra://bucket/key"},
        {"TEVRA:///b//k", "b", "/k", "tevra://b//k"},
        {"tevra://b/a b%20c?d", "b", "a b%20c?d", "tevra://b/a b%20c?d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = S3Uri::parse(c.text);
        ASSERT_EQ(uri->type(), "s3");
        const auto& s3 = uri->as<S3UriS3>();
        EXPECT_EQ(s3.bucket(), c.bucket);
        EXPECT_EQ(s3.object(), c.object);
        EXPECT_EQ(s3.has_bucket(), c.bucket[0] != '\0');
        EXPECT_EQ(s3.has_object(), c.object[0] != '\0');
        // The printed form always has the lower-case scheme and a slash after the bucket, even if
        // both parts are empty.
        EXPECT_EQ(uri->uri(), c.uri);
    }
}

TEST(S3UriS3, RejectsOtherStrings) {
    // Both slashes after the colon are required, and no other scheme is accepted.
    for (const char* text : {"tevra:/b/k", "tevra:b", "s3://b/k", "/tmp/x"}) {
        SCOPED_TRACE(text);
        try {
            S3UriS3 uri(text);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(text) + ": not a Tevra URI");
        }
    }
}

TEST(S3UriS3, ComposeUriAndBasename) {
    EXPECT_EQ(S3UriS3::compose_uri("b", "dir/k"), "tevra://b/dir/k");
    EXPECT_EQ(S3UriS3::compose_uri("b"), "tevra://b/");
    EXPECT_EQ(S3UriS3("tevra://b/dir/k").basename(), "k");
    // A name ending in a slash has an empty basename, not the name of the last directory.
    EXPECT_EQ(S3UriS3("tevra://b/dir/").basename(), "");
}

TEST(S3UriS3, PublicUrlChoosesVirtualHostOrPath) {
    // The fields are the plain host, the host pattern with its bucket placeholder, and whether to
    // use https.
    const PublicUrlSettings vhost{"s3.example.test", "%(bucket)s.s3.example.test", false};
    // The object goes into the URL as it is, with its blank unencoded.
    EXPECT_EQ(S3UriS3("tevra://my.bucket/a b").public_url(vhost), "http://my.bucket.s3.example.test/a b");
    // Upper case fails the strict bucket-name rules, so the address is path style.
    EXPECT_EQ(S3UriS3("tevra://My/a b").public_url(vhost), "http://s3.example.test/My/a b");

    // Without the placeholder the pattern cannot carry the bucket, so the URL is path style even
    // for a valid bucket name.
    const PublicUrlSettings path_only{"s3.example.test", "s3.example.test", true};
    EXPECT_EQ(S3UriS3("tevra://bucket/k").public_url(path_only), "https://s3.example.test/bucket/k");
}

TEST(S3UriS3, DnsCompatibilityFollowsHostPattern) {
    // Two conditions must hold: the pattern has the placeholder, and the bucket name is a valid
    // host label. The underscore and the empty bucket below fail the second.
    EXPECT_TRUE(S3UriS3("tevra://bucket/k").is_dns_compatible("%(bucket)s.host"));
    EXPECT_FALSE(S3UriS3("tevra://bucket/k").is_dns_compatible("host"));
    EXPECT_FALSE(S3UriS3("tevra://a_b/k").is_dns_compatible("%(bucket)s.host"));
    EXPECT_FALSE(S3UriS3("tevra:///k").is_dns_compatible("%(bucket)s.host"));
}

TEST(S3Uri, PublicUrlOnlyForRemoteObjects) {
    const PublicUrlSettings settings{"h", "%(bucket)s.h", false};
    for (const char* text : {"/tmp/x", "cf://ABC", "s3fs://fs/p"}) {
        SCOPED_TRACE(text);
        // Parsing stays outside the try, because it throws the same exception type and must not
        // pass for the expected failure.
        auto uri = S3Uri::parse(text);
        try {
            uri->public_url(settings);
            FAIL() << "no failure";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "This Tevra URI does not have Anonymous URL representation");
        }
    }
}

struct FileCase {
    const char* text;
    const char* path;
    const char* uri;
    const char* dirname;
    const char* basename;
};

TEST(S3UriFile, ParsesLocalPaths) {
    const FileCase cases[] = {
        {"/tmp/a", "/tmp/a", "file:///tmp/a", "/tmp", "a"},
        {"a/b", "a/b", "file://a/b", "a", "b"},
        {"file:///tmp/a", "/tmp/a", "file:///tmp/a", "/tmp", "a"},
        {"file://tmp/a", "tmp/a", "file://tmp/a", "tmp", "a"},
        {"-", "-", "file://-", "", "-"},
        {"", "", "file://", "", ""},
        {"dir/", "dir/", "file://dir/", "dir", ""},
        {"/", "/", "file:///", "/", ""},
        {"//x", "//x", "file:////x", "//", "x"},
        {"C:\\data\\x", "C:\\data\\x", "file://C:\\data\\x", "", "C:\\data\\x"},
        {"a:b/c", "a:b/c", "file://a:b/c", "a:b", "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = S3Uri::parse(c.text);
        ASSERT_EQ(uri->type(), "file");
        const auto& f = uri->as<S3UriFile>();
        EXPECT_EQ(f.path(), c.path);
        EXPECT_EQ(f.uri(), c.uri);
        EXPECT_EQ(f.dirname(), c.dirname);
        EXPECT_EQ(f.basename(), c.basename);
    }
}

TEST(S3UriFile, OtherSchemesAreNotFiles) {
    // Unlike the tevra and cf schemes, file is matched in lower case only.
    for (const char* text : {"FILE:///tmp", "http://h/x", "cf://ABC"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(S3UriFile{text}, std::invalid_argument);
    }
    try {
        S3UriFile uri("ftp://h/x");
        FAIL() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "ftp://h/x: not a file:// URI");
    }
}

TEST(S3UriCloudFront, ParsesDistributionAndRequest) {
    struct Case {
        const char* text;
        const char* dist;
        const char* request;  // nullptr: none
        const char* uri;
    };
    // Slashes between the distribution and the request are dropped, however many there are. A lone
    // trailing slash means no request, and the printed form then omits it.
    const Case cases[] = {
        {"cf://ABC", "ABC", nullptr, "cf://ABC"},
        {"cf://ABC/", "ABC", nullptr, "cf://ABC"},
        {"cf://ABC/R1", "ABC", "R1", "cf://ABC/R1"},
        {"CF://ABC///R1/x", "ABC", "R1/x", "cf://ABC/R1/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto uri = S3Uri::parse(c.text);
        ASSERT_EQ(uri->type(), "cf");
        const auto& cf = uri->as<S3UriCloudFront>();
        EXPECT_EQ(cf.dist_id(), c.dist);
        EXPECT_EQ(cf.request_id().has_value(), c.request != nullptr);
        if (c.request) {
            EXPECT_EQ(*cf.request_id(), c.request);
        }
        EXPECT_EQ(uri->uri(), c.uri);
    }
    EXPECT_THROW(S3UriCloudFront{"cf:/ABC"}, std::invalid_argument);
}

TEST(S3UriS3FS, ParsesNameAndPath) {
    // The scheme may be upper case but prints in lower case.
    auto uri = S3Uri::parse("S3FS://fs/a/b");
    ASSERT_EQ(uri->type(), "s3fs");
    const auto& fs = uri->as<S3UriS3FS>();
    EXPECT_EQ(fs.fsname(), "fs");
    EXPECT_EQ(fs.path(), "a/b");
    EXPECT_EQ(uri->uri(), "s3fs://fs/a/b");
    // An empty path still prints its slash, unlike a cf URI without a request.
    EXPECT_EQ(S3UriS3FS("s3fs://fs").uri(), "s3fs://fs/");
    EXPECT_THROW(S3UriS3FS{"s3fs:/fs"}, std::invalid_argument);
}

TEST(S3Uri, UnrecognisedSchemesFail) {
    for (const char* text : {"ftp://h/x", "s3://b/k", "FILE:///tmp", "c://x"}) {
        SCOPED_TRACE(text);
        try {
            S3Uri::parse(text);
            FAIL() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), std::string(text) + ": not a recognized URI");
        }
    }
}

TEST(S3Uri, AsRejectsTheWrongKind) {
    auto uri = S3Uri::parse("/tmp/x");
    // The kind is checked at run time, so a wrong guess throws instead of giving a reference to
    // the wrong type.
    EXPECT_THROW(uri->as<S3UriS3>(), std::bad_cast);
}

}  // namespace
}  // namespace tev
