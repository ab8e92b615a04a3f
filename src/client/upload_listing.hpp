#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "client/listing.hpp"
#include "common/response.hpp"
#include "signing/query_string.hpp"

namespace tev {

// One page of the unfinished uploads of a bucket (Upload elements) or of the parts of one upload (Part
// elements).
struct MultipartPage {
    bool truncated = false;
    std::vector<ListEntry> items;
};

// Pages of an uploads or parts listing, fetched one at a time; only one page is held.
class MultipartListingStream {
  public:
    enum class Kind { Uploads, Parts };
    // Fetches one page given the query parameters (continuation keys set here) and the page maximum
    // (-1: none).
    using PageFetcher = std::function<Response(QueryParams& params, int64_t max_items)>;

    MultipartListingStream(Kind kind, PageFetcher fetch, QueryParams params, int64_t limit);

    // The next page, or none once the listing has ended. S3ResponseError when the service answers a
    // continuation with a place it already gave (a service that ignores the continuation keys would
    // otherwise be asked for ever).
    std::optional<MultipartPage> next();

  private:
    // An upload has at most this many parts.
    static constexpr int kMaxParts = 10000;
    // Markers that advance for ever must still end: ten million uploads at a thousand a page.
    static constexpr int kMaxPages = 10000;
    void continue_after(const std::string& xml, const std::vector<ListEntry>& items);

    Kind kind_;
    PageFetcher fetch_;
    QueryParams params_;
    int64_t limit_;
    int64_t max_items_;
    int64_t seen_ = 0;
    std::unordered_set<std::string> markers_seen_;
    int pages_ = 0;
    int64_t last_part_ = 0;
    bool finished_ = false;
};

}  // namespace tev
