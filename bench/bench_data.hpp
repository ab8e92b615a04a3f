#pragma once

// Synthetic data shared by the file-list benchmarks.

#include <cstdint>
#include <string>

namespace benchdata {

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

}  // namespace benchdata
