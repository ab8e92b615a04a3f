#pragma once

#include <string>

namespace tev {

// Writes one result line to standard output and flushes at once, so scripts see lines as they happen.
void output(const std::string& message);

}  // namespace tev
