/*
 * Turns location strings into immutable objects of four kinds and back into text. Each kind's
 * constructor doubles as its test: it fills the fields or throws std::invalid_argument, and
 * parse() tries the kinds in turn until one does not throw. The s3fs and file kinds keep their
 * path split at "/" and join it on demand. uri() is rebuilt from the fields, so it can differ from
 * the string that was parsed.
 */
#include "common/uri.hpp"

#include <optional>
#include <stdexcept>

#include "common/bucket_name.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// After "scheme:", requires at least two "/" and skips all of them; npos when there are fewer.
size_t skip_slashes_after(std::string_view s, size_t pos) {
    size_t end = s.find_first_not_of('/', pos);
    if (end == std::string_view::npos) end = s.size();
    return end - pos >= 2 ? end : std::string_view::npos;
}

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of a leading "word://" scheme, 0 when there is none.
size_t scheme_length(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_word_char(s[i])) ++i;
    if (i == 0 || s.substr(i, 3) != "://") return 0;
    return i + 3;
}

std::invalid_argument rejection(const std::string& text, const char* what) {
    return std::invalid_argument(sformat("%s: not a %s URI", text.c_str(), what));
}

// "scheme:" followed by at least two slashes, then the head up to the next slash and what follows that
// slash (none without one).
struct SchemeParts {
    std::string head;
    std::optional<std::string> rest;
};

SchemeParts after_scheme(const std::string& text, std::string_view scheme, const char* kind) {
    if (!istarts_with(text, scheme)) throw rejection(text, kind);
    const size_t start = skip_slashes_after(text, scheme.size());
    if (start == std::string_view::npos) throw rejection(text, kind);
    const size_t slash = text.find('/', start);
    if (slash == std::string::npos) return {text.substr(start), std::nullopt};
    return {text.substr(start, slash - start), text.substr(slash + 1)};
}

template <typename Kind>
std::shared_ptr<const S3Uri> try_kind(const std::string& text) {
    // Only std::invalid_argument means "not this kind"; other exceptions, such as std::bad_alloc,
    // pass through to the caller of parse().
    try {
        return std::make_shared<const Kind>(text);
    } catch (const std::invalid_argument&) {
        return nullptr;
    }
}

}  // namespace

std::shared_ptr<const S3Uri> S3Uri::parse(const std::string& text) {
    using Factory = std::shared_ptr<const S3Uri> (*)(const std::string&);
    // The file kind accepts almost anything, so the order matters.
    static constexpr Factory kinds[] = {&try_kind<S3UriS3>, &try_kind<S3UriS3FS>, &try_kind<S3UriFile>,
                                        &try_kind<S3UriCloudFront>};
    for (Factory make : kinds)
        if (auto uri = make(text)) return uri;
    throw std::invalid_argument(sformat("%s: not a recognized URI", text.c_str()));
}

std::string S3Uri::public_url(const PublicUrlSettings&) const {
    throw std::invalid_argument("This Tevra URI does not have Anonymous URL representation");
}

std::string S3Uri::basename() const {
    const std::string text = uri();
    // Without a "/" rfind() gives npos, and npos + 1 wraps to 0, so the whole text is returned.
    return text.substr(text.rfind('/') + 1);
}

// ---- tevra://

S3UriS3::S3UriS3(const std::string& text) {
    SchemeParts parts = after_scheme(text, "tevra:", "Tevra");
    bucket_ = std::move(parts.head);
    if (parts.rest) object_ = std::move(*parts.rest);
}

std::string S3UriS3::compose_uri(const std::string& bucket, const std::string& object) {
    return "tevra://" + bucket + "/" + object;
}

bool S3UriS3::is_dns_compatible(const std::string& host_bucket) const {
    return check_bucket_name_dns_support(host_bucket, bucket_);
}

std::string S3UriS3::public_url(const PublicUrlSettings& settings) const {
    const char* scheme = settings.use_https ? "https" : "http";
    if (is_dns_compatible(settings.host_bucket))
        return sformat("%s://%s.%s/%s", scheme, bucket_.c_str(), settings.host_base.c_str(), object_.c_str());
    return sformat("%s://%s/%s/%s", scheme, settings.host_base.c_str(), bucket_.c_str(), object_.c_str());
}

// ---- s3fs://

S3UriS3FS::S3UriS3FS(const std::string& text) {
    SchemeParts parts = after_scheme(text, "s3fs:", "S3fs");
    fsname_ = std::move(parts.head);
    path_ = split(parts.rest.value_or(""), '/');
}

std::string S3UriS3FS::uri() const {
    return "s3fs://" + fsname_ + "/" + path();
}

std::string S3UriS3FS::path() const {
    return join(path_, '/');
}

// ---- local paths

S3UriFile::S3UriFile(const std::string& text) {
    const size_t scheme_len = scheme_length(text);
    if (scheme_len == 0) {
        path_ = split(text, '/');
        return;
    }
    if (text.compare(0, scheme_len, "file://") != 0) throw rejection(text, "file://");
    path_ = split(std::string_view(text).substr(scheme_len), '/');
}

std::string S3UriFile::uri() const {
    return "file:/" + ("/" + join(path_, '/'));
}

std::string S3UriFile::path() const {
    return join(path_, '/');
}

std::string S3UriFile::basename() const {
    const std::string p = path();
    return p.substr(p.rfind('/') + 1);
}

std::string S3UriFile::dirname() const {
    const std::string p = path();
    std::string head = p.substr(0, p.rfind('/') + 1);
    // "/tmp/a" is first cut to "/tmp/" and then to "/tmp". For "/a" the head is "/", which has to
    // stay because an empty result means that the path has no directory part.
    if (head.find_first_not_of('/') != std::string::npos) head.erase(head.find_last_not_of('/') + 1);
    return head;
}

// ---- cf://

S3UriCloudFront::S3UriCloudFront(const std::string& text) {
    constexpr std::string_view scheme = "cf://";
    if (!istarts_with(text, scheme)) throw rejection(text, "CloudFront");
    const size_t slash = text.find('/', scheme.size());
    if (slash == std::string::npos) {
        dist_id_ = text.substr(scheme.size());
        return;
    }
    dist_id_ = text.substr(scheme.size(), slash - scheme.size());
    const size_t rest = text.find_first_not_of('/', slash);
    if (rest != std::string::npos) request_id_ = text.substr(rest);
}

std::string S3UriCloudFront::uri() const {
    return "cf://" + dist_id_ + (request_id_ ? "/" + *request_id_ : std::string());
}

}  // namespace tev
