/*
 * Checks how MultipartListingStream pages through uploads and parts, with a fetcher function in
 * place of a client and server. FakeService hands out scripted XML pages and records the
 * parameters of each request, and drain() pulls pages until the stream ends or throws. The tests
 * then compare item totals, continuation markers and request counts. Listings that cannot be
 * completed must end in S3ResponseError after a known number of requests.
 */
#include "client/upload_listing.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/strformat.hpp"

namespace tev {
namespace {

using Kind = MultipartListingStream::Kind;

// An empty next_key leaves the marker element out altogether, so the stream has to continue from
// the last key or, on a page without uploads, has nothing to continue from.
std::string uploads_page(const std::vector<std::string>& keys, const std::string& truncated,
                         const std::string& next_key = "") {
    std::string x = "<ListMultipartUploadsResult><IsTruncated>" + truncated + "</IsTruncated>";
    if (!next_key.empty()) x += "<NextKeyMarker>" + next_key + "</NextKeyMarker>";
    for (const auto& k : keys) x += "<Upload><Key>" + k + "</Key><UploadId>id-" + k + "</UploadId></Upload>";
    return x + "</ListMultipartUploadsResult>";
}

// The range excludes its end: parts_page(1, 4, ...) holds parts 1, 2 and 3, and parts_page(1, 1,
// ...) holds none. The marker is text so that a page can carry one that is not a number.
std::string parts_page(int from, int to, const std::string& truncated, const std::string& next = "") {
    std::string x = "<ListPartsResult><IsTruncated>" + truncated + "</IsTruncated>";
    if (!next.empty()) x += "<NextPartNumberMarker>" + next + "</NextPartNumberMarker>";
    for (int n = from; n < to; ++n)
        x += sformat("<Part><PartNumber>%d</PartNumber><ETag>\"e\"</ETag><Size>5</Size></Part>", n);
    return x + "</ListPartsResult>";
}

// Serves scripted pages (the last one again when they run out) and records each request.
struct FakeService {
    std::vector<std::string> pages;
    std::vector<QueryParams> requests;
    // The returned function keeps a pointer to this object, which must therefore outlive the
    // stream and stay in place.
    MultipartListingStream::PageFetcher fetcher() {
        return [this](QueryParams& params, int64_t) {
            requests.push_back(params);
            Response r;
            r.status = 200;
            // The request is recorded first, so the first call reads index 0. With three pages,
            // the fourth call gives min(4, 3) - 1 = 2, the last page again. An empty page list
            // makes the index wrap, and at() throws.
            r.data = pages.at(std::min(requests.size(), pages.size()) - 1);
            return r;
        };
    }
};

size_t drain(MultipartListingStream& stream) {
    size_t items = 0;
    while (auto page = stream.next()) items += page->items.size();
    return items;
}

TEST(MultipartListingStream, EmptyTruncatedPagesWithAMarkerAreFollowed) {
    FakeService svc;
    // The first page has no marker, so the stream continues from its last key a. The second page
    // is empty, but its marker m is enough to go on, and the total is the two uploads a and z.
    svc.pages = {uploads_page({"a"}, "true"), uploads_page({}, "true", "m"), uploads_page({"z"}, "false")};
    MultipartListingStream stream(Kind::Uploads, svc.fetcher(), {}, -1);
    EXPECT_EQ(drain(stream), 2u);
    ASSERT_EQ(svc.requests.size(), 3u);
    EXPECT_EQ(svc.requests[1].at("key-marker"), "a");
    EXPECT_EQ(svc.requests[2].at("key-marker"), "m");
}

// Every way a listing could end early or never end is a failed listing, after a bounded count of requests.
TEST(MultipartListingStream, ListingsThatCannotEndWellFail) {
    struct Case {
        const char* name;
        Kind kind;
        std::vector<std::string> pages;  // the last one repeats
        bool advancing_uploads;          // each request gets a fresh key marker
        size_t requests;
    };
    // The request counts show when each problem is noticed. In the case of the marker that does
    // not advance, the first page ends at part 2 and the second answers with marker 2 again, so
    // two requests are made. Parts 1 to 10001 exceed the limit of ten thousand even on a final
    // page, and a truncated page that ends with part 10000 promises parts that cannot exist.
    const Case cases[] = {
        {"uploads: empty truncated page, no marker", Kind::Uploads, {uploads_page({}, "true")}, false, 1},
        {"uploads: markers that advance for ever", Kind::Uploads, {}, true, 10001},
        {"parts: empty truncated page, no marker", Kind::Parts, {parts_page(1, 1, "true")}, false, 1},
        {"parts: marker that does not advance",
         Kind::Parts,
         {parts_page(1, 3, "true"), parts_page(3, 5, "true", "2")},
         false,
         2},
        {"parts: marker that is no number", Kind::Parts, {parts_page(1, 3, "true", "x")}, false, 1},
        {"parts: more than ten thousand", Kind::Parts, {parts_page(1, 10002, "false")}, false, 1},
        {"parts: truncated at the last part number",
         Kind::Parts,
         {parts_page(9999, 10001, "true")},
         false,
         1},
    };
    for (const auto& c : cases) {
        FakeService svc;
        svc.pages = c.pages;
        MultipartListingStream::PageFetcher fetch = svc.fetcher();
        // Replaces the scripted pages, which are empty for this case. Each answer has a new key,
        // k000001, then k000002 and so on, so the marker moves on every time and only a cap on the
        // number of requests can end the listing.
        if (c.advancing_uploads) {
            fetch = [&svc](QueryParams& params, int64_t) {
                svc.requests.push_back(params);
                Response r;
                r.status = 200;
                r.data = uploads_page({sformat("k%06zu", svc.requests.size())}, "true");
                return r;
            };
        }
        MultipartListingStream stream(c.kind, fetch, {}, -1);
        // The error has to come while pages are read; the stream is built outside the check, so a
        // throw from its constructor would fail the test.
        EXPECT_THROW(drain(stream), S3ResponseError) << c.name;
        EXPECT_EQ(svc.requests.size(), c.requests) << c.name;
    }
}

TEST(MultipartListingStream, PartsFollowTheirNumbers) {
    FakeService svc;
    svc.pages = {parts_page(1, 4, "true"), parts_page(4, 6, "true", "5"), parts_page(6, 7, "false")};
    MultipartListingStream stream(Kind::Parts, svc.fetcher(), {}, -1);
    EXPECT_EQ(drain(stream), 6u);
    ASSERT_EQ(svc.requests.size(), 3u);
    // Without a marker on the first page, its last part number 3 is used. The second page brings
    // its own marker, 5, which is sent back as given.
    EXPECT_EQ(svc.requests[1].at("part-number-marker"), "3");
    EXPECT_EQ(svc.requests[2].at("part-number-marker"), "5");
}

}  // namespace
}  // namespace tev
