#pragma once

#include <exception>
#include <string>

namespace tev {

// Sorts a failed exchange: rethrows a failure that asking again cannot mend (TLS, refused or reset
// connections, unknown hosts, interrupts, oversized answers, exhausted memory) and returns the text of
// one worth another attempt (time-outs, and failures without an error number such as a short read).
std::string retryable_failure_text(const std::exception_ptr& failure);

}  // namespace tev
