#include "common/format_size.hpp"

#include <cmath>

namespace tev {

namespace {

const char* const kUnits[] = {"K", "M", "G", "T"};

// Divides with real numbers so that e.g. 2048.5 K still counts as above 2048 and steps to M.
template <typename Real>
std::pair<Real, std::string> scale(Real size) {
    std::string unit;
    for (const char* u : kUnits) {
        if (!(size > 2048)) break;
        size /= 1024;
        unit = u;
    }
    return {size, unit};
}

}  // namespace

std::pair<int64_t, std::string> formatSize(int64_t size, bool human_readable) {
    if (!human_readable) return {size, ""};
    // long double holds every int64_t exactly; dividing by 1024 is exact too.
    auto [value, unit] = scale(static_cast<long double>(size));
    return {static_cast<int64_t>(value), unit};
}

std::pair<unsigned __int128, std::string> formatSize(unsigned __int128 size, bool human_readable) {
    if (!human_readable) return {size, ""};
    // size / 1024^k > 2048 exactly when size > 2048 * 1024^k, so no real division is needed.
    unsigned __int128 divisor = 1;
    std::string unit;
    for (const char* u : kUnits) {
        if (!(size > 2048 * divisor)) break;
        divisor *= 1024;
        unit = u;
    }
    return {size / divisor, unit};
}

std::pair<double, std::string> formatSize(double size, bool human_readable, bool floating_point) {
    if (!floating_point) size = std::trunc(size);
    if (human_readable) {
        auto scaled = scale(size);
        size = scaled.first;
        if (!floating_point) size = std::trunc(size);
        return {size, scaled.second};
    }
    return {size, ""};
}

}  // namespace tev
