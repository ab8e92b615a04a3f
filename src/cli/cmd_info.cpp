// info: what the service knows about buckets and objects.

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/listing_time.hpp"
#include "cli/uri_args.hpp"
#include "client/tevra.hpp"
#include "common/acl.hpp"
#include "common/dates.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/integers.hpp"
#include "common/json_line.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// Matched case-sensitively against the start of a header name. Text output keeps the prefix, while
// JSON cuts it off, so "x-amz-meta-color" becomes "color" there.
constexpr std::string_view kUserMetadataPrefix = "x-amz-meta-";
// The spelling must match the date header exactly. For days just membership counts, but a month's
// position gives its number, so the order of kMonths matters.
constexpr const char* kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// N is deduced from the array, so the loop bound follows the table. The result is zero-based, or
// -1 when nothing matches; an empty word, left by a scan that stopped early, also gives -1.
template <size_t N>
int index_of(const char* const (&names)[N], const char* word) {
    for (size_t i = 0; i < N; ++i)
        if (std::strcmp(names[i], word) == 0) return static_cast<int>(i);
    return -1;
}

// The service's "not configured" answers.
bool not_configured(const S3Error& e) {
    return e.status == 404 || e.status == 501;
}

// Each part below prints its text lines at once, or adds its fields to `json` when given (--json, one
// object per URI).

void show_policy(Tevra& s3, const S3UriS3& uri, JsonLine* json) {
    // Three outcomes are told apart by two variables: a document was read, `unavailable` holds the
    // reason it could not be, or both are empty because no policy is configured.
    std::optional<std::string> document;
    std::string unavailable;
    try {
        document = s3.get_policy(uri);
    } catch (const S3Error& e) {
        // A refusal to show the policy becomes a message rather than an error, so the CORS and ACL
        // parts still run.
        if (e.status == 403) {
            unavailable = "GetPolicy permission is needed to read the policy";
        } else if (e.status == 405) {
            unavailable = "Only the bucket owner can read the policy";
        } else if (!not_configured(e)) {
            throw;
        }
    }
    if (json) {
        // The "policy" field is null both when there is none and when it may not be read;
        // "policy_unavailable" is added just in the second case to tell them apart.
        json->str_or_null("policy", document);
        if (!unavailable.empty()) json->str("policy_unavailable", unavailable);
    } else if (document) {
        output("   Policy:    " + *document);
    } else {
        output("   Policy:    " + (unavailable.empty() ? "none" : "Not available: " + unavailable));
    }
}

void show_cors(Tevra& s3, const S3UriS3& uri, JsonLine* json) {
    std::optional<std::string> cors;
    try {
        cors = s3.get_cors(uri);
    } catch (const S3Error& e) {
        // Unlike in show_policy, a 403 is rethrown here and ends the command.
        if (!not_configured(e)) throw;
    }
    if (json)
        json->str_or_null("cors", cors);
    else
        output("   CORS:      " + cors.value_or("none"));
}

void show_acl(Tevra& s3, const S3UriS3& uri, JsonLine* json) {
    ACL acl;
    try {
        acl = s3.get_acl(uri);
    } catch (const S3Error& e) {
        if (!not_configured(e)) throw;
        // Both keys are written as null so that the JSON object keeps them even when the service
        // has no ACL to give. The early return skips the grant and address steps.
        if (json)
            json->null("acl").null("url");
        else
            output("   ACL:       none");
        return;
    }
    std::string grants;
    for (const auto& [grantee, permission] : acl.getGrantList()) {
        if (!json) {
            output(sformat("   ACL:       %s: %s", grantee.c_str(), permission.c_str()));
            continue;
        }
        // The array is assembled by hand: the first grant opens it with a bracket and later ones
        // add a comma, so two grants give "[{...},{...}" and the closing bracket follows after the
        // loop.
        grants += grants.empty() ? "[" : ",";
        grants += JsonLine().str("grantee", grantee).str("permission", permission).take();
    }
    // An ACL without grants never opened the bracket in the loop, so it needs the complete "[]"
    // here.
    if (json) json->raw("acl", grants.empty() ? "[]" : grants + "]");
    // Without anonymous read there is no address: null, as the JSON form promises.
    if (json && !acl.isAnonRead()) json->null("url");
    if (acl.isAnonRead()) {
        const Config& cfg = s3.config;
        const std::string url = uri.public_url({cfg.host_base, cfg.host_bucket, cfg.public_url_use_https});
        if (json)
            json->str("url", url);
        else
            output("   URL:       " + url);
    }
}

std::optional<std::string> header_value(const Response& info, const std::string& name) {
    // An absent header gives nullopt, which JSON writes as null; a header that is present but
    // empty stays an empty string.
    auto it = info.headers.find(name);
    if (it == info.headers.end()) return std::nullopt;
    return it->second;
}

void show_object(const S3UriS3& uri, const Response& info, JsonLine* json) {
    // The unquoted ETag is the fallback. The ETag of a multipart upload is not the MD5 of the
    // contents, so an "md5" stored in the object's attributes takes precedence.
    std::string md5 = erase_quotes(std::string(info.header("etag")));
    if (info.attrs) {
        auto it = info.attrs->find("md5");
        if (it != info.attrs->end()) md5 = it->second;
    }
    const std::string modified = info.header("last-modified");
    if (json) {
        // The ETag is reported by itself besides "md5", because the two differ when the stored
        // attribute won. S3 omits the storage class header for standard objects, hence the
        // STANDARD default.
        json->str("type", "object")
            .str("bucket", uri.bucket())
            .str("key", uri.object())
            .str("uri", uri.uri())
            .num_or_null("size", read_object_size(info.header("content-length")))
            .str_or_null("last_modified", iso_utc_time(modified))
            .nonempty_or_null("etag", erase_quotes(std::string(info.header("etag"))))
            .str_or_null("mime_type", header_value(info, "content-type"))
            .str("storage_class", info.header("x-amz-storage-class", "STANDARD"))
            .str("md5", md5)
            .str_or_null("sse", header_value(info, "x-amz-server-side-encryption"));
        return;
    }
    output(sformat("%s (object):", uri.uri().c_str()));
    output("   File size: " + std::to_string(parse_object_size(info.header("content-length"))));
    // An empty result means the date did not parse; the header text is then printed as received.
    const std::string shown = convert_utc_to_utc8(modified);
    output("   Last mod:  " + (shown.empty() ? modified : shown));
    output("   MIME type: " + info.header("content-type", "none"));
    output("   Storage:   " + info.header("x-amz-storage-class", "STANDARD"));
    output("   MD5 sum:   " + md5);
    output("   SSE:       " + info.header("x-amz-server-side-encryption", "none"));
}

void show_bucket(const S3UriS3& uri, const BucketInfo& bucket, JsonLine* json) {
    if (json) {
        json->str("type", "bucket")
            .str("bucket", uri.bucket())
            .str("uri", uri.uri())
            .str_or_null("versioning", bucket.versioning);
        return;
    }
    output(sformat("%s (bucket):", uri.uri().c_str()));
    // No space follows the colon because "Versioning:" already fills the 11 characters to which
    // the other labels are padded.
    output("   Versioning:" + bucket.versioning.value_or("none"));
}

void info_one(Tevra& s3, const S3UriS3& uri) {
    // In JSON mode one object gathers the fields of all parts and is output at the end, so an
    // exception on the way prints nothing for this URI. Text lines already written stay.
    std::optional<JsonLine> json;
    if (json_lines()) json.emplace();
    JsonLine* j = json ? &*json : nullptr;
    // Kept for the whole function because its headers are needed again for the user metadata,
    // after the other parts have been shown.
    Response object;
    if (uri.has_object()) {
        object = s3.object_info(uri);
        show_object(uri, object, j);
    } else {
        show_bucket(uri, s3.bucket_info(uri), j);
    }
    show_policy(s3, uri, j);
    show_cors(s3, uri, j);
    show_acl(s3, uri, j);
    if (uri.has_object()) {
        // The headers come sorted by name: the order the service sent them in is not kept.
        JsonLine metadata;
        for (const auto& [name, value] : object.headers) {
            if (!name.starts_with(kUserMetadataPrefix)) continue;
            // Named as the SDKs name user metadata: lower case, without the header prefix.
            if (j)
                metadata.str(std::string_view(name).substr(kUserMetadataPrefix.size()), value);
            else
                output(sformat("   %s: %s", name.c_str(), value.c_str()));
        }
        // Written for an object even if no header matched, so the field is present whenever the
        // URI names an object.
        if (j) j->raw("metadata", metadata.take());
    }
    if (j) output(j->take());
}

}  // namespace

std::string convert_utc_to_utc8(const std::string& text) {
    // Three letters plus the terminator, matching the %3 limits in the scan.
    char day[4] = {}, month[4] = {};
    // `used` starts at -1 and is set by %n, which is reached only after the literal GMT has
    // matched. %n does not add to the count sscanf returns.
    int d = 0, y = 0, hh = 0, mm = 0, ss = 0, used = -1;
    // Exactly "%a, %d %b %Y %H:%M:%S GMT".
    int n = std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", day, &d, month, &y,
                        &hh, &mm, &ss, &used);
    const int mon = index_of(kMonths, month);
    // Seven conversions alone would accept a missing GMT or trailing text, so the consumed length
    // must equal the whole text: "Tue, 05 Mar 2024 10:00:00 GMT" gives 29 of 29. The weekday must
    // be a known name but is not compared with the date.
    if (n != 7 || used != static_cast<int>(text.size()) || index_of(kDays, day) < 0 || mon < 0) {
        log::debug("error time data '" + text + "' does not match format '%a, %d %b %Y %H:%M:%S GMT'");
        return "";
    }
    DateTime t;
    t.year = y;
    t.month = mon + 1;
    t.day = d;
    t.hour = hh;
    t.minute = mm;
    t.second = ss;
    // Out-of-range fields (31 Feb, 25:00) do not survive the round trip through epoch seconds.
    if (DateTime::from_unix(t.to_unix()) != t) {
        log::debug("error day or time is out of range in '" + text + "'");
        return "";
    }
    // Adding the offset to epoch seconds lets day, month and year roll over by themselves: with
    // eight hours, 20:30 on 5 March becomes 04:30 on 6 March.
    return DateTime::from_unix(t.to_unix() + kShownTimeOffset).format("%Y-%m-%d %H:%M:%S UTC+8");
}

int cmd_info(std::vector<std::string>& args) {
    Tevra s3(Config::instance());
    // URIs are handled in order and the first error ends the run, so later ones are not queried
    // while output for earlier ones stands.
    for (const auto& arg : args) {
        const S3UriS3 uri = bucket_arg(arg);
        try {
            info_one(s3, uri);
        } catch (const S3Error& e) {
            // The readable text is logged when the error code has one; the error is rethrown
            // either way, so the caller still sees the failure.
            if (auto text = Tevra::bucket_error_text(e.code, uri.bucket())) log::error(*text);
            throw;
        }
    }
    return EX_OK;
}

}  // namespace tev
