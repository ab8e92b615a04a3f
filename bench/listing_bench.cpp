// Parsing one full ListBucketResult page (1000 entries, the service's page maximum).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "client/listing.hpp"
#include "common/xml.hpp"

namespace {

// Builds the page as header, one Contents element per entry, then a NextMarker naming the last
// key. MaxKeys and IsTruncated are fixed text and don't follow the entries argument, which must be
// at least 1 for the marker to name a real key.
std::string make_page(int entries) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
        "<Name>bench-bucket</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
        "<IsTruncated>true</IsTruncated>";
    // Must hold the longest single entry: snprintf cuts longer text without an error, which would
    // leave broken XML.
    char buf[640];
    for (int i = 0; i < entries; ++i) {
        // Entry 125 becomes data/set-025/object-00000125.bin, modified at 10:02:05, with size 1024
        // + 125 * 17 = 3149. The ETag number wraps at 32 bits and is padded with zeros to the 32
        // digits of an MD5; its quotes are written as entities, so the parser has to decode them.
        std::snprintf(buf, sizeof buf,
                      "<Contents><Key>data/set-%03d/object-%08d.bin</Key>"
                      "<LastModified>2024-05-17T10:%02d:%02d.000Z</LastModified>"
                      "<ETag>&quot;%032x&quot;</ETag><Size>%d</Size>"
                      "<Owner><ID>tevbench</ID><DisplayName>Tev Bench</DisplayName></Owner>"
                      "<StorageClass>STANDARD</StorageClass></Contents>",
                      i % 100, i, (i / 60) % 60, i % 60, static_cast<unsigned>(i) * 2654435761u,
                      1024 + i * 17);
        xml += buf;
    }
    // The buffer is free again, as the last entry has been appended. For 1000 entries the marker
    // is data/set-099/object-00000999.bin.
    std::snprintf(buf, sizeof buf,
                  "<NextMarker>data/set-%03d/object-%08d.bin</NextMarker></ListBucketResult>",
                  (entries - 1) % 100, entries - 1);
    xml += buf;
    return xml;
}

void BM_ParseListingPage(benchmark::State& state) {
    const std::string xml = make_page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // The page is const and reused by each iteration, so the parser cannot take over its
        // buffer here.
        auto page = tev::parse_listing_page(xml);
        benchmark::DoNotOptimize(page.objects.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}

// The listing stream's way: the page's own buffer is parsed in place (the copy per run is not timed).
void BM_ParseListingPageInPlace(benchmark::State& state) {
    const std::string xml = make_page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        // A new copy per round is required, because the move below gives the buffer away and its
        // contents can't be relied on afterwards.
        std::string page_bytes = xml;
        state.ResumeTiming();
        auto page = tev::parse_listing_page(std::move(page_bytes));
        benchmark::DoNotOptimize(page.objects.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}

// Runs the general extraction by element name over the same page, so its time can be set against
// the two dedicated page parsers above.
void BM_GetListFromXml(benchmark::State& state) {
    const std::string xml = make_page(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto list = tev::getListFromXml(xml, "Contents");
        benchmark::DoNotOptimize(list.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(xml.size()));
}

}  // namespace

BENCHMARK(BM_ParseListingPage)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseListingPageInPlace)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetListFromXml)->Arg(1000)->Unit(benchmark::kMicrosecond);
