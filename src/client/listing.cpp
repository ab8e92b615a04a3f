#include "client/listing.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/xml.hpp"

namespace tev {

namespace {

// Simple children only (Owner and similar nested elements are left out).
ListEntry entry_of(const pugi::xml_node& node) {
    ListEntry e;
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || child.first_element_by_path("*")) continue;
        if (!e.count(child.name())) e[child.name()] = child.text().get();
    }
    return e;
}

void collect(const pugi::xml_node& root, const char* name, std::vector<ListEntry>& out) {
    if (std::string_view(root.name()) == name) out.push_back(entry_of(root));
    for (const pugi::xpath_node& n : root.select_nodes((std::string(".//") + name).c_str())) {
        out.push_back(entry_of(n.node()));
    }
}

}  // namespace

std::vector<ListEntry> list_entries_from_xml(std::string_view xml, const std::string& node) {
    std::vector<ListEntry> out;
    auto doc = getTreeFromXml(xml);
    collect(doc.document_element(), node.c_str(), out);
    return out;
}

ParsedListingPage parse_listing_page(std::string_view xml) {
    ParsedListingPage page;
    auto doc = getTreeFromXml(xml);
    pugi::xml_node root = doc.document_element();
    collect(root, "Contents", page.objects);
    collect(root, "CommonPrefixes", page.common_prefixes);
    pugi::xml_node truncated = root.select_node(".//IsTruncated").node();
    page.is_truncated = truncated && to_lower(truncated.text().get()) != "false";
    // An empty NextMarker names no place to continue from, so it counts as missing.
    if (pugi::xml_node marker = root.child("NextMarker"); marker && *marker.text().get())
        page.next_marker = marker.text().get();
    return page;
}

BucketListingStream::BucketListingStream(PageFetcher fetch, QueryParams params, int64_t limit)
    : fetch_(std::move(fetch)), params_(std::move(params)), limit_(limit), max_keys_(limit) {}

std::optional<ListingPage> BucketListingStream::next() {
    if (finished_) return std::nullopt;
    Response response = fetch_(params_, max_keys_);
    ParsedListingPage parsed = parse_listing_page(response.data);

    ListingPage page;
    page.objects = std::move(parsed.objects);
    page.common_prefixes = std::move(parsed.common_prefixes);
    seen_ += static_cast<int64_t>(page.objects.size() + page.common_prefixes.size());
    if (limit_ > seen_) max_keys_ = limit_ - seen_;

    page.truncated = parsed.is_truncated;
    if (!page.truncated) {
        finished_ = true;
    } else if (limit_ == -1 || seen_ < limit_) {
        std::optional<std::string> marker = parsed.next_marker;
        if (!marker) {
            if (!page.objects.empty()) {
                marker = page.objects.back()["Key"];
            } else if (!page.common_prefixes.empty()) {
                marker = page.common_prefixes.back()["Prefix"];
            }
        }
        if (!marker || (page.objects.empty() && page.common_prefixes.empty())) {
            // A truncated page with nothing in it gives no place to continue from.
            page.truncated = false;
            finished_ = true;
        } else {
            // A service that sends a marker again (the same page, or pages in a circle) would list for ever.
            if (!markers_seen_.insert(*marker).second)
                throw S3ResponseError("Bucket listing does not advance past '" + log_safe(*marker) + "'");
            log::debug("Listing continues after '" + *marker + "'");
            params_["marker"] = *marker;
        }
    } else {
        finished_ = true;  // the limit was reached; truncated stays set
    }
    return page;
}

}  // namespace tev
