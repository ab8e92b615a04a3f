/*
 * Supplies the exit code texts for the manual page and the rule that folds the item counts of a
 * command into one code. The table is fixed text, while ExitScoreboard::rc works only from the
 * three counters that the command raised while it ran.
 */
#include "common/exit_codes.hpp"

#include <csignal>

namespace tev {

// The rows are built on the first call and live until the program ends, so callers may keep the
// reference.
const std::vector<ExitCodeRow>& exit_code_table() {
    // Only the codes a run really ends with, each with the cases and commands that give it: most failures
    // inside a command end as a parameter problem (64), the multi-item commands report per item (2).
    static const std::vector<ExitCodeRow> rows = {
        {EX_OK, "success"},
        {EX_GENERAL,
         "general failure; cp, mv or modify: nothing matched, or some named objects were missing beside "
         "others that were done"},
        {EX_PARTIAL,
         "some items of put, get, del, cp, mv or sync failed: a named source that is not there, a local "
         "file or directory that could not be read or written, a transfer that failed after its retries "
         "(in put also a refused connection or an unknown host); also a command line the option parser "
         "refuses (unknown option, missing or bad option value)"},
        {EX_NOTFOUND, "cp, mv or modify: none of the named objects exists"},
        {EX_USAGE,
         "bad command line (unknown command, missing parameters, a parameter the command refuses); also "
         "any failure a command does not report item by item, such as access denied or a wrong secret "
         "key, a missing bucket or object, a refused connection, an unknown host or a failed TLS check in "
         "ls, la, du, mb, rb, info, get and the settings commands; get --stop-on-error at a file it could "
         "not "
         "write"},
        {EX_DATAERR,
         "--stop-on-error stopped put, get, cp or sync at a failed transfer, or put at a named source that "
         "is not there"},
        {EX_OSFILE, "--stop-on-error stopped put at a local file that could not be read"},
        {EX_IOERR,
         "standard output could not be written, or a pattern file (--exclude-from, --include-from, ...) "
         "could not be read"},
        {EX_CONFIG, "no configuration file and no credentials, or encryption without a passphrase"},
        {128 + SIGHUP, "ended by SIGHUP (128 + 1)"},
        {EX_BREAK, "interrupted (Ctrl-C, SIGINT: 128 + 2)"},
        {128 + SIGTERM, "ended by SIGTERM (128 + 15)"},
    };
    return rows;
}

// The numbers are those of EX_SOFTWARE, EX_GENERAL and EX_OSERR written out, so a change to the
// enum has to be repeated in this text.
const char* const kRareExitCodes =
    "An internal error ends with 70 or 1 and a crash report; running out of memory ends with 71.";

// Failures are tested before missing items. With 3 done, 1 failed and 1 missing the result is 2;
// with 3 done and 1 missing it is 1; with only missing items it is 12.
int ExitScoreboard::rc() const {
    if (success_ > 0) {
        if (failed_ > 0) return EX_PARTIAL;
        if (notfound_ > 0) return EX_GENERAL;
        return EX_OK;
    }
    if (failed_ > 0) return EX_GENERAL;
    if (notfound_ > 0) return EX_NOTFOUND;
    // Nothing was counted at all, which is not reported as success.
    return EX_GENERAL;
}

}  // namespace tev
