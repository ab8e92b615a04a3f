// Loading and saving the MD5 hash cache file of a large tree, and the lookups a listing makes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/hash_cache.hpp"

namespace {

// One value serves as the MD5 of each entry, so no digest is computed in the timed loops.
constexpr const char* kMd5 = "0cc175b9c0f1b6a831c399e269772661";

// Builds n entries whose inodes differ for n up to 100000007, because 7919 shares no factor with
// that modulus. They wrap around instead of arriving sorted: i = 1 gives 7920, while i = 12628
// gives 100001132 % 100000007 + 1 = 1126. Code that looks an entry up must repeat these four
// formulas exactly.
tev::HashCache make_cache(int64_t n) {
    tev::HashCache cache;
    for (int64_t i = 0; i < n; ++i)
        cache.add(2049, static_cast<uint64_t>(i) * 7919 % 100000007 + 1, 1700000000 + i % 86400, i % 65536,
                  kMd5);
    return cache;
}

std::string cache_path() {
    // mkstemp replaces the X's in this array and creates the file. Only the name is needed, so the
    // descriptor is closed at once and each benchmark removes the file itself.
    char templ[] = "/tmp/hash-cache-bench-XXXXXX";
    const int fd = ::mkstemp(templ);
    if (fd >= 0) ::close(fd);
    return templ;
}

void BM_HashCacheLoad(benchmark::State& state) {
    const std::string path = cache_path();
    // Written before the loop, so neither building nor saving counts towards the load time.
    make_cache(state.range(0)).save(path);
    for (auto _ : state) {
        // A new cache per iteration makes each load start from empty; destroying it is part of the
        // measured time.
        tev::HashCache cache;
        benchmark::DoNotOptimize(cache.load(path));
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::remove(path.c_str());
}

void BM_HashCacheSave(benchmark::State& state) {
    const std::string path = cache_path();
    auto cache = make_cache(state.range(0));
    cache.save(path);  // folds the added entries into the sorted array once
    for (auto _ : state) cache.save(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::remove(path.c_str());
}

// A second run over an unchanged tree: load, one lookup per file, mark, unmark each, purge.
void BM_HashCacheUnchangedRun(benchmark::State& state) {
    const int64_t n = state.range(0);
    const std::string path = cache_path();
    make_cache(n).save(path);
    for (auto _ : state) {
        tev::HashCache cache;
        cache.load(path);
        int64_t hits = 0;
        for (int64_t i = 0; i < n; ++i) {
            // Same formula as in make_cache; a difference here would turn the hits into misses.
            const uint64_t inode = static_cast<uint64_t>(i) * 7919 % 100000007 + 1;
            hits += cache.md5(2049, inode, 1700000000 + i % 86400, i % 65536).has_value();
        }
        // The loop below unmarks with the same keys that were looked up, so purge runs after each
        // file has been seen again.
        cache.mark_all_for_purge();
        for (int64_t i = 0; i < n; ++i)
            cache.unmark_for_purge(2049, static_cast<uint64_t>(i) * 7919 % 100000007 + 1,
                                   1700000000 + i % 86400, i % 65536);
        cache.purge();
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * n);
    std::remove(path.c_str());
}

// A first run: every file hashed and added, then the cache written.
void BM_HashCacheFirstRun(benchmark::State& state) {
    const std::string path = cache_path();
    // The cache is rebuilt inside the loop, so adding the entries is timed together with writing
    // them.
    for (auto _ : state) make_cache(state.range(0)).save(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    std::remove(path.c_str());
}

}  // namespace

BENCHMARK(BM_HashCacheFirstRun)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheLoad)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheSave)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashCacheUnchangedRun)->Arg(1000000)->Unit(benchmark::kMillisecond);
