/*
 * Makes AWS signature version 4 in two forms: headers for a request and a query string for a
 * pre-signed GET address. Each path builds a canonical request, hashes it into a string to sign
 * together with the time and the credential scope, and signs that with a key derived for the same
 * day, region and service. Those values must agree wherever they occur, so each call takes its
 * time once and derives both the date and the timestamp from it.
 */
#include "signing/sigv4.hpp"

#include <time.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "signing/presign_target.hpp"
#include "signing/sign_log.hpp"

namespace tev {

namespace {

constexpr const char* kAlgorithm = "AWS4-HMAC-SHA256";
constexpr const char* kService = "s3";
constexpr const char* kPresignRegion = "us-east-1";

struct Stamps {
    std::string amzdate;    // 20240131T235959Z
    std::string datestamp;  // 20240131
};

Stamps stamps_of(clock::TimePoint when) {
    const time_t t = std::chrono::system_clock::to_time_t(when);
    struct tm tm {};
    // Both strings come from one UTC time, so the day in the scope matches the day in the
    // timestamp even around midnight. Local time would give a wrong day near the date change.
    gmtime_r(&t, &tm);
    char full[32];
    char day[16];
    strftime(full, sizeof full, "%Y%m%dT%H%M%SZ", &tm);
    strftime(day, sizeof day, "%Y%m%d", &tm);
    return {full, day};
}

// A header value as the service canonicalises it: no surrounding blanks, and every inner run of blanks
// written as one blank (a value signed with the run kept is refused).
std::string canonical_value(const std::string& s) {
    std::string out;
    // Trimming first means that a blank in the output is an inner one. For example, "  a \t b " is
    // trimmed to "a \t b"; the first blank is kept, the tab and the next blank are skipped, and
    // the result is "a b".
    for (const char c : trim(s, " \t")) {
        const bool blank = c == ' ' || c == '\t';
        if (blank && !out.empty() && out.back() == ' ') continue;
        out += blank ? ' ' : c;
    }
    return out;
}

// For example, 20240131, us-east-1 and s3 give 20240131/us-east-1/s3/aws4_request.
std::string credential_scope(const std::string& datestamp, const std::string& region,
                             const std::string& service) {
    return datestamp + "/" + region + "/" + service + "/aws4_request";
}

}  // namespace

std::string sign(std::string_view key, std::string_view msg) {
    return hmac_sha256_raw(key, msg);
}

std::string hmac_sha256(std::string_view key, std::string_view msg) {
    return to_hex(hmac_sha256_raw(key, msg));
}

std::string getSignatureKey(std::string_view key, std::string_view dateStamp, std::string_view regionName,
                            std::string_view serviceName) {
    // Each step uses the raw digest of the step before as its key, so the order date, region,
    // service is fixed, and passing hexadecimal text instead would yield a different key.
    const std::string kDate = sign("AWS4" + std::string(key), dateStamp);
    const std::string kRegion = sign(kDate, regionName);
    // This local hides the file's constant of the same name; here it is a derived key, not the
    // service name.
    const std::string kService = sign(kRegion, serviceName);
    return sign(kService, "aws4_request");
}

std::string sign_string_v4(std::string_view string_to_sign, std::string_view current_date,
                           const SigningKeys& keys) {
    const std::string signature =
        hmac_sha256(getSignatureKey(keys.secret_key, current_date, kPresignRegion, kService), string_to_sign);
    if (log::enabled(log::DEBUG)) log::debug("signature: " + signature);
    return signature;
}

std::string payload_hash(std::string_view body) {
    return sha256_hex(body);
}

std::string payload_hash(const Digest& body_state) {
    return body_state.hexdigest();
}

SortedDict<std::string> sign_request_v4(const std::string& method, const std::string& host,
                                        const std::string& canonical_path, const QueryParams& params,
                                        const std::string& region, const SortedDict<std::string>& headers,
                                        const std::string& payload_hash, const SigningKeys& keys,
                                        clock::TimePoint when, const std::string& service) {
    const Stamps st = stamps_of(when);
    const std::string signing_key = getSignatureKey(keys.secret_key, st.datestamp, region, service);

    const std::string canonical_uri = s3_quote(canonical_path, false);
    std::string canonical_query = format_param_str(params, true);
    // The canonical request wants the query without its leading question mark; a request without
    // parameters keeps an empty line there.
    if (!canonical_query.empty()) canonical_query.erase(0, 1);

    // These three are signed from the arguments whether or not the caller listed them. The host is
    // not added to the returned headers, so the request has to go out with this same host.
    std::vector<std::pair<std::string, std::string>> signed_headers = {
        {"host", host}, {"x-amz-content-sha256", payload_hash}, {"x-amz-date", st.amzdate}};
    for (const auto& name : headers.keys()) {
        const std::string lname = to_lower(name);
        // A caller's own copy of these would be signed a second time, perhaps with an old value.
        // An Authorization header left from an earlier attempt cannot be part of the signature
        // that replaces it.
        if (lname == "authorization" || lname == "host" || lname == "x-amz-content-sha256" ||
            lname == "x-amz-date")
            continue;
        signed_headers.emplace_back(trim(lname, " \t"), canonical_value(headers.at(name)));
    }
    // Sorting has to follow the lower-casing, since the service orders the headers by their
    // lower-case names.
    std::sort(signed_headers.begin(), signed_headers.end());

    std::string canonical_headers;
    std::string signed_names;
    // One pass builds both texts, so the list of names matches the order of the header lines. With
    // no further headers the list is host;x-amz-content-sha256;x-amz-date.
    for (const auto& [name, value] : signed_headers) {
        canonical_headers += name + ":" + value + "\n";
        if (!signed_names.empty()) signed_names += ';';
        signed_names += name;
    }
    const bool debug = log::enabled(log::DEBUG);
    if (debug) log::debug("canonical_headers = " + mask_security_token(canonical_headers, headers));

    // Each header line already ends in a line feed, so the one added after them produces the empty
    // line that the format requires before the names.
    const std::string canonical_request = method + "\n" + canonical_uri + "\n" + canonical_query + "\n" +
                                          canonical_headers + "\n" + signed_names + "\n" + payload_hash;
    if (debug)
        log::debug("Canonical Request:\n" + mask_security_token(canonical_request, headers) +
                   "\n----------------------");

    const std::string scope = credential_scope(st.datestamp, region, service);
    const std::string string_to_sign =
        std::string(kAlgorithm) + "\n" + st.amzdate + "\n" + scope + "\n" + sha256_hex(canonical_request);
    const std::string signature = hmac_sha256(signing_key, string_to_sign);

    SortedDict<std::string> out = headers;
    // The values sent must be the ones signed above, so they replace whatever the caller had under
    // these names.
    out.set("x-amz-date", st.amzdate);
    out.set("x-amz-content-sha256", payload_hash);
    out.set("Authorization", std::string(kAlgorithm) + " Credential=" + keys.access_key + "/" + scope +
                                 ",SignedHeaders=" + signed_names + ",Signature=" + signature);
    // Two masks are needed: headers_for_log covers the security token, mask_credential the access
    // key inside Authorization.
    if (debug) log::debug("signature-v4 headers: " + mask_credential(headers_for_log(out), keys.access_key));
    return out;
}

std::string sign_url_v4(const S3UriS3& uri, int64_t expiry, const PresignSettings& settings) {
    return sign_url_base_v4(uri.bucket(), uri.object(), expiry, settings);
}

std::string sign_url_base_v4(const std::string& bucket, const std::string& object, int64_t expiry,
                             const PresignSettings& settings) {
    const SigningKeys& keys = settings.keys;
    // The object name is encoded before the target is built, and target.path then serves both the
    // canonical request and the address.
    const PresignTarget target = presign_target(bucket, s3_quote(object, false), settings);
    const Stamps st = stamps_of(clock::now());
    log::debug(sformat("Expiry interpreted as epoch time %lld", static_cast<long long>(expiry)));

    // The same text is signed and placed in the address, so its parameters are written in sorted
    // order with the slashes of the scope already encoded as %2F. Region and service are spelled
    // out here and must stay equal to kPresignRegion and kService, which the scope and the key
    // below use.
    const std::string query =
        "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + s3_quote(keys.access_key, false) + "%2F" +
        st.datestamp + "%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=" + st.amzdate +
        "&X-Amz-Expires=" + std::to_string(expiry) + "&X-Amz-SignedHeaders=host";
    // Only the host header is signed, so whoever opens the address need not send any other, and
    // the fixed word at the end replaces a body hash.
    const std::string canonical_request =
        "GET\n" + target.path + "\n" + query + "\nhost:" + target.host + "\n\nhost\nUNSIGNED-PAYLOAD";
    log::debug("Canonical Request:\n" + mask_credential(canonical_request, keys.access_key) +
               "\n----------------------");

    const std::string string_to_sign = std::string(kAlgorithm) + "\n" + st.amzdate + "\n" +
                                       credential_scope(st.datestamp, kPresignRegion, kService) + "\n" +
                                       sha256_hex(canonical_request);
    log::debug("Signing plaintext: " + string_to_sign);
    const std::string signature = sign_string_v4(string_to_sign, st.datestamp, keys);
    // The signature is appended after signing because it cannot cover itself; being hexadecimal,
    // it needs no encoding.
    return target.scheme + "://" + target.host + target.path + "?" + query + "&X-Amz-Signature=" + signature;
}

}  // namespace tev
