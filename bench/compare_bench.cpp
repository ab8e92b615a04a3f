// The comparison of a sync run over two synthetic lists of 100 000 and 1 000 000 names each: half equal,
// a quarter changed (same size, other MD5), a quarter new, with repeated contents among the new names and
// as many destination-only names. Reports the comparison's time and the process's peak RSS (lists
// included).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sync/compare.hpp"

#include "bench_data.hpp"

namespace {

void build(int64_t n, tev::CompareList& src, tev::CompareList& dst) {
    src.reserve(static_cast<size_t>(n), static_cast<size_t>(n) * 22);
    dst.reserve(static_cast<size_t>(n), static_cast<size_t>(n) * 22);
    benchdata::SyncEntry s, d;
    for (int64_t i = 0; i < n; ++i) {
        benchdata::sync_pair(static_cast<uint64_t>(i), s, d);
        src.add(s.name, s.size, s.md5);
        dst.add(d.name, d.size, d.md5);
    }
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
    state.counters["peak_rss_MiB"] = benchdata::peak_rss_mib();
}
BENCHMARK(BM_CompareFilelists)->Arg(100000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
