/*
 * Checks one sequence without decoding it: the lead byte narrows the range of the second byte,
 * which rules out overlong forms, surrogates and values above U+10FFFF. The caller must pass i <
 * s.size().
 */
#include "common/utf8.hpp"

#include <cstdint>

namespace tev {

int utf8_sequence(std::string_view s, size_t i) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) return 1;
    int len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        return -1;
    }
    for (int k = 1; k < len; ++k) {
        // E2 82 at the end of the text gives -2.
        if (i + k >= s.size()) return -k;
        auto c = static_cast<uint8_t>(s[i + k]);
        if (c < lo || c > hi) return -k;
        lo = 0x80;
        hi = 0xBF;
    }
    return len;
}

}  // namespace tev
