#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/response.hpp"
#include "signing/query_string.hpp"

namespace tev {

// One listed element: child element name to text ("Key", "Size", "ETag", "Prefix", "Name" ...).
using ListEntry = std::map<std::string, std::string>;

// One page of a bucket listing.
struct ListingPage {
    bool truncated = false;
    std::vector<ListEntry> common_prefixes;
    std::vector<ListEntry> objects;
};

// All pages gathered; truncated only when a limit stopped the listing early.
struct BucketListing {
    std::vector<ListEntry> list;
    std::vector<ListEntry> common_prefixes;
    bool truncated = false;
};

// The account's buckets ("Name", "CreationDate") with the answer they came in.
struct BucketsList {
    Response response;
    std::vector<ListEntry> list;
};

// A listing document read once: its objects and prefixes, IsTruncated and the root's NextMarker.
struct ParsedListingPage {
    std::vector<ListEntry> objects;
    std::vector<ListEntry> common_prefixes;
    bool is_truncated = false;
    std::optional<std::string> next_marker;
};
ParsedListingPage parse_listing_page(std::string_view xml);
// The same, parsing the page's own bytes in place (no copy); the page is used up.
ParsedListingPage parse_listing_page(std::string&& xml);
// Every element named `node` anywhere in the document as a ListEntry of its element children (an
// element with children of its own gives the empty text).
std::vector<ListEntry> list_entries_from_xml(std::string_view xml, const std::string& node);

// Pages of a listing, fetched one at a time as the caller asks for them; only one page is held.
class BucketListingStream {
  public:
    // Fetches one page given the query parameters (filled in by the fetcher) and the page maximum.
    using PageFetcher = std::function<Response(QueryParams& params, int64_t max_keys)>;

    BucketListingStream(PageFetcher fetch, QueryParams params, int64_t limit);

    // The next page, or none once the listing has ended.
    std::optional<ListingPage> next();

  private:
    PageFetcher fetch_;
    QueryParams params_;
    int64_t limit_;
    int64_t max_keys_;
    int64_t seen_ = 0;  // objects plus prefixes so far
    // Every marker sent so far: one short string per page of up to a thousand entries.
    std::unordered_set<std::string> markers_seen_;
    bool finished_ = false;
};

}  // namespace tev
