// The streamed comparison of a sync run alone, over two synthetic sorted streams of N names each (the
// sides of compare_bench, generated on the fly): half equal, a quarter changed, a quarter new with
// repeated contents against as many destination-only names. Reports the time of the comparison with
// the reading of every decision, and the process's peak RSS. Run one size per process, so that each peak
// is its own:
//   build-bench/stream_compare_bench --benchmark_filter='BM_StreamCompare/10000000'
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "sync/stream_compare.hpp"

#include "bench_data.hpp"

namespace {

class SyntheticStream : public tev::SyncStream {
  public:
    SyntheticStream(uint64_t n, bool source) : n_(n), source_(source) {}
    const tev::SyncRecord* next() override {
        if (i_ == n_) return nullptr;
        benchdata::sync_pair(i_++, s_, d_);
        const benchdata::SyncEntry& e = source_ ? s_ : d_;
        rec_.name = e.name;
        rec_.size = e.size;
        rec_.md5 = e.md5;
        return &rec_;
    }

  private:
    uint64_t n_, i_ = 0;
    bool source_;
    benchdata::SyncEntry s_, d_;
    tev::SyncRecord rec_;
};

void BM_StreamCompare(benchmark::State& state) {
    uint64_t counts[4] = {0, 0, 0, 0};
    bool spilled = false;
    for (auto _ : state) {
        SyntheticStream src(static_cast<uint64_t>(state.range(0)), true);
        SyntheticStream dst(static_cast<uint64_t>(state.range(0)), false);
        const tev::StreamCompareResult r = tev::compare_streams(src, dst, {});
        for (const auto kind : {tev::SyncDecision::kTransfer, tev::SyncDecision::kUpdate,
                                tev::SyncDecision::kCopy, tev::SyncDecision::kDelete}) {
            auto reader = r.read(kind);
            counts[kind] = 0;
            while (const tev::SyncDecision* d = reader.next()) {
                benchmark::DoNotOptimize(d);
                ++counts[kind];
            }
        }
        spilled = r.spilled();
    }
    state.counters["transfers"] = static_cast<double>(counts[tev::SyncDecision::kTransfer]);
    state.counters["updates"] = static_cast<double>(counts[tev::SyncDecision::kUpdate]);
    state.counters["copies"] = static_cast<double>(counts[tev::SyncDecision::kCopy]);
    state.counters["deletes"] = static_cast<double>(counts[tev::SyncDecision::kDelete]);
    state.counters["spilled"] = spilled ? 1 : 0;
    state.counters["peak_rss_MiB"] = benchdata::peak_rss_mib();
}
BENCHMARK(BM_StreamCompare)
    ->Arg(100000)
    ->Arg(1000000)
    ->Arg(10000000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The two streams alone, drained without comparing: the part of the time above that generating takes.
void BM_GenerateStreams(benchmark::State& state) {
    for (auto _ : state) {
        SyntheticStream src(static_cast<uint64_t>(state.range(0)), true);
        SyntheticStream dst(static_cast<uint64_t>(state.range(0)), false);
        while (src.next() && dst.next()) {
        }
    }
}
BENCHMARK(BM_GenerateStreams)->Arg(1000000)->Arg(10000000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
