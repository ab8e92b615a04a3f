#include "client/listing.hpp"

#include <algorithm>
#include <cstring>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/xml.hpp"

namespace tev {

namespace {

// Element children with their text, the first of each name; an element with children of its own
// (Owner) gives the empty text.
void add_entry(const pugi::xml_node& node, std::vector<ListEntry>& out) {
    ListEntry& e = out.emplace_back();
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) e.try_emplace(child.name(), child.text().get());
    }
}

// The element after `node` in document order within `root`'s subtree; null at the end.
pugi::xml_node next_in_tree(pugi::xml_node node, const pugi::xml_node& root) {
    if (pugi::xml_node child = node.first_child()) return child;
    for (; node != root; node = node.parent()) {
        if (pugi::xml_node sibling = node.next_sibling()) return sibling;
    }
    return {};
}

// One walk over the document gives the elements named `name` anywhere in it, in document order.
void collect(const pugi::xml_node& root, std::string_view name, std::vector<ListEntry>& out) {
    for (pugi::xml_node n = root; n; n = next_in_tree(n, root)) {
        if (n.type() == pugi::node_element && name == n.name()) add_entry(n, out);
    }
}

}  // namespace

std::vector<ListEntry> list_entries_from_xml(std::string_view xml, const std::string& node) {
    std::vector<ListEntry> out;
    auto doc = getTreeFromXml(xml);
    collect(doc.document_element(), node, out);
    return out;
}

ParsedListingPage parse_listing_page(std::string_view xml) {
    return parse_listing_page(std::string(xml));
}

ParsedListingPage parse_listing_page(std::string&& xml) {
    ParsedListingPage page;
    std::string buffer = std::move(xml);
    pugi::xml_node truncated;
    int top_level = 0;
    // Entries of both kinds and the first IsTruncated below the root, read while the tree is checked.
    auto visit = [&](const pugi::xml_node& n, int depth) {
        if (depth == 0) ++top_level;
        if (top_level != 1) return;  // only the root element's subtree counts
        const char* name = n.name();
        if (std::strcmp(name, "Contents") == 0) {
            add_entry(n, page.objects);
        } else if (std::strcmp(name, "CommonPrefixes") == 0) {
            add_entry(n, page.common_prefixes);
        } else if (!truncated && depth > 0 && std::strcmp(name, "IsTruncated") == 0) {
            truncated = n;
        }
    };
    auto doc = getTreeFromXmlInPlace(buffer, visit);
    pugi::xml_node root = doc.document_element();
    page.is_truncated = truncated && to_lower(truncated.text().get()) != "false";
    // An empty NextMarker names no place to continue from, so it counts as missing.
    if (pugi::xml_node marker = root.child("NextMarker"); marker && *marker.text().get())
        page.next_marker = marker.text().get();
    return page;
}

// Where a truncated page says the listing goes on. A page that says more follows but names no place to
// continue from ends nothing: taking it as the last page would make a partial listing look whole, and a
// sync would delete what the later pages hold.
std::string BucketListingStream::next_marker(const std::optional<std::string>& given,
                                             const ListingPage& page) {
    auto last = [](const std::vector<ListEntry>& entries,
                   std::string_view name) -> std::optional<std::string> {
        if (entries.empty()) return std::nullopt;
        auto it = entries.back().find(name);
        return it == entries.back().end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::optional<std::string> marker = given;
    if (!marker) marker = last(page.objects, "Key");
    if (!marker) marker = last(page.common_prefixes, "Prefix");
    if (!marker || marker->empty())
        throw S3ResponseError("Bucket listing is truncated but names no place to continue from");
    // A service that sends a marker again (the same page, or pages in a circle) would list for ever.
    if (!markers_seen_.insert(*marker).second)
        throw S3ResponseError("Bucket listing does not advance past '" + log_safe(*marker) + "'");
    // Markers that advance for ever over empty pages would too.
    empty_pages_ = page.objects.empty() && page.common_prefixes.empty() ? empty_pages_ + 1 : 0;
    if (empty_pages_ > kMaxEmptyPages)
        throw S3ResponseError(
            sformat("Bucket listing gave %d truncated pages in a row with no entries", empty_pages_));
    log::debug("Listing continues after '" + log_safe(*marker) + "'");
    return *marker;
}

// A service that ignores the prefix (or a gateway in front of it that drops it) would hand every caller
// names it never asked for, and a recursive deletion would delete them: such a listing is refused whole.
void BucketListingStream::check_names(const ListingPage& page) const {
    auto check = [this](const std::vector<ListEntry>& entries, std::string_view field) {
        for (const ListEntry& e : entries) {
            auto it = e.find(field);
            if (it == e.end())
                throw S3ResponseError(
                    sformat("Bucket listing has an entry with no %s", std::string(field).c_str()));
            if (!it->second.starts_with(prefix_))
                throw S3ResponseError("Bucket listing returned a key outside the prefix listed: '" +
                                      log_safe(it->second) + "'");
        }
    };
    check(page.objects, "Key");
    check(page.common_prefixes, "Prefix");
}

BucketListingStream::BucketListingStream(PageFetcher fetch, QueryParams params, int64_t limit,
                                         std::string prefix)
    : fetch_(std::move(fetch)),
      params_(std::move(params)),
      limit_(limit),
      prefix_(std::move(prefix)),
      max_keys_(limit) {}

std::optional<ListingPage> BucketListingStream::next() {
    if (finished_) return std::nullopt;
    Response response = fetch_(params_, max_keys_);
    ParsedListingPage parsed = parse_listing_page(std::move(response.data));

    ListingPage page;
    page.objects = std::move(parsed.objects);
    page.common_prefixes = std::move(parsed.common_prefixes);
    check_names(page);
    seen_ += static_cast<int64_t>(page.objects.size() + page.common_prefixes.size());
    if (limit_ > seen_) max_keys_ = limit_ - seen_;

    page.truncated = parsed.is_truncated;
    if (!page.truncated) {
        finished_ = true;
    } else if (limit_ == -1 || seen_ < limit_) {
        params_["marker"] = next_marker(parsed.next_marker, page);
    } else {
        finished_ = true;  // the limit was reached; truncated stays set
    }
    return page;
}

}  // namespace tev
