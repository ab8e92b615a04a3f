#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/response.hpp"

namespace tev {

// One result line of a command that changes things: what was done to which name, with the figures a
// transfer knows. The text form prints `text` as the command has always written it; --json prints the
// fields as one JSON object (see result_json).
struct ResultLine {
    std::string action;  // "upload", "download", "delete", "remote copy", "move", "restore", "exclude", ...
    std::string source;
    std::optional<std::string> destination;
    std::optional<int64_t> size;
    std::optional<double> seconds;
    std::optional<std::string> md5;
    bool ok = true;
    std::string text;
};

// "<verb>: '<from>' -> '<to>' (N bytes in S seconds, R XB/s)" followed by " <suffix>" when one is given:
// the result line of one upload or download.
std::string transfer_line(const std::string& verb, const std::string& from, const std::string& to,
                          const Response& response, const std::string& suffix = "");
// The same as a result, with the response's figures.
ResultLine transfer_result(const std::string& verb, const std::string& from, const std::string& to,
                           const Response& response, const std::string& suffix = "");
// "<action>: '<source>'", or "<action>: '<source>' -> '<destination>'" when there is one.
ResultLine action_result(const std::string& action, const std::string& source,
                         const std::optional<std::string>& destination = std::nullopt);
// "exclude: <name>", a name the patterns left out.
ResultLine excluded_result(const std::string& name);
// The same result as not done: only --json shows it.
ResultLine as_failed(ResultLine line);
// A result the text form does not print (a failure, told on standard error): only --json shows it.
ResultLine failed_result(const std::string& action, const std::string& source,
                         const std::optional<std::string>& destination = std::nullopt);

// {"type": "result", "action", "source", "destination", "size", "seconds", "md5", "ok", "dry_run"}.
std::string result_json(const ResultLine& line);
// Writes the line through `write`: its text (followed by " <label>" when one is given), or its JSON object
// with --json. A failed result has no text line.
void print_result(const ResultLine& line, const std::function<void(const std::string&)>& write,
                  const std::string& label = "");
// The same to standard output.
void print_result(const ResultLine& line, const std::string& label = "");

// The summary where the text form prints its "Done." line: with --json, {"type": "summary", "action",
// "files", "bytes", "seconds"} instead of the text.
struct RunSummary {
    std::string action;
    int64_t files = 0;
    int64_t bytes = 0;
    double seconds = 0;
    std::string text;
};
void print_summary(const RunSummary& summary, const std::function<void(const std::string&)>& write);

// Whether a downloaded object may be deleted from the store (--delete-after-fetch): only once its content
// was verified; otherwise a warning says why it stays.
bool verified_for_deletion(const std::string& uri, const Response& response);

}  // namespace tev
