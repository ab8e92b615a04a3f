/*
 * Fills the exclude and include lists of a PatternSet from parsed options, handing
 * process_patterns true for the plain forms and false for the r-forms.
 */
#include "cli/pattern_options.hpp"

#include <system_error>

#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "sync/patterns.hpp"

namespace tev {

namespace {

// Moves the strings out of from, which is taken by value so that a temporary result can be passed
// directly.
void append(PatternList& to, PatternList from) {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

int compile_pattern_options(const ParsedOptions& opts, PatternSet& patterns) {
    try {
        append(patterns.exclude,
               process_patterns(opts.list("exclude"), opts.list("exclude_from"), true, "exclude"));
        append(patterns.exclude,
               process_patterns(opts.list("rexclude"), opts.list("rexclude_from"), false, "rexclude"));
        append(patterns.include,
               process_patterns(opts.list("include"), opts.list("include_from"), true, "include"));
        append(patterns.include,
               process_patterns(opts.list("rinclude"), opts.list("rinclude_from"), false, "rinclude"));
    } catch (const std::system_error& e) {
        // Lists appended before the failure stay in patterns, so a nonzero return leaves it partly
        // filled.
        log::error(log_safe(e.what()));
        return EX_IOERR;
    }
    return 0;
}

}  // namespace tev
