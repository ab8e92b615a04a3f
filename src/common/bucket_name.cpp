/*
 * Checks bucket names and translates between a bucket and its virtual-host name. check_bucket_name
 * does the validation and reports by exception; the conformity and support checks reduce it to a
 * truth value. The two host name functions share one lower-cased pattern, filling the placeholder
 * in one direction and capturing its text with a regular expression in the other.
 */
#include "common/bucket_name.hpp"

// Must come before pcre2.h, which uses it to map the generic pcre2_ names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>

#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"

namespace tev {

namespace {

bool is_lower_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool allowed_char(char c, bool strict) {
    if (is_lower_or_digit(c) || c == '.' || c == '-') return true;
    // Relaxed mode adds upper-case letters and "_" to the strict set.
    return !strict && ((c >= 'A' && c <= 'Z') || c == '_');
}

// Length of the UTF-8 sequence that starts at s[i], so a disallowed character is shown whole.
size_t utf8_char_len(const std::string& s, size_t i) {
    // The lead byte tells the length: 0xC3 starts a two-byte character, 0xE2 a three-byte one. The
    // minimum keeps a sequence cut off at the end of the name within bounds.
    const auto c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - i);
}

}  // namespace

bool check_bucket_name(const std::string& bucket, bool dns_strict) {
    const char* b = bucket.c_str();
    // Characters are checked before lengths, so a short name with a bad character is reported for
    // the character. An empty name passes this loop and fails the minimum length next, which makes
    // front() and back() below valid.
    for (size_t i = 0; i < bucket.size(); ++i) {
        if (allowed_char(bucket[i], dns_strict)) continue;
        const std::string bad = bucket.substr(i, utf8_char_len(bucket, i));
        if (dns_strict)
            throw ParameterError(sformat(
                "Bucket name '%s' contains disallowed character '%s'. The only supported ones are: lowercase "
                "us-ascii letters (a-z), digits (0-9), dot (.) and hyphen (-).",
                b, bad.c_str()));
        throw ParameterError(
            sformat("Bucket name '%s' contains disallowed character '%s'. The only supported ones are: "
                    "us-ascii letters "
                    "(a-z, A-Z), digits (0-9), dot (.), hyphen (-) and underscore (_).",
                    b, bad.c_str()));
    }
    if (bucket.size() < 3)
        throw ParameterError(sformat("Bucket name '%s' is too short (min 3 characters)", b));
    if (bucket.size() > 255)
        throw ParameterError(sformat("Bucket name '%s' is too long (max 255 characters)", b));
    // Relaxed names are done here; the remaining rules apply to strict ones alone.
    if (!dns_strict) return true;
    if (bucket.size() > 63)
        throw ParameterError(sformat("Bucket name '%s' is too long (max 63 characters)", b));
    if (bucket.find("-.") != std::string::npos)
        throw ParameterError(
            sformat("Bucket name '%s' must not contain sequence '-.' for DNS compatibility", b));
    if (bucket.find("..") != std::string::npos)
        throw ParameterError(
            sformat("Bucket name '%s' must not contain sequence '..' for DNS compatibility", b));
    // The character check has already run, so here only "." or "-" can fail.
    if (!is_lower_or_digit(bucket.front()))
        throw ParameterError(sformat("Bucket name '%s' must start with a letter or a digit", b));
    if (!is_lower_or_digit(bucket.back()))
        throw ParameterError(sformat("Bucket name '%s' must end with a letter or a digit", b));
    return true;
}

bool check_bucket_name_dns_conformity(const std::string& bucket) {
    try {
        // Only the rule violation is turned into false; the message with its reason is dropped.
        return check_bucket_name(bucket, true);
    } catch (const ParameterError&) {
        return false;
    }
}

bool check_bucket_name_dns_support(const std::string& host_bucket, const std::string& bucket) {
    // Without a placeholder the host would be the same for each bucket, so the name is not even
    // checked.
    if (host_bucket.find(kBucketPlaceholder) == std::string::npos) return false;
    return check_bucket_name_dns_conformity(bucket);
}

std::string getHostnameFromBucket(const std::string& host_bucket, const std::string& bucket) {
    // Lowering comes before the replacement, so the bucket keeps its own case; the placeholder is
    // lower case already and is still found.
    return replace_all(to_lower(host_bucket), kBucketPlaceholder, bucket);
}

std::pair<std::string, bool> getBucketFromHostname(const std::string& host_bucket,
                                                   const std::string& hostname) {
    const std::string pattern = to_lower(host_bucket);
    if (pattern.find(kBucketPlaceholder) == std::string::npos) return {hostname, false};
    // The rest of the pattern keeps its regular-expression meaning, as users' host_bucket values expect.
    const std::string re = replace_all(pattern, kBucketPlaceholder, "(.*)");

    int err = 0;
    PCRE2_SIZE erroff = 0;
    std::unique_ptr<pcre2_code, decltype(&pcre2_code_free)> code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(re.data()), re.size(), PCRE2_ANCHORED, &err, &erroff,
                      nullptr),
        &pcre2_code_free);
    // A pattern that does not compile as a regular expression is treated like a host that does not
    // match.
    if (!code) return {hostname, false};
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> md(
        pcre2_match_data_create_from_pattern(code.get(), nullptr), &pcre2_match_data_free);
    if (!md) return {hostname, false};
    const int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(hostname.data()), hostname.size(), 0,
                               0, md.get(), nullptr);
    // The result is negative when nothing matched, otherwise one more than the highest group set,
    // so 2 is the least that can include the bucket group.
    if (rc < 2) return {hostname, false};
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
    // Entries 2 and 3 are the start and end of group 1, 0 and 9 for "my.photos". The group can be
    // unset although a later one in the pattern matched.
    if (ov[2] == PCRE2_UNSET) return {hostname, false};
    return {hostname.substr(ov[2], ov[3] - ov[2]), true};
}

}  // namespace tev
