/*
 * Checks the naming rules for buckets and the translation between bucket names and hostnames. One
 * table runs each name through strict and relaxed checking and compares the full error text, which
 * also fixes the order of the checks when a name breaks more than one rule. The hostname tests use
 * patterns with a %(bucket)s placeholder, filling it in one direction and matching against it in
 * the other.
 */
#include "common/bucket_name.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/errors.hpp"

namespace tev {
namespace {

// The message check_bucket_name gives, or "" when the name passes.
std::string verdict(const std::string& name, bool strict) {
    try {
        // Success is a return of true and failure an exception, so the expectation inside the try
        // also catches a plain false.
        EXPECT_TRUE(check_bucket_name(name, strict));
        return "";
    } catch (const ParameterError& e) {
        return e.what();
    }
}

// The relaxed set below adds capital letters and the underscore to this one. Both texts end the
// disallowed character message, so a change of wording has to be made here as well.
const std::string kStrictChars =
    "The only supported ones are: lowercase us-ascii letters (a-z), digits (0-9), dot (.) and hyphen (-).";
const std::string kRelaxedChars =
    "The only supported ones are: us-ascii letters (a-z, A-Z), digits (0-9), dot (.), hyphen (-) and "
    "underscore (_).";

// Names need 3 characters in both modes, with a maximum of 63 in strict and 255 in relaxed mode.
// The 256-character name reports the limit of 255 even in strict mode, so that check runs before
// the one for 63. The rules on dots, hyphens and first or last characters are strict only.
TEST(CheckBucketName, StrictAndRelaxedRules) {
    const std::string long64(64, 'a');
    const std::string long256(256, 'a');
    struct Case {
        std::string name;
        std::string strict;   // expected strict message ("" passes)
        std::string relaxed;  // expected relaxed message
    };
    const Case cases[] = {
        {"abc", "", ""},
        {"my.bucket-1", "", ""},
        {std::string(63, 'a'), "", ""},
        {"ab", "Bucket name 'ab' is too short (min 3 characters)",
         "Bucket name 'ab' is too short (min 3 characters)"},
        {"", "Bucket name '' is too short (min 3 characters)",
         "Bucket name '' is too short (min 3 characters)"},
        {"a..b", "Bucket name 'a..b' must not contain sequence '..' for DNS compatibility", ""},
        {"a-.b", "Bucket name 'a-.b' must not contain sequence '-.' for DNS compatibility", ""},
        {"a.-b", "", ""},
        {"Abc", "Bucket name 'Abc' contains disallowed character 'A'. " + kStrictChars, ""},
        {"abc-", "Bucket name 'abc-' must end with a letter or a digit", ""},
        {"-abc", "Bucket name '-abc' must start with a letter or a digit", ""},
        {".abc", "Bucket name '.abc' must start with a letter or a digit", ""},
        {"a_b_c", "Bucket name 'a_b_c' contains disallowed character '_'. " + kStrictChars, ""},
        {long64, "Bucket name '" + long64 + "' is too long (max 63 characters)", ""},
        {long256, "Bucket name '" + long256 + "' is too long (max 255 characters)",
         "Bucket name '" + long256 + "' is too long (max 255 characters)"},
        {"ab c", "Bucket name 'ab c' contains disallowed character ' '. " + kStrictChars,
         "Bucket name 'ab c' contains disallowed character ' '. " + kRelaxedChars},
        // A non-ASCII character is reported whole, not as its first byte.
        {"caf\xC3\xA9", "Bucket name 'caf\xC3\xA9' contains disallowed character '\xC3\xA9'. " + kStrictChars,
         "Bucket name 'caf\xC3\xA9' contains disallowed character '\xC3\xA9'. " + kRelaxedChars},
        // The character check comes before the length checks.
        {"A", "Bucket name 'A' contains disallowed character 'A'. " + kStrictChars,
         "Bucket name 'A' is too short (min 3 characters)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(c.name, true), c.strict);
        EXPECT_EQ(verdict(c.name, false), c.relaxed);
        // DNS conformity means the same as passing the strict check, but is returned as a bool and
        // not thrown.
        EXPECT_EQ(check_bucket_name_dns_conformity(c.name), c.strict.empty());
    }
}

// Two conditions must hold: the host pattern contains the placeholder, and the name passes the
// strict rules. "Bucket" fails on its capital letter.
TEST(CheckBucketName, DnsSupportNeedsThePlaceholder) {
    EXPECT_TRUE(check_bucket_name_dns_support("%(bucket)s.s3.example.test", "bucket"));
    EXPECT_FALSE(check_bucket_name_dns_support("%(bucket)s.s3.example.test", "Bucket"));
    EXPECT_FALSE(check_bucket_name_dns_support("s3.example.test", "bucket"));
}

// The filled-in hostname comes back in lower case. A pattern without the placeholder ignores the
// bucket name.
TEST(BucketHostnames, HostnameFromBucket) {
    EXPECT_EQ(getHostnameFromBucket("%(bucket)s.S3.Example.Test", "bkt"), "bkt.s3.example.test");
    EXPECT_EQ(getHostnameFromBucket("s3.example.test", "bkt"), "s3.example.test");
}

// Matching ignores case, and the bucket part may contain dots, so "my.bkt" is found whole. Without
// a match the hostname itself is returned as the name, so callers must look at the flag before
// using it.
TEST(BucketHostnames, BucketFromHostname) {
    struct Case {
        const char* pattern;
        const char* host;
        const char* name;
        bool ok;
    };
    const Case cases[] = {
        {"%(bucket)s.s3.example.test", "bkt.s3.example.test", "bkt", true},
        {"%(bucket)s.S3.example.test", "my.bkt.s3.example.test", "my.bkt", true},
        // Not anchored at the end, and "." matches any character.
        {"%(bucket)s.s3.example.test", "bkt.s3xexample.test.extra", "bkt", true},
        {"%(bucket)s.s3.example.test", "other.host", "other.host", false},
        {"s3.example.test", "bkt.s3.example.test", "bkt.s3.example.test", false},
        // A pattern that is no valid expression matches nothing.
        {"%(bucket)s.(s3", "bkt.(s3", "bkt.(s3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.host);
        auto [name, ok] = getBucketFromHostname(c.pattern, c.host);
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(ok, c.ok);
    }
}

}  // namespace
}  // namespace tev
