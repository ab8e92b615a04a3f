// Cost of the sorted key listing of a large SortedDict (file lists hold one entry per file).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/sorted_dict.hpp"

namespace {

tev::SortedDict<int> make_dict(int64_t n, bool ignore_case) {
    tev::SortedDict<int> dict(ignore_case);
    // Insert in a scrambled order so the listing really sorts.
    const uint64_t step = 7919;  // prime, coprime with the sizes used
    char name[64];
    for (int64_t i = 0; i < n; ++i) {
        const uint64_t k = (static_cast<uint64_t>(i) * step) % static_cast<uint64_t>(n);
        std::snprintf(name, sizeof name, "dir%03llu/Sub/file-%08llu.dat",
                      static_cast<unsigned long long>(k % 997), static_cast<unsigned long long>(k));
        dict[name] = static_cast<int>(i);
    }
    return dict;
}

void BM_SortedDictKeys(benchmark::State& state, bool ignore_case) {
    const int64_t n = state.range(0);
    const auto dict = make_dict(n, ignore_case);
    for (auto _ : state) {
        auto keys = dict.keys();
        benchmark::DoNotOptimize(keys.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

void BM_SortedDictInsert(benchmark::State& state) {
    const int64_t n = state.range(0);
    for (auto _ : state) {
        auto dict = make_dict(n, false);
        benchmark::DoNotOptimize(dict.size());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
}

}  // namespace

BENCHMARK_CAPTURE(BM_SortedDictKeys, case_sensitive, false)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_SortedDictKeys, ignore_case, true)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedDictInsert)->Arg(100000)->Unit(benchmark::kMillisecond);
