#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/response.hpp"
#include "signing/query_string.hpp"

namespace tev {

// One listed element: child element name to text ("Key", "Size", "ETag", "Prefix", "Name" ...), the first
// of each name. A handful of fields in document order: a flat list costs one allocation where a tree map
// costs one per field, and listings make millions of these.
class ListEntry {
  public:
    using value_type = std::pair<std::string, std::string>;
    using iterator = std::vector<value_type>::iterator;
    using const_iterator = std::vector<value_type>::const_iterator;

    ListEntry() = default;
    ListEntry(std::initializer_list<value_type> fields) {
        for (const auto& f : fields) try_emplace(f.first, f.second);
    }

    const_iterator find(std::string_view name) const {
        for (auto it = fields_.begin(); it != fields_.end(); ++it)
            if (it->first == name) return it;
        return fields_.end();
    }
    iterator find(std::string_view name) {
        for (auto it = fields_.begin(); it != fields_.end(); ++it)
            if (it->first == name) return it;
        return fields_.end();
    }
    size_t count(std::string_view name) const { return find(name) == end() ? 0 : 1; }
    const std::string& at(std::string_view name) const {
        auto it = find(name);
        if (it == end()) throw std::out_of_range("no listing field " + std::string(name));
        return it->second;
    }
    std::string& operator[](std::string_view name) {
        return try_emplace(name, std::string_view()).first->second;
    }
    // Adds the field unless one of that name is there already.
    std::pair<iterator, bool> try_emplace(std::string_view name, std::string_view value) {
        auto it = find(name);
        if (it != fields_.end()) return {it, false};
        if (fields_.empty()) fields_.reserve(8);
        fields_.emplace_back(std::string(name), std::string(value));
        return {fields_.end() - 1, true};
    }

    const_iterator begin() const { return fields_.begin(); }
    const_iterator end() const { return fields_.end(); }
    iterator begin() { return fields_.begin(); }
    iterator end() { return fields_.end(); }
    size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    // Equal fields whatever their order.
    bool operator==(const ListEntry& other) const {
        if (size() != other.size()) return false;
        for (const auto& [name, value] : fields_) {
            auto it = other.find(name);
            if (it == other.end() || it->second != value) return false;
        }
        return true;
    }

  private:
    std::vector<value_type> fields_;
};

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

    // `prefix`: the prefix the fetcher asks for; every key and common prefix listed must begin with it.
    BucketListingStream(PageFetcher fetch, QueryParams params, int64_t limit, std::string prefix = "");

    // The next page, or none once the listing has ended.
    std::optional<ListingPage> next();

  private:
    // A run of empty truncated pages longer than this is a service that will never end the listing.
    static constexpr int kMaxEmptyPages = 100;
    std::string next_marker(const std::optional<std::string>& given, const ListingPage& page);
    void check_names(const ListingPage& page) const;

    PageFetcher fetch_;
    QueryParams params_;
    int64_t limit_;
    std::string prefix_;
    int64_t max_keys_;
    int64_t seen_ = 0;  // objects plus prefixes so far
    // Every marker sent so far: one short string per page of up to a thousand entries.
    std::unordered_set<std::string> markers_seen_;
    int empty_pages_ = 0;
    bool finished_ = false;
};

}  // namespace tev
