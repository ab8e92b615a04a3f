// Listings of unfinished multipart uploads and of their parts, paged like the object listing.

#include "client/upload_listing.hpp"

#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"

namespace tev {

namespace {

// An element's text; an empty one names no place to continue from, so it counts as missing.
std::optional<std::string> non_empty_text(const std::string& xml, const std::string& path) {
    auto text = getTextFromXml(xml, path);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// A missing element gives an empty string, which continue_after treats the same as having no
// marker at all.
std::string field(const ListEntry& e, const char* name) {
    auto it = e.find(name);
    return it == e.end() ? std::string() : it->second;
}

// Every item of every page.
std::vector<ListEntry> drain(MultipartListingStream stream) {
    // The result is all or nothing: if next() throws on a later page, the items gathered so far
    // are discarded with the exception. Items are moved out because each page is dropped after its
    // turn.
    std::vector<ListEntry> out;
    while (auto page = stream.next())
        out.insert(out.end(), std::make_move_iterator(page->items.begin()),
                   std::make_move_iterator(page->items.end()));
    return out;
}

}  // namespace

// A limit of -1 means no limit. The page maximum starts at the whole limit and shrinks as items
// arrive.
MultipartListingStream::MultipartListingStream(Kind kind, PageFetcher fetch, QueryParams params,
                                               int64_t limit)
    : kind_(kind), fetch_(std::move(fetch)), params_(std::move(params)), limit_(limit), max_items_(limit) {}

std::optional<MultipartPage> MultipartListingStream::next() {
    if (finished_) return std::nullopt;
    Response response = fetch_(params_, max_items_);
    MultipartPage page;
    page.items = list_entries_from_xml(response.data, kind_ == Kind::Uploads ? "Upload" : "Part");
    seen_ += static_cast<int64_t>(page.items.size());
    // Asks the next page only for what is still wanted: with a limit of 1500 and 1000 items seen,
    // the next maximum is 500. With a limit of -1 the test is never true, so the maximum stays -1
    // and the fetchers add none to the query.
    if (limit_ > seen_) max_items_ = limit_ - seen_;
    // Exactly 10000 parts pass; one more throws, and the page that crossed the line is not
    // returned.
    if (kind_ == Kind::Parts && seen_ > kMaxParts)
        throw S3ResponseError(
            sformat("Parts listing gives more than %d parts, more than an upload can have", kMaxParts));

    auto truncated = getTextFromXml(response.data, ".//IsTruncated");
    // A response without IsTruncated counts as the last page, while any text other than "false",
    // in any letter case, counts as truncated.
    page.truncated = truncated && to_lower(*truncated) != "false";
    if (!page.truncated) {
        finished_ = true;
    } else if (limit_ == -1 || seen_ < limit_) {
        // Runs before the page is returned, so a bad marker fails the call that fetched it and
        // that page's items are not handed out. A listing stopped by its limit skips this, so it
        // needs no usable marker.
        continue_after(response.data, page.items);
    } else {
        finished_ = true;  // the limit was reached; truncated stays set
    }
    return page;
}

// Sets the continuation keys of the next page. A truncated page that names no place to continue from is
// a failed listing, not the last page: the rest of the uploads or parts would go unseen.
void MultipartListingStream::continue_after(const std::string& xml, const std::vector<ListEntry>& items) {
    // Counts continuations, not items: the 10000th is allowed and the 10001st throws.
    if (++pages_ > kMaxPages)
        throw S3ResponseError(sformat("%s listing goes on past %d pages: stopped",
                                      kind_ == Kind::Uploads ? "Multipart uploads" : "Parts", kMaxPages));
    if (kind_ == Kind::Uploads) {
        std::optional<std::string> key = non_empty_text(xml, ".//NextKeyMarker");
        if (!key && !items.empty()) key = field(items.back(), "Key");
        if (!key || key->empty())
            throw S3ResponseError(
                "Multipart uploads listing is truncated but names no place to continue from");
        std::optional<std::string> id = non_empty_text(xml, ".//NextUploadIdMarker");
        // Key and upload id are remembered together because one key can have several unfinished
        // uploads: "a" with id "1" followed by "a" with id "2" is progress. Keeping every pair,
        // not just the last, also catches a service that cycles through several pages.
        if (!markers_seen_.insert(*key + '\n' + id.value_or("")).second)
            throw S3ResponseError(
                sformat("Multipart uploads listing does not advance past '%s' (upload id '%s'): "
                        "the service answered a continuation with a page it already gave",
                        log_safe(*key).c_str(), log_safe(id.value_or("")).c_str()));
        log::debug(sformat("Listing continues after '%s'", log_safe(*key).c_str()));
        // The service's own query names; it reads no others.
        params_["key-marker"] = *key;
        if (id) {
            params_["upload-id-marker"] = *id;
        } else {
            // params_ is carried from page to page, so an id left from the previous page would be
            // sent with the new key.
            params_.erase("upload-id-marker");
        }
        return;
    }
    std::optional<std::string> part = non_empty_text(xml, ".//NextPartNumberMarker");
    if (!part && !items.empty()) part = field(items.back(), "PartNumber");
    if (!part || part->empty())
        throw S3ResponseError("Parts listing is truncated but names no place to continue from");
    // Part numbers only grow, up to the most an upload can have: a marker that does not is no way on.
    std::optional<int64_t> number = parse_int64(*part);
    // last_part_ starts at 0, so a first marker of "0" is refused. After "1000", another "1000"
    // throws and "2000" passes; 10000 is refused because no part can follow it.
    if (!number || *number <= last_part_ || *number >= kMaxParts)
        throw S3ResponseError(
            sformat("Parts listing does not advance past Part '%s': the service answered "
                    "a continuation with a page it already gave",
                    log_safe(*part).c_str()));
    last_part_ = *number;
    log::debug(sformat("Listing continues after Part '%s'", log_safe(*part).c_str()));
    params_["part-number-marker"] = *part;
}

MultipartListingStream Tevra::get_multipart_streaming(const S3UriS3& uri, const QueryParams& params,
                                                      int64_t limit) {
    // Works on a copy, so the caller's parameters don't gain the keys added here and during
    // paging.
    QueryParams p = params;
    p["uploads"] = std::nullopt;
    const std::string bucket = uri.bucket();
    // The bucket name is copied into the closure but this is a plain pointer, so the stream must
    // not outlive the Tevra object. q is the stream's own params_, so max-uploads is overwritten
    // on each page that has a maximum.
    auto fetch = [this, bucket](QueryParams& q, int64_t max_items) {
        if (max_items != -1) q["max-uploads"] = std::to_string(max_items);
        if (config.list_allow_unordered) q["allow-unordered"] = "true";
        S3Request request =
            create_request(Op::BucketList, RequestAddress::of(bucket), SortedDict<std::string>(true), {}, q);
        request.expected_root = "ListMultipartUploadsResult";
        return send_request(request);
    };
    return MultipartListingStream(MultipartListingStream::Kind::Uploads, fetch, std::move(p), limit);
}

// Only pages carry the truncated flag, so a caller that must know whether the limit cut the
// listing short uses the streaming form.
std::vector<ListEntry> Tevra::get_multipart(const S3UriS3& uri, const QueryParams& params, int64_t limit) {
    return drain(get_multipart_streaming(uri, params, limit));
}

// Fetches a single page and returns it unparsed. params is changed in place: uploadId, and
// max-parts when a maximum is given, remain in it after the call.
Response Tevra::list_multipart_noparse(const S3UriS3& uri, const std::string& upload_id, QueryParams& params,
                                       int64_t max_parts) {
    params["uploadId"] = upload_id;
    if (max_parts != -1) params["max-parts"] = std::to_string(max_parts);
    S3Request request =
        create_request(Op::ObjectGet, RequestAddress::of(uri), SortedDict<std::string>(true), {}, params);
    request.expected_root = "ListPartsResult";
    return send_request(request);
}

MultipartListingStream Tevra::list_multipart_streaming(const S3UriS3& uri, const std::string& upload_id,
                                                       const QueryParams& params, int64_t limit) {
    // uri and upload_id are held by value, so the stream can outlive the arguments, though not the
    // Tevra object. The upload id is set again on each fetch, so params need not contain it.
    auto fetch = [this, uri, upload_id](QueryParams& q, int64_t max_items) {
        return list_multipart_noparse(uri, upload_id, q, max_items);
    };
    return MultipartListingStream(MultipartListingStream::Kind::Parts, fetch, params, limit);
}

std::vector<ListEntry> Tevra::list_multipart(const S3UriS3& uri, const std::string& upload_id,
                                             const QueryParams& params, int64_t limit) {
    return drain(list_multipart_streaming(uri, upload_id, params, limit));
}

Response Tevra::abort_multipart(const S3UriS3& uri, const std::string& upload_id) {
    // The uploadId parameter is what makes this DELETE drop an unfinished upload; without it the
    // same request would address the object itself.
    S3Request request =
        create_request(Op::ObjectDelete, RequestAddress::of(uri), SortedDict<std::string>(true), {},
                       QueryParams{{"uploadId", upload_id}});
    return send_request(request);
}

}  // namespace tev
