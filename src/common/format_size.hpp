#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tev {

// (value, unit) for showing a size. Human-readable: divide by 1024 while the value exceeds 2048, stepping
// the unit through K, M, G, T (the value stays in T beyond that); otherwise the size with an empty unit.
// This form truncates the value to an integer.
std::pair<int64_t, std::string> formatSize(int64_t size, bool human_readable = false);
// The same for byte totals, which may pass the 64-bit range; exact, with integer arithmetic only.
std::pair<unsigned __int128, std::string> formatSize(unsigned __int128 size, bool human_readable);
// The same for real values; with floating_point the value is not truncated.
std::pair<double, std::string> formatSize(double size, bool human_readable, bool floating_point);

}  // namespace tev
