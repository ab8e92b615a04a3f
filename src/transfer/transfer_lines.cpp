/*
 * Builds the result and summary lines of transfers and writes each as text or as one JSON object.
 * A builder fills a ResultLine with both the separate fields and the finished text, so the choice
 * between the two forms is left to print time, when print_result reads the json_lines() flag.
 * Callers either pass their own write function or let the line go to output(). The check that
 * decides whether a fetched object may be deleted from the store is here too.
 */
#include "transfer/transfer_lines.hpp"

#include "common/format_size.hpp"
#include "common/json_line.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

JsonLine& optional_real(JsonLine& json, std::string_view name, const std::optional<double>& value) {
    return value ? json.real(name, *value) : json.null(name);
}

}  // namespace

// A missing speed, size or elapsed time is shown as zero here, while transfer_result keeps the
// size and time optional, so JSON can tell unknown from zero.
std::string transfer_line(const std::string& verb, const std::string& from, const std::string& to,
                          const Response& response, const std::string& suffix) {
    const auto [speed, unit] = formatSize(response.speed.value_or(0.0), true, true);
    std::string line = sformat("%s: '%s' -> '%s' (%lld bytes in %0.1f seconds, %0.2f %sB/s)", verb.c_str(),
                               from.c_str(), to.c_str(), static_cast<long long>(response.size.value_or(0)),
                               response.elapsed.value_or(0.0), speed, unit.c_str());
    if (!suffix.empty()) line += " " + suffix;
    return line;
}

ResultLine transfer_result(const std::string& verb, const std::string& from, const std::string& to,
                           const Response& response, const std::string& suffix) {
    ResultLine r;
    r.action = verb;
    r.source = from;
    r.destination = to;
    r.size = response.size;
    r.seconds = response.elapsed;
    r.md5 = response.md5;
    // An upload's ETag is the content's MD5 unless it went up in parts.
    const std::string etag(trim(response.header("etag"), "\""));
    // The digest already in the response wins. A 32-digit lowercase hex ETag is taken as it is;
    // one with a part count, such as 32 digits followed by "-5", fails the length test and md5
    // stays unset.
    if (!r.md5 && etag.size() == 32 && etag.find_first_not_of("0123456789abcdef") == std::string::npos)
        r.md5 = etag;
    r.text = transfer_line(verb, from, to, response, suffix);
    return r;
}

ResultLine action_result(const std::string& action, const std::string& source,
                         const std::optional<std::string>& destination) {
    ResultLine r;
    r.action = action;
    r.source = source;
    r.destination = destination;
    // Tests presence, not content: a destination that is set but empty still gives the arrow form,
    // "copy: 'a' -> ''".
    r.text = destination ? sformat("%s: '%s' -> '%s'", action.c_str(), source.c_str(), destination->c_str())
                         : sformat("%s: '%s'", action.c_str(), source.c_str());
    return r;
}

ResultLine excluded_result(const std::string& name) {
    ResultLine r;
    r.action = "exclude";
    r.source = name;
    r.text = "exclude: " + name;
    return r;
}

// Clearing the text is what keeps a failure out of the plain output, since print_result skips
// empty text; under JSON the line still appears, with ok false.
ResultLine as_failed(ResultLine line) {
    line.ok = false;
    line.text.clear();
    return line;
}

ResultLine failed_result(const std::string& action, const std::string& source,
                         const std::optional<std::string>& destination) {
    return as_failed(action_result(action, source, destination));
}

std::string result_json(const ResultLine& line) {
    JsonLine json;
    json.str("type", "result").str("action", line.action).str("source", line.source);
    json.str_or_null("destination", line.destination).num_or_null("size", line.size);
    optional_real(json, "seconds", line.seconds);
    json.str_or_null("md5", line.md5).boolean("ok", line.ok).boolean("dry_run", dry_run_results());
    return json.take();
}

void print_result(const ResultLine& line, const std::function<void(const std::string&)>& write,
                  const std::string& label) {
    if (json_lines()) {
        write(result_json(line));
    } else if (!line.text.empty()) {
        // The label belongs to the text form alone; the JSON branch drops it.
        write(label.empty() ? line.text : line.text + " " + label);
    }
}

void print_result(const ResultLine& line, const std::string& label) {
    print_result(
        line, [](const std::string& text) { output(text); }, label);
}

// Unlike print_result, this writes the text even when it is empty.
void print_summary(const RunSummary& summary, const std::function<void(const std::string&)>& write) {
    if (!json_lines()) {
        write(summary.text);
        return;
    }
    JsonLine json;
    json.str("type", "summary").str("action", summary.action).num("files", summary.files);
    json.num("bytes", summary.bytes).real("seconds", summary.seconds).boolean("dry_run", dry_run_results());
    write(json.take());
}

bool verified_for_deletion(const std::string& uri, const Response& response) {
    // An md5match that was never set counts as a mismatch, so an unchecked object stays in the
    // store.
    if (response.md5match.value_or(false)) return true;
    log::warning(sformat("Not removing '%s': its content could not be verified", log_safe(uri).c_str()));
    return false;
}

}  // namespace tev
