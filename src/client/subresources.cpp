// Bucket and object settings kept as sub-resources: ACL, versioning, policy, CORS, lifecycle, tags and
// the website configuration.

#include <stdexcept>

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"

namespace tev {

namespace {

// Object requests for an object URI, bucket requests otherwise.
enum class Verb { Get, Put, Delete };
// Both tables are indexed by the value of Verb, so their order must match it: Put is 1 and picks
// ObjectPut or BucketCreate. create_request() takes only the HTTP method from the Op, and the
// query key decides which setting is addressed, so BucketCreate with "policy" writes a policy.
constexpr Op kObjectOps[] = {Op::ObjectGet, Op::ObjectPut, Op::ObjectDelete};
constexpr Op kBucketOps[] = {Op::BucketList, Op::BucketCreate, Op::BucketDelete};
Op operation_for(const S3UriS3& uri, Verb verb) {
    return (uri.has_object() ? kObjectOps : kBucketOps)[static_cast<int>(verb)];
}

// The bucket's own sub-resource, whatever the URI names below it.
Response bucket_subresource(Tevra& s3, const S3UriS3& uri, Verb verb, const std::string& key,
                            SortedDict<std::string> headers = SortedDict<std::string>(true),
                            std::string body = {}) {
    // Only the bucket name goes into the address, which drops an object part of the URI. The query
    // key is sent without a value.
    S3Request request =
        s3.create_request(kBucketOps[static_cast<int>(verb)], RequestAddress::of(uri.bucket()), headers,
                          std::move(body), QueryParams{{key, std::nullopt}});
    return s3.send_request(request);
}

// The sub-resource of the object the URI names, or of its bucket.
Response own_subresource(Tevra& s3, const S3UriS3& uri, Verb verb, const std::string& key,
                         SortedDict<std::string> headers = SortedDict<std::string>(true),
                         std::string body = {}) {
    // Verb and address are both taken from the same URI, so an object URI gets an object request
    // and a bucket URI a bucket request.
    S3Request request = s3.create_request(operation_for(uri, verb), RequestAddress::of(uri), headers,
                                          std::move(body), QueryParams{{key, std::nullopt}});
    return s3.send_request(request);
}

// The digest covers the exact bytes of body, so callers must finish the document first and send
// that same string. Without a content type the header is left out.
SortedDict<std::string> with_content_md5(const std::string& body, const char* content_type = nullptr) {
    SortedDict<std::string> headers(true);
    if (content_type) headers["content-type"] = content_type;
    headers["content-md5"] = generate_content_md5(body);
    return headers;
}

}  // namespace

ACL Tevra::get_acl(const S3UriS3& uri) {
    return ACL(own_subresource(*this, uri, Verb::Get, "acl").data);
}

// Sends a canned ACL as a header with an empty body and does not read the ACL argument; put_acl()
// is the one that sends a full document.
Response Tevra::set_acl(const S3UriS3& uri, const ACL&) {
    SortedDict<std::string> headers(true);
    headers["content-type"] = "application/xml";
    // The default must be set before set_canned_acl_header(), which overwrites it when the
    // configuration asks for public access. That call can also throw ParameterError, in which case
    // nothing has been sent.
    headers["x-amz-acl"] = "private";
    set_canned_acl_header(headers);
    return own_subresource(*this, uri, Verb::Put, "acl", headers);
}

Response Tevra::put_acl(const S3UriS3& uri, const ACL& acl) {
    std::string body = acl.to_xml(kDocumentNamespace);
    return own_subresource(*this, uri, Verb::Put, "acl", with_content_md5(body, "application/xml"), body);
}

Response Tevra::set_versioning(const S3UriS3& uri, bool enabled) {
    // Turning versioning off gives "Suspended", because S3 has no way back to a bucket that was
    // never versioned.
    std::string body = std::string("<VersioningConfiguration xmlns=\"") + kDocumentNamespace + "\">" +
                       "<Status>" + (enabled ? "Enabled" : "Suspended") + "</Status>" +
                       "</VersioningConfiguration>";
    return bucket_subresource(*this, uri, Verb::Put, "versioning", with_content_md5(body), body);
}

// Returns the document as received. An S3Error, including a 404 for a bucket without a policy,
// passes through to the caller.
std::string Tevra::get_policy(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Get, "policy").data;
}

// The policy text goes out unchanged as JSON, with no digest header, unlike the XML documents
// here.
Response Tevra::set_policy(const S3UriS3& uri, const std::string& policy) {
    SortedDict<std::string> headers(true);
    headers["content-type"] = "application/json";
    return bucket_subresource(*this, uri, Verb::Put, "policy", headers, policy);
}

Response Tevra::delete_policy(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Delete, "policy");
}

std::string Tevra::get_cors(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Get, "cors").data;
}

Response Tevra::set_cors(const S3UriS3& uri, const std::string& cors) {
    return bucket_subresource(*this, uri, Verb::Put, "cors", with_content_md5(cors, "application/xml"), cors);
}

Response Tevra::delete_cors(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Delete, "cors");
}

Response Tevra::set_lifecycle_policy(const S3UriS3& uri, const std::string& policy) {
    return bucket_subresource(*this, uri, Verb::Put, "lifecycle", with_content_md5(policy), policy);
}

Response Tevra::get_lifecycle_policy(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Get, "lifecycle");
}

Response Tevra::delete_lifecycle_policy(const S3UriS3& uri) {
    return bucket_subresource(*this, uri, Verb::Delete, "lifecycle");
}

Response Tevra::set_tagging(const S3Uri& uri, const std::vector<std::pair<std::string, std::string>>& tags) {
    // The type is checked before as<S3UriS3>() below, so a URI of another kind gives a message
    // naming its type.
    if (uri.type() != S3UriS3::kType)
        throw std::invalid_argument(
            sformat("Expected URI type 's3', got '%s'", std::string(uri.type()).c_str()));
    std::string body = std::string("<Tagging xmlns=\"") + kDocumentNamespace + "\"><TagSet>";
    // Escaped: a "<" or "&" in a tag would otherwise break the document.
    for (const auto& [key, value] : tags)
        body +=
            "<Tag>    <Key>" + xml_escape(key) + "</Key>    <Value>" + xml_escape(value) + "</Value></Tag>";
    // The document is complete only here, and the digest is computed from it in the next step. S3
    // replaces the whole tag set on this request, so tags missing from the list are dropped, and
    // an empty list sends an empty TagSet.
    body += "</TagSet></Tagging>";
    return own_subresource(*this, uri.as<S3UriS3>(), Verb::Put, "tagging", with_content_md5(body), body);
}

std::vector<ListEntry> Tevra::get_tagging(const S3UriS3& uri) {
    Response response = own_subresource(*this, uri, Verb::Get, "tagging");
    // An answer without a body means no tags and must not reach the XML parser.
    if (response.data.empty()) return {};
    return list_entries_from_xml(response.data, "Tag");
}

Response Tevra::delete_tagging(const S3UriS3& uri) {
    return own_subresource(*this, uri, Verb::Delete, "tagging");
}

std::optional<Tevra::WebsiteInfo> Tevra::website_info(const S3UriS3& uri, const std::string&) {
    try {
        WebsiteInfo info;
        info.response = bucket_subresource(*this, uri, Verb::Get, "website");
        // A reference into info, so info.response has to stay untouched until both documents have
        // been read.
        const std::string& body = info.response.data;
        info.index_document = getTextFromXml(body, ".//IndexDocument/Suffix");
        info.error_document = getTextFromXml(body, ".//ErrorDocument/Key");
        // Fills the template in two passes: "%(bucket)s.web-%(location)s" with bucket "b1" and
        // location "eu" becomes "b1.web-eu". The location is looked up even if the template has no
        // place for it.
        info.website_endpoint = replace_all(replace_all(config.website_endpoint, "%(bucket)s", uri.bucket()),
                                            "%(location)s", get_bucket_location(uri));
        return info;
    } catch (const S3Error& e) {
        // A 404 is the normal answer for a bucket without a website and becomes an empty result;
        // other statuses remain errors.
        if (e.status != 404) throw;
        log::debug("Could not get /?website - website probably not configured for this bucket");
        return std::nullopt;
    }
}

}  // namespace tev
