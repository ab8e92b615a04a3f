#pragma once

#include <exception>
#include <string>
#include <vector>

namespace tev {

// Remembers the command line for the "Invoked as:" line of a later crash report.
void set_invocation(const std::vector<std::string>& argv);

// The program's name as invoked (argv[0] without its directory), for hints that show a command to run.
std::string invocation_name();

// The command line with the values of the credential options (--access_key, --secret_key,
// --access_token, in "--opt=V" or "--opt V" form, abbreviated or not) masked.
std::vector<std::string> mask_invocation(const std::vector<std::string>& argv);

// Class name (last component of the type name) and text of a failure.
std::string failure_class_name(const std::exception_ptr& e);
std::string failure_text(const std::exception_ptr& e);

// The whole crash report as text; trace holds the stack lines.
std::string format_crash_report(const std::exception_ptr& e, const std::string& msg,
                                const std::vector<std::string>& argv, const std::string& trace);

// Writes the crash report for e to standard error, with msg (when not empty) inside the banner.
void report_exception(const std::exception_ptr& e, const std::string& msg = "");

}  // namespace tev
