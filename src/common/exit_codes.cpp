#include "common/exit_codes.hpp"

#include <csignal>

namespace tev {

const std::vector<ExitCodeRow>& exit_code_table() {
    static const std::vector<ExitCodeRow> rows = {
        {EX_OK, "success"},
        {EX_GENERAL, "general failure"},
        {EX_PARTIAL, "some items of a multi-item command failed"},
        {EX_SERVERMOVED, "the service answered 301 or 307"},
        {EX_SERVERERROR, "the service rejected the request (400, 405, 411, 416, 417, 501, 504)"},
        {EX_NOTFOUND, "not found"},
        {EX_CONFLICT, "conflict"},
        {EX_PRECONDITION, "precondition failed"},
        {EX_SERVICE, "service busy or throttling (429, 503)"},
        {EX_USAGE,
         "bad command line or parameters (also any failure inside a command that it did not report itself)"},
        {EX_DATAERR,
         "a transfer failed and --stop-on-error stopped the command (put, get, cp and sync alike)"},
        {EX_SOFTWARE, "internal error or unexpected status"},
        {EX_OSERR, "out of memory"},
        {EX_OSFILE, "a local file was not usable"},
        {EX_IOERR, "input/output failure, host name resolution failure"},
        {EX_TEMPFAIL, "temporary failure of a transfer"},
        {EX_ACCESSDENIED, "access denied, TLS verification failure"},
        {EX_CONFIG, "configuration missing or incomplete"},
        {EX_CONNECTIONREFUSED, "connection refused or host unreachable"},
        {128 + SIGHUP, "ended by SIGHUP (128 + 1)"},
        {EX_BREAK, "interrupted (Ctrl-C, SIGINT: 128 + 2)"},
        {128 + SIGTERM, "ended by SIGTERM (128 + 15)"},
    };
    return rows;
}

int ExitScoreboard::rc() const {
    if (success_ > 0) {
        if (failed_ > 0) return EX_PARTIAL;
        if (notfound_ > 0) return EX_GENERAL;
        return EX_OK;
    }
    if (failed_ > 0) return EX_GENERAL;
    if (notfound_ > 0) return EX_NOTFOUND;
    return EX_GENERAL;
}

}  // namespace tev
