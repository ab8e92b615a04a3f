// Digest throughput over the 64 KiB chunks that uploads and downloads stream through.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "signing/digest.hpp"

namespace {

constexpr size_t kChunk = 64 * 1024;

std::string make_chunk() {
    std::string chunk(kChunk, '\0');
    uint32_t x = 2463534242u;  // xorshift: incompressible, reproducible filler
    for (auto& c : chunk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return chunk;
}

// One running state fed chunk after chunk, as a streamed body is.
void BM_DigestStream(benchmark::State& state, tev::DigestKind kind) {
    const std::string chunk = make_chunk();
    tev::Digest digest(kind);
    for (auto _ : state) {
        digest.update(chunk.data(), chunk.size());
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(digest.hexdigest());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

// A fresh state per chunk, with the hex value read: the cost of one part's checksum.
void BM_DigestOneShot(benchmark::State& state, tev::DigestKind kind) {
    const std::string chunk = make_chunk();
    for (auto _ : state) {
        tev::Digest digest(kind);
        digest.update(chunk.data(), chunk.size());
        benchmark::DoNotOptimize(digest.hexdigest());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kChunk));
}

}  // namespace

BENCHMARK_CAPTURE(BM_DigestStream, md5_64KiB, tev::DigestKind::MD5);
BENCHMARK_CAPTURE(BM_DigestStream, sha256_64KiB, tev::DigestKind::SHA256);
BENCHMARK_CAPTURE(BM_DigestOneShot, md5_64KiB, tev::DigestKind::MD5);
BENCHMARK_CAPTURE(BM_DigestOneShot, sha256_64KiB, tev::DigestKind::SHA256);
