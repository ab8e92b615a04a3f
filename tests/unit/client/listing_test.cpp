/*
 * Checks how one page of a bucket listing is parsed and how the listing stream walks from page to
 * page, without any network. page_xml builds the XML answers, and FakeService hands them out in
 * order through the fetcher callback while it keeps the parameters and page size of each request.
 * The tests compare those records with what the stream returned, so they cover both the results
 * and the markers that led to them. The callback points back at its FakeService, which therefore
 * has to outlive the stream.
 */
#include "client/listing.hpp"

#include <gtest/gtest.h>

#include "common/errors.hpp"
#include "common/strformat.hpp"

namespace tev {
namespace {

// A listing document with the given keys and prefixes.
std::string page_xml(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                     const std::string& truncated, const std::string& next_marker = "") {
    std::string x =
        R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)";
    // An empty string leaves the element out altogether, which is how a page without the flag is
    // made.
    if (!truncated.empty()) x += "<IsTruncated>" + truncated + "</IsTruncated>";
    // An empty marker also leaves the element out, so this helper cannot produce an empty
    // NextMarker element; the test that needs one inserts it by hand.
    if (!next_marker.empty()) x += "<NextMarker>" + next_marker + "</NextMarker>";
    for (const auto& k : keys) {
        // Names are pasted in without escaping, so they must not hold XML special characters. The
        // ETag is written with quote entities, and the parsed value must have plain quotes.
        x += "<Contents><Key>" + k +
             "</Key><LastModified>2024-01-31T23:59:59.000Z</LastModified><ETag>&quot;abc&quot;</"
             "ETag><Size>7</Size>"
             "<StorageClass>STANDARD</StorageClass><Owner><ID>o</ID></Owner></Contents>";
    }
    for (const auto& p : prefixes) x += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
    return x + "</ListBucketResult>";
}

// Serves scripted pages and records what each request asked for.
struct FakeService {
    std::vector<std::string> pages;
    std::vector<QueryParams> requests;
    std::vector<int64_t> max_keys;

    BucketListingStream::PageFetcher fetcher() {
        // The lambda captures this, so the service must neither move nor die while a stream still
        // holds the fetcher.
        return [this](QueryParams& params, int64_t mk) {
            // A copy is stored at the time of the call, so a marker set later in the same
            // parameters does not alter earlier records.
            requests.push_back(params);
            max_keys.push_back(mk);
            Response r;
            r.status = 200;
            // The request is already recorded, so the first call reads page 0. at() throws
            // std::out_of_range when a stream asks for more pages than were scripted, which makes
            // an unwanted request visible.
            r.data = pages.at(requests.size() - 1);
            return r;
        };
    }
};

// The range excludes its end, and five padded digits keep text order equal to number order:
// keys(0, 1000) ends with k00999.
std::vector<std::string> keys(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(sformat("k%05d", i));
    return out;
}

TEST(ParseListingPage, ReadsEntriesFlagAndMarker) {
    auto p = parse_listing_page(page_xml({"a", "b"}, {"d/"}, "true", "b"));
    ASSERT_EQ(p.objects.size(), 2u);
    EXPECT_EQ(p.objects[0].at("Key"), "a");
    EXPECT_EQ(p.objects[0].at("ETag"), "\"abc\"");
    EXPECT_EQ(p.objects[0].at("Size"), "7");
    EXPECT_EQ(p.objects[0].at("StorageClass"), "STANDARD");
    ASSERT_EQ(p.common_prefixes.size(), 1u);
    EXPECT_EQ(p.common_prefixes[0].at("Prefix"), "d/");
    EXPECT_TRUE(p.is_truncated);
    EXPECT_EQ(p.next_marker, "b");
    for (const char* flag : {"", "false", "False"}) {
        EXPECT_FALSE(parse_listing_page(page_xml({"a"}, {}, flag)).is_truncated) << flag;
    }
}

TEST(BucketListingStream, FollowsMarkersOverThreePages) {
    // Both rounds expect the same markers. Without a NextMarker the stream has to take the last
    // key of the page, here k00999 and then k01999.
    for (bool with_next_marker : {true, false}) {
        FakeService svc;
        svc.pages = {page_xml(keys(0, 1000), {}, "true", with_next_marker ? "k00999" : ""),
                     page_xml(keys(1000, 2000), {}, "true", with_next_marker ? "k01999" : ""),
                     page_xml(keys(2000, 2500), {}, "false")};
        BucketListingStream stream(svc.fetcher(), {}, -1);
        size_t total = 0, pages = 0;
        while (auto page = stream.next()) {
            total += page->objects.size();
            ++pages;
        }
        EXPECT_EQ(pages, 3u);
        EXPECT_EQ(total, 2500u);
        ASSERT_EQ(svc.requests.size(), 3u);
        EXPECT_FALSE(svc.requests[0].count("marker"));
        EXPECT_EQ(svc.requests[1].at("marker"), "k00999");
        EXPECT_EQ(svc.requests[2].at("marker"), "k01999");
        // A limit of -1 means no limit, and it reaches the fetcher unchanged on each request.
        EXPECT_EQ(svc.max_keys, (std::vector<int64_t>{-1, -1, -1}));
    }
}

TEST(BucketListingStream, PrefixOnlyPageContinuesAfterItsLastPrefix) {
    FakeService svc;
    svc.pages = {page_xml({}, {"a/", "b/"}, "true"), page_xml({"c"}, {}, "false")};
    BucketListingStream stream(svc.fetcher(), {}, -1);
    while (stream.next()) {
    }
    ASSERT_EQ(svc.requests.size(), 2u);
    EXPECT_EQ(svc.requests[1].at("marker"), "b/");
}

TEST(BucketListingStream, LimitStopsAndShrinksThePage) {
    {
        FakeService svc;
        // Three keys and two prefixes make five entries, so common prefixes count towards the
        // limit as keys do.
        svc.pages = {page_xml({"a", "b", "c"}, {"d/", "e/"}, "true")};
        BucketListingStream stream(svc.fetcher(), {}, 5);
        auto page = stream.next();
        ASSERT_TRUE(page);
        // The stream ends here, but the page still says that more follows, so a caller can tell a
        // listing cut by its limit from a complete one.
        EXPECT_TRUE(page->truncated);
        EXPECT_FALSE(stream.next());
        EXPECT_EQ(svc.requests.size(), 1u);
        EXPECT_EQ(svc.max_keys[0], 5);
    }
    {
        FakeService svc;
        svc.pages = {page_xml({"a", "b", "c"}, {"d/", "e/"}, "true"), page_xml({"f", "g"}, {}, "true")};
        BucketListingStream stream(svc.fetcher(), {}, 7);
        stream.next();
        auto last = stream.next();
        ASSERT_TRUE(last);
        EXPECT_TRUE(last->truncated);
        // The first page uses up five of the seven entries, so the second request asks for only 7
        // - 5 = 2.
        EXPECT_EQ(svc.max_keys, (std::vector<int64_t>{7, 2}));
        EXPECT_FALSE(stream.next());
    }
}

TEST(BucketListingStream, EmptyTruncatedPageWithAMarkerIsFollowed) {
    FakeService svc;
    svc.pages = {page_xml({}, {}, "true", "m"), page_xml({"n"}, {}, "false")};
    BucketListingStream stream(svc.fetcher(), {}, -1);
    auto first = stream.next();
    ASSERT_TRUE(first && first->truncated);
    auto second = stream.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->objects.size(), 1u);
    EXPECT_EQ(svc.requests.at(1).at("marker"), "m");
    EXPECT_FALSE(stream.next());
}

TEST(BucketListingStream, EmptyNextMarkerFallsBackToTheLastKey) {
    FakeService svc;
    std::string first = page_xml({"a", "b"}, {}, "true");
    first.insert(first.find("<Contents>"), "<NextMarker></NextMarker>");
    svc.pages = {first, page_xml({"c"}, {}, "false")};
    BucketListingStream stream(svc.fetcher(), {}, -1);
    while (stream.next()) {
    }
    ASSERT_EQ(svc.requests.size(), 2u);
    EXPECT_EQ(svc.requests[1].at("marker"), "b");
}

// A listing that would loop, or that says more follows but names no way on, fails instead of ending early
// or never.
TEST(BucketListingStream, ListingsThatCannotEndWellFail) {
    struct Case {
        const char* name;
        std::vector<std::string> pages;
        size_t requests;  // sent before the fault is noticed
    };
    std::vector<std::string> endless;
    // Each marker is new and greater than the last, so no comparison of markers can end this walk.
    // The 200 pages exceed the 101 requests expected below, so the stream must stop by itself
    // before the script runs out.
    for (int i = 0; i < 200; ++i) endless.push_back(page_xml({}, {}, "true", sformat("m%05d", i)));
    const Case cases[] = {
        {"empty page, no marker", {page_xml({}, {}, "true")}, 1},
        {"empty page, empty marker", {page_xml({"a"}, {}, "true"), page_xml({}, {}, "true", "")}, 2},
        {"empty pages whose markers advance for ever", endless, 101},
        {"same page again", {page_xml({"a"}, {}, "true", "a"), page_xml({"a"}, {}, "true", "a")}, 2},
        {"two markers in turn",
         {page_xml({"a"}, {}, "true", "a"), page_xml({"b"}, {}, "true", "b"),
          page_xml({"a"}, {}, "true", "a")},
         3},
        {"back to the first after three",
         {page_xml({"a"}, {}, "true", "a"), page_xml({"b"}, {}, "true", "b"),
          page_xml({"c"}, {}, "true", "c"), page_xml({"a"}, {}, "true", "a")},
         4},
    };
    // Checking only that a marker differs from the one before would miss the last two cases: their
    // markers run a, b, a and a, b, c, a, so the repeat shows on the third and fourth page.
    for (const auto& c : cases) {
        FakeService svc;
        svc.pages = c.pages;
        BucketListingStream stream(svc.fetcher(), {}, -1);
        EXPECT_THROW(
            {
                while (stream.next()) {
                }
            },
            S3ResponseError)
            << c.name;
        EXPECT_EQ(svc.requests.size(), c.requests) << c.name;
    }
}

// A service that ignores the prefix hands back names nobody asked for: the page is refused, not passed on.
TEST(BucketListingStream, NamesOutsideThePrefixFailThePage) {
    struct Case {
        const char* name;
        std::string page;
    };
    // One wrong name is enough to refuse a page, even beside the valid dir/a. The name dirt shares
    // three letters with the prefix but lacks its slash, so it lies outside.
    const Case cases[] = {
        {"key before the prefix", page_xml({"aaa", "dir/a"}, {}, "false")},
        {"key after the prefix", page_xml({"dir/a", "dirt"}, {}, "false")},
        {"common prefix outside", page_xml({}, {"other/"}, "false")},
        {"entry with no key",
         "<ListBucketResult><IsTruncated>false</IsTruncated><Contents><Size>1</Size>"
         "</Contents></ListBucketResult>"},
    };
    for (const auto& c : cases) {
        FakeService svc;
        svc.pages = {c.page};
        BucketListingStream stream(svc.fetcher(), {}, -1, "dir/");
        EXPECT_THROW(stream.next(), S3ResponseError) << c.name;
    }
    FakeService inside;
    inside.pages = {page_xml({"dir/a", "dir/b"}, {"dir/c/"}, "false")};
    BucketListingStream stream(inside.fetcher(), {}, -1, "dir/");
    auto page = stream.next();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->objects.size(), 2u);
}

TEST(BucketListingStream, KeepsTheCallersParameters) {
    FakeService svc;
    svc.pages = {page_xml({"a"}, {}, "true"), page_xml({"b"}, {}, "false")};
    // The names a and b do not start with p, yet the pages pass: the prefix to check names against
    // is a separate constructor argument, left out here.
    QueryParams params{{"prefix", "p"}};
    BucketListingStream stream(svc.fetcher(), params, -1);
    while (stream.next()) {
    }
    // The stream adds its marker to parameters of its own, so the caller's map still holds just
    // the prefix after two requests.
    EXPECT_EQ(params.size(), 1u);
    EXPECT_EQ(svc.requests[1].at("prefix"), "p");
}

}  // namespace
}  // namespace tev
