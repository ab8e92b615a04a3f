/*
 * Makes AWS signature version 2 in two forms: an Authorization header for a request and a query
 * string for a pre-signed GET address. Both assemble a string to sign with its lines in a fixed
 * order and hand it to sign_string_v2. The service rebuilds that string from what it receives, so
 * a change to the signed text needs a matching change in what is sent.
 */
#include "signing/sigv2.hpp"

#include <set>

#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "signing/digest.hpp"
#include "signing/presign_target.hpp"
#include "signing/sign_log.hpp"

namespace tev {

namespace {

// Query parameters that name a sub-resource and so take part in the canonical resource.
const std::set<std::string> kSubResources = {
    "acl",     "lifecycle", "location", "logging", "notification", "partNumber", "policy",   "requestPayment",
    "tagging", "torrent",   "uploadId", "uploads", "versionId",    "versioning", "versions", "website",
    "delete",  "cors",      "restore"};

// Value of a header looked up without regard to case, or "".
std::string header_value(const SortedDict<std::string>& headers, std::string_view name) {
    // Takes the first match in listing order; a missing header and an empty one give the same
    // result.
    for (const auto& key : headers.keys())
        if (iequals(key, name)) return headers.at(key);
    return "";
}

}  // namespace

std::string sign_string_v2(std::string_view string_to_sign, const SigningKeys& keys) {
    const std::string signature = base64_encode(hmac_sha1(keys.secret_key, string_to_sign));
    if (log::enabled(log::DEBUG)) log::debug("signature: " + signature);
    return signature;
}

SortedDict<std::string> sign_request_v2(const std::string& method, const std::string& canonical_path,
                                        const QueryParams& params, const SortedDict<std::string>& headers,
                                        const SigningKeys& keys) {
    std::string h = method + "\n";
    // An absent header still contributes its line feed, because the service tells these fields
    // apart by position.
    h += header_value(headers, "content-md5") + "\n";
    h += header_value(headers, "content-type") + "\n";
    h += header_value(headers, "date") + "\n";
    // Names are written as they are listed, neither lower-cased nor sorted here, so the result
    // depends on the caller's lower-case names and on the dictionary's order.
    for (const auto& name : headers.keys())
        if (istarts_with(name, "x-amz-") || istarts_with(name, "x-emc-"))
            h += name + ":" + headers.at(name) + "\n";
    // Only the sub-resource parameters enter the signature; an ordinary one such as prefix is sent
    // unsigned.
    h += s3_quote(canonical_path, false) + format_param_str(params, false, kSubResources);
    if (log::enabled(log::DEBUG)) log::debug("SignHeaders: " + quoted_repr(mask_security_token(h, headers)));

    SortedDict<std::string> out = headers;
    out.set("Authorization", "AWS " + keys.access_key + ":" + sign_string_v2(h, keys));
    return out;
}

std::string sign_url_v2(const S3UriS3& uri, int64_t expiry, const PresignSettings& settings) {
    return sign_url_base_v2(uri.bucket(), uri.object(), expiry, settings);
}

std::string sign_url_base_v2(const std::string& bucket, const std::string& object, int64_t expiry,
                             const PresignSettings& cfg) {
    const SigningKeys& keys = cfg.keys;
    const std::string expires = std::to_string(expiry);
    const std::string key = s3_quote(object, false);
    log::debug("Expiry interpreted as epoch time " + expires);

    // The two empty lines after GET stand for Content-MD5 and Content-Type, and the expiry takes
    // the place of the date. The bucket is part of the signed resource whichever host
    // presign_target chooses.
    std::string plaintext = "GET\n\n\n" + expires + "\n/" + bucket + "/" + key;
    std::string overrides;
    if (!cfg.content_disposition.empty()) {
        // The override is signed in its plain form but percent-encoded in the address, since the
        // service decodes the query before it checks.
        plaintext += "?response-content-disposition=" + cfg.content_disposition;
        overrides += "&response-content-disposition=" + s3_quote(cfg.content_disposition);
    }
    if (!cfg.content_type.empty()) {
        // With a content type alone the resource ends in ?response-content-type=text/plain; after
        // a disposition the same parameter is joined with &. Disposition comes first because the
        // parameters are signed in alphabetical order.
        plaintext += (cfg.content_disposition.empty() ? "?" : "&");
        plaintext += "response-content-type=" + cfg.content_type;
        overrides += "&response-content-type=" + s3_quote(cfg.content_type);
    }
    log::debug("Signing plaintext: " + quoted_repr(plaintext));
    // Base64 can contain +, / and =, which would be misread in a query unless they are encoded.
    const std::string signature = s3_quote(sign_string_v2(plaintext, keys));
    log::debug("Urlencoded signature: " + signature);

    const PresignTarget target = presign_target(bucket, key, cfg);
    return target.scheme + "://" + target.host + target.path + "?AWSAccessKeyId=" + keys.access_key +
           "&Expires=" + expires + "&Signature=" + signature + overrides;
}

}  // namespace tev
