#pragma once

// Synthetic data shared by the file-list benchmarks.

#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace benchdata {

// The process's peak resident set so far, in MiB.
inline double peak_rss_mib() {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

// A reproducible 32-digit hexadecimal MD5 for a seed.
inline std::string md5_of(uint64_t seed) {
    static const char* hex = "0123456789abcdef";
    std::string out(32, '0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (int half = 0; half < 2; ++half) {
        x ^= x >> 31;
        x *= 0xBF58476D1CE4E5B9ull;
        x ^= x >> 29;
        for (int k = 0; k < 16; ++k) out[static_cast<size_t>(half * 16 + k)] = hex[(x >> (4 * k)) & 15];
    }
    return out;
}

// A name of the synthetic sync comparison: "d<i/1000>/f<i>.<side>", in increasing order with i.
inline std::string name_of(uint64_t i, char side) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "d%04u/f%08u.%c", static_cast<unsigned>(i / 1000),
                  static_cast<unsigned>(i), side);
    return buf;
}

// One entry of each side of the synthetic sync comparison.
struct SyncEntry {
    std::string name;
    int64_t size = 0;
    std::string md5;
};

// Position i of the two sides: half equal, a quarter changed (same size, other MD5), a quarter new at
// the source (every tenth of them repeating the content of an earlier equal name) against a name only
// the destination has.
inline void sync_pair(uint64_t i, SyncEntry& src, SyncEntry& dst) {
    const int64_t size = 1000 + static_cast<int64_t>(i % 5000);
    src.size = dst.size = size;
    src.name = name_of(i, 'a');
    switch (i % 4) {
        case 0:
        case 1:  // equal
            dst.name = src.name;
            src.md5 = dst.md5 = md5_of(i);
            break;
        case 2:  // changed content, same size: the MD5 decides
            dst.name = src.name;
            src.md5 = md5_of(i + (1ull << 40));
            dst.md5 = md5_of(i);
            break;
        default:  // new; every tenth repeats the content of an earlier equal name
            src.md5 = md5_of(i % 40 == 3 ? i - 3 : i + (2ull << 40));
            dst.name = name_of(i, 'b');  // destination only
            dst.md5 = md5_of(i + (3ull << 40));
            break;
    }
}

}  // namespace benchdata
