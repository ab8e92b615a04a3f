// The comparison of a sync run over two synthetic lists of 1 000 000 names each: half equal, a quarter
// changed (same size, other MD5), a quarter new, with repeated contents among the new names and 250 000
// destination-only names. Reports the comparison's time and the process's peak RSS (lists included).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "sync/compare.hpp"

#include "bench_data.hpp"

namespace {

using benchdata::md5_of;

std::string name_of(uint64_t i, char side) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "d%04u/f%08u.%c", static_cast<unsigned>(i / 1000),
                  static_cast<unsigned>(i), side);
    return buf;
}

void build(int64_t n, tev::CompareList& src, tev::CompareList& dst) {
    src.reserve(static_cast<size_t>(n), static_cast<size_t>(n) * 22);
    dst.reserve(static_cast<size_t>(n), static_cast<size_t>(n) * 22);
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t u = static_cast<uint64_t>(i);
        const int64_t size = 1000 + i % 5000;
        switch (i % 4) {
            case 0:
            case 1:  // equal
                src.add(name_of(u, 'a'), size, md5_of(u));
                dst.add(name_of(u, 'a'), size, md5_of(u));
                break;
            case 2:  // changed content, same size: the MD5 decides
                src.add(name_of(u, 'a'), size, md5_of(u + (1ull << 40)));
                dst.add(name_of(u, 'a'), size, md5_of(u));
                break;
            default:  // new; every tenth repeats the content of an earlier equal name
                src.add(name_of(u, 'a'), size, md5_of(i % 40 == 3 ? u - 3 : u + (2ull << 40)));
                dst.add(name_of(u, 'b'), size, md5_of(u + (3ull << 40)));  // destination only
                break;
        }
    }
}

double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_CompareFilelists(benchmark::State& state) {
    size_t transfers = 0, updates = 0, copies = 0, deletes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        tev::CompareList src, dst;
        build(state.range(0), src, dst);
        state.ResumeTiming();
        const tev::CompareResult r = tev::compare_filelists(src, dst, false, true, {});
        transfers = r.transfers.size();
        updates = r.updates.size();
        copies = r.copies.size();
        deletes = r.deletes.size();
        benchmark::DoNotOptimize(r);
    }
    state.counters["transfers"] = static_cast<double>(transfers);
    state.counters["updates"] = static_cast<double>(updates);
    state.counters["copies"] = static_cast<double>(copies);
    state.counters["deletes"] = static_cast<double>(deletes);
    state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_CompareFilelists)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
