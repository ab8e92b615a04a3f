#pragma once

#include "cli/options.hpp"

namespace tev {

struct PatternSet;

// Compiles --exclude/--exclude-from, then --rexclude/--rexclude-from into the exclude list, and the
// include options likewise into the include list. Returns 0, or EX_IOERR (with the error logged) when a
// pattern file cannot be read. An invalid expression throws ParameterError.
int compile_pattern_options(const ParsedOptions& opts, PatternSet& patterns);

}  // namespace tev
