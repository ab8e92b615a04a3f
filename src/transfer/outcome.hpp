#pragma once

// What one transfer came to. It is made where the transfer ran (a worker thread, or in place) and read in
// the main thread, which prints and counts it; put, get and sync each fill the fields their reporting
// reads.

#include <cstdint>
#include <functional>
#include <optional>

#include "common/exit_codes.hpp"
#include "common/response.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

struct TransferOutcome {
    // The service's answer to the transfer; none when nothing went across (skipped, or failed).
    std::optional<Response> response;
    // The result without its label; none: nothing printed. A failed transfer's line is shown by --json
    // alone, as not done.
    std::optional<ResultLine> line;
    int64_t bytes = 0;
    // A handled failure, already logged: the code --stop-on-error ends with, the same for every command (a
    // failed transfer EX_DATAERR, an unusable local file EX_OSFILE, a local write EX_IOERR); never
    // EX_PARTIAL, so a stopped run never looks like a finished one.
    int failure = EX_OK;
    bool done = false;  // transferred (counted in the totals)
    // Run in the main thread after the result line of a transfer without failure (a delete after fetch).
    std::function<void()> after_report;
};

}  // namespace tev
