#pragma once

#include <exception>
#include <string>

namespace tev {

// Sorts a failed exchange: rethrows a failure that asking again cannot mend (settings, local files, TLS,
// refused or reset connections, unknown hosts, interrupts, oversized answers, exhausted memory) and
// returns the text of one worth another attempt (time-outs, and failures without an error number such
// as a short read).
std::string retryable_failure_text(const std::exception_ptr& failure);

// An error status worth another attempt: throttling and the server's own failures, but not a method
// it does not implement (501) nor a full store (507), which asking again cannot change.
bool transient_status(int status);

}  // namespace tev
