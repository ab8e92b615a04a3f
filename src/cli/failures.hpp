#pragma once

#include <exception>

namespace tev {

// Writes what a failure that reached the entry point calls for (a message or the crash report) and
// returns the exit code. The first matching kind decides.
int exit_code_for_failure(const std::exception_ptr& e);

}  // namespace tev
