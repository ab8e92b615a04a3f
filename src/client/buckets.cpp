/*
 * Runs the bucket-level requests: they are built with create_request, sent with send_request, and
 * answers that carry data are read from their XML body. Listing is layered: bucket_list drains the
 * stream made by bucket_list_streaming, whose pages are fetched through bucket_list_noparse.
 * bucket_info gathers the single-fact queries into one result and lets the optional ones fail
 * without losing the rest.
 */
#include "client/tevra.hpp"
#include "common/bucket_name.hpp"
#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"

namespace tev {

BucketsList Tevra::list_all_buckets() {
    S3Request request = create_request(Op::ListAllBuckets, RequestAddress::of(std::nullopt));
    request.expected_root = "ListAllMyBucketsResult";
    BucketsList out;
    out.response = send_request(request);
    out.list = list_entries_from_xml(out.response.data, "Bucket");
    return out;
}

Response Tevra::bucket_list_noparse(const std::string& bucket, const std::string& prefix,
                                    std::optional<bool> recursive, QueryParams& params, int64_t max_keys) {
    // Writes into the caller's params, so what is set here is still there when the same map is
    // passed in for another page.
    if (!prefix.empty()) params["prefix"] = prefix;
    // The delimiter makes the listing stop at one level. An unset recursive counts as false, but
    // config.recursive wins even over an explicit false.
    if (!config.recursive && !recursive.value_or(false)) params["delimiter"] = "/";
    // -1 means no page size was asked for, and the parameter is then left out; other values are
    // sent as given.
    if (max_keys != -1) params["max-keys"] = std::to_string(max_keys);
    if (config.list_allow_unordered) params["allow-unordered"] = "true";
    S3Request request =
        create_request(Op::BucketList, RequestAddress::of(bucket), SortedDict<std::string>(true), {}, params);
    request.expected_root = bucket.empty() ? "ListAllMyBucketsResult" : "ListBucketResult";
    return send_request(request);
}

BucketListingStream Tevra::bucket_list_streaming(const std::string& bucket, const std::string& prefix,
                                                 std::optional<bool> recursive, const QueryParams& params,
                                                 int64_t limit) {
    // Bucket and prefix are captured by copy because the fetch runs later, when the arguments may
    // be gone. The Tevra object is captured as a pointer and must outlive the stream.
    auto fetch = [this, bucket, prefix, recursive](QueryParams& p, int64_t max_keys) {
        return bucket_list_noparse(bucket, prefix, recursive, p, max_keys);
    };
    return BucketListingStream(fetch, params, limit, prefix);
}

BucketListing Tevra::bucket_list(const std::string& bucket, const std::string& prefix,
                                 std::optional<bool> recursive, const QueryParams& params, int64_t limit) {
    BucketListing out;
    auto stream = bucket_list_streaming(bucket, prefix, recursive, params, limit);
    while (auto page = stream.next()) {
        // Moves the entries out of the page, which is dropped on the next turn, instead of copying
        // a possibly long listing.
        out.list.insert(out.list.end(), std::make_move_iterator(page->objects.begin()),
                        std::make_move_iterator(page->objects.end()));
        out.common_prefixes.insert(out.common_prefixes.end(),
                                   std::make_move_iterator(page->common_prefixes.begin()),
                                   std::make_move_iterator(page->common_prefixes.end()));
        // Overwritten by each page, so the result tells whether the last page read was truncated.
        out.truncated = page->truncated;
    }
    return out;
}

Response Tevra::bucket_create(const std::string& bucket, const std::string& location,
                              const SortedDict<std::string>& extra_headers) {
    SortedDict<std::string> headers(true);
    // The extra headers go in first; the storage class set below then replaces an extra header of
    // that name.
    for (const auto& name : extra_headers.insertion_order()) headers[name] = extra_headers.at(name);

    std::string body;
    std::string loc(trim(location));
    // The default region is expressed by sending no body: an empty location, "us" or "US-East-1"
    // all take the other branch. A location of " eu " is trimmed and sent as "EU"; other names
    // keep their case.
    if (!loc.empty() && to_upper(loc) != "US" && to_lower(loc) != "us-east-1") {
        if (to_lower(loc) == "eu") loc = "EU";
        body = "<CreateBucketConfiguration><LocationConstraint>" + loc +
               "</LocationConstraint></CreateBucketConfiguration>";
        // Both branches check the name before a request is built; the flag passed tells whether a
        // location constraint is sent.
        check_bucket_name(bucket, true);
    } else {
        check_bucket_name(bucket, false);
    }
    set_canned_acl_header(headers);
    headers["x-amz-storage-class"] = storage_class();

    S3Request request = create_request(Op::BucketCreate, RequestAddress::of(bucket), headers, body);
    return send_request(request);
}

Response Tevra::bucket_delete(const std::string& bucket) {
    S3Request request = create_request(Op::BucketDelete, RequestAddress::of(bucket));
    return send_request(request);
}

std::string Tevra::get_bucket_location(const S3UriS3& uri, bool force_us_default) {
    const std::string& bucket = uri.bucket();
    S3Request request =
        create_request(Op::BucketList, RequestAddress::of(bucket), SortedDict<std::string>(true), {},
                       QueryParams{{"location", std::nullopt}});
    request.discovers_region = force_us_default;
    // Both maps must know the bucket for the normal route to be used; with only a learned host or
    // only a learned region the endpoint is still asked.
    if (force_us_default && !(redir_map().get(bucket) && region_map().get(bucket))) {
        // Ask the endpoint itself, path style, signed for the default region. The request carries this
        // itself: the shared maps stay as other threads see them.
        request.via_endpoint = true;
        // Set together with via_endpoint: the host asked and the region signed for have to agree.
        request.region = "us-east-1";
    }
    Response response = send_request(request);

    std::optional<std::string> location = getTextFromXml(response.data, "LocationConstraint");
    // Maps the old spellings to region names: a missing or empty element and "US" give
    // "us-east-1", "EU" gives "eu-west-1", and a value such as "eu-central-1" is returned
    // unchanged.
    if (!location || location->empty() || *location == "US") return "us-east-1";
    if (*location == "EU") return "eu-west-1";
    return *location;
}

namespace {

// One bare sub-resource query of a bucket; the answer body.
std::string bucket_query(Tevra& s3, const S3UriS3& uri, const std::string& key) {
    // The key is sent as a parameter without a value (nullopt), which selects the sub-resource
    // instead of a listing although the operation is BucketList.
    S3Request request =
        s3.create_request(Op::BucketList, RequestAddress::of(uri.bucket()), SortedDict<std::string>(true), {},
                          QueryParams{{key, std::nullopt}});
    return s3.send_request(request).data;
}

}  // namespace

std::optional<std::string> Tevra::get_bucket_requester_pays(const S3UriS3& uri) {
    std::string body = bucket_query(*this, uri, "requestPayment");
    // An empty body is answered here, before the XML reader sees it; the queries below do the
    // same.
    if (body.empty()) return std::nullopt;
    return getTextFromXml(body, "Payer");
}

std::optional<std::string> Tevra::get_versioning(const S3UriS3& uri) {
    std::string body = bucket_query(*this, uri, "versioning");
    if (body.empty()) return std::nullopt;
    return getTextFromXml(body, "Status");
}

std::optional<std::string> Tevra::get_bucket_ownership(const S3UriS3& uri) {
    std::string body = bucket_query(*this, uri, "ownershipControls");
    if (body.empty()) return std::nullopt;
    return getTextFromXml(body, ".//Rule/ObjectOwnership");
}

std::map<std::string, bool> Tevra::get_bucket_public_access_block(const S3UriS3& uri) {
    std::string body = bucket_query(*this, uri, "publicAccessBlock");
    std::map<std::string, bool> flags;
    // An empty map means the answer had no body, which a caller can tell from four flags that are
    // all false.
    if (body.empty()) return flags;
    for (const char* name :
         {"BlockPublicAcls", "IgnorePublicAcls", "BlockPublicPolicy", "RestrictPublicBuckets"}) {
        // Once there is a body all four names are set: a missing element, or text other than
        // exactly "true", counts as false.
        flags[name] = getTextFromXml(body, std::string(".//") + name).value_or("") == "true";
    }
    return flags;
}

BucketInfo Tevra::bucket_info(const S3UriS3& uri) {
    BucketInfo info;
    // Outside the try blocks on purpose of the result: without a location there is no BucketInfo,
    // so an S3Error here reaches the caller.
    info.bucket_location = get_bucket_location(uri);
    // The optional facts: a service that does not support one answers with an error.
    using Query = std::optional<std::string> (Tevra::*)(const S3UriS3&);
    // Pairs each result field with the member function that fills it. The pointers lead into the
    // local info, which outlives the loop.
    for (auto [field, query] : {std::pair{&info.requester_pays, Query{&Tevra::get_bucket_requester_pays}},
                                std::pair{&info.versioning, Query{&Tevra::get_versioning}},
                                std::pair{&info.ownership, Query{&Tevra::get_bucket_ownership}}}) {
        try {
            *field = (this->*query)(uri);
        } catch (const S3Error&) {
            // Only S3Error is absorbed, and only for this field; the loop goes on with the next
            // query, while other exceptions leave bucket_info.
            field->reset();
        }
    }
    try {
        info.public_access_block = get_bucket_public_access_block(uri);
    } catch (const S3Error&) {
        // Leaves the map empty on an error, the same result as an answer without a body.
        info.public_access_block.clear();
    }
    return info;
}

}  // namespace tev
