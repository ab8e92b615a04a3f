/*
 * Parses the input as a listing page and then through the entry extractor; XmlParseError is the
 * accepted refusal, and one from the first parse skips the second.
 */
#include "client/listing.hpp"
#include "common/xml.hpp"
#include "fuzz_common.hpp"

using namespace tev;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string xml = fuzz::as_string(data, size);
    try {
        ParsedListingPage page = parse_listing_page(xml);
        for (const auto& e : page.objects) (void)e.count("Key");
        (void)list_entries_from_xml(xml, "Bucket");
    } catch (const XmlParseError&) {
    }
    return 0;
}
