// Memory and fill time of the file lists of a sync run: a local list of 1 000 000 files filled the way the
// local listing fills it (walk, then status and MD5 per name), and a remote list of 1 000 000 objects
// filled the way a bucket listing fills it. Reports heap bytes and resident bytes per record.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "common/file_dict.hpp"
#include "sync/remote_list.hpp"

#include "bench_data.hpp"

namespace {

using benchdata::md5_of;

// About 30 characters, 1000 names per directory.
std::string rel_of(uint64_t i) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "d%04u/sub/file_%08u.dat", static_cast<unsigned>(i / 1000),
                  static_cast<unsigned>(i));
    return buf;
}

// Every tenth record repeats an earlier content.
uint64_t content_of(uint64_t i) {
    return i % 10 == 9 ? i - 9 : i;
}

size_t heap_in_use() {
    return mallinfo2().uordblks + mallinfo2().hblkhd;
}

size_t rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

struct Usage {
    size_t heap = heap_in_use();
    size_t rss = rss_bytes();
};

void report(benchmark::State& state, const Usage& before, const Usage& after, int64_t n) {
    const double count = static_cast<double>(n);
    state.counters["heap_B_per_record"] = static_cast<double>(after.heap - before.heap) / count;
    state.counters["rss_B_per_record"] = static_cast<double>(after.rss - before.rss) / count;
}

void BM_LocalList(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const Usage before;
        state.ResumeTiming();
        tev::FileDict list(false);
        list.set_md5_reader(true, [](const std::string& full_name) {
            return md5_of(content_of(std::stoull(full_name.substr(full_name.size() - 12, 8))));
        });
        // The walk: one record with its path per name.
        for (int64_t i = 0; i < n; ++i) {
            const std::string rel = rel_of(static_cast<uint64_t>(i));
            tev::FileRecord rec;
            rec.full_name = "/srv/data/tree/" + rel;
            list.set(rel, std::move(rec));
        }
        // Status and content of each name, as fetch_local_list_info does without a cached MD5.
        for (const auto& rel : list.keys()) {
            tev::FileRecord& rec = list.at(rel);
            const int64_t i = std::stoll(rel.substr(rel.size() - 12, 8));
            rec.size = 1000 + i % 5000;
            rec.mtime = 1700000000 + i;
            rec.dev = 2049;
            rec.inode = static_cast<uint64_t>(100000 + i);
            rec.uid = 1000;
            rec.gid = 1000;
            rec.set_sr(tev::AttrStat{1000, 1000, *rec.mtime, *rec.mtime, *rec.mtime, 0100644});
            // Each file has one name, so the listing keeps no hard-link entry for it.
            list.get_md5(rel);
        }
        state.PauseTiming();
        report(state, before, Usage{}, n);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LocalList)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RemoteList(benchmark::State& state) {
    const int64_t n = state.range(0);
    const std::string base = "backup/";
    const std::string base_uri = "tevra://bench-bucket/" + base;
    const auto key_base = std::make_shared<const tev::KeyBase>(tev::KeyBase{base_uri, base});
    for (auto _ : state) {
        state.PauseTiming();
        ::malloc_trim(0);
        const Usage before;
        state.ResumeTiming();
        tev::RemoteList list;
        // One listing entry after the other, as get_filelist_remote stores them.
        for (int64_t i = 0; i < n; ++i) {
            const std::string name = rel_of(static_cast<uint64_t>(i));
            tev::RemoteRecord rec;
            rec.size = 1000 + i % 5000;
            rec.timestamp = 1700000000 + i;
            rec.set_md5(md5_of(content_of(static_cast<uint64_t>(i))));
            rec.key_base = key_base;
            rec.key_tail = name;
            list.record_md5(name, rec.md5());
            list.entries[name] = std::move(rec);
        }
        state.PauseTiming();
        report(state, before, Usage{}, n);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_RemoteList)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
