#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log.hpp"

namespace tev::fuzz {

// Keeps the parsers' warnings off standard error so that only sanitizer reports show up there.
inline void quiet_logs() {
    log::set_level(log::CRITICAL + 10);
}

inline std::string as_string(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data), size);
}

// An invariant of the code under test does not hold: stop here so libFuzzer saves the input.
[[noreturn]] inline void fail() {
    __builtin_trap();
}

}  // namespace tev::fuzz
