#pragma once

#include <cstddef>
#include <string_view>

namespace tev {

// Length of the valid UTF-8 sequence at s[i], or the number of bytes forming its longest invalid
// prefix negated (at least 1), so that each maximal invalid subpart can be handled as one unit.
int utf8_sequence(std::string_view s, size_t i);

}  // namespace tev
