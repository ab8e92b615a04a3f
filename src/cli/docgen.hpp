#pragma once

// The manual page and the shell completion, made at build time from the program's own tables (options,
// commands, configuration keys, exit codes, environment), so that neither can drift from the program.

#include <string>
#include <string_view>
#include <vector>

namespace tev::docgen {

// One environment variable the program reads.
struct EnvVar {
    const char* name;
    const char* meaning;
    // Read for the test suite only: listed for the documentation check, left out of the manual page.
    bool for_tests = false;
};
// Every variable the program reads, sorted by name; the documentation check compares it with the
// getenv calls in the sources.
const std::vector<EnvVar>& environment_table();

// Running text for a roff line: backslashes escaped, hyphens of option-like words (or of every word,
// when literal) as minus signs, characters beyond ASCII as named code points, no line feeds.
std::string roff_text(std::string_view text, bool literal = false);
// The same, safe at the start of a line as well (a leading "." or "'" would make it a request).
std::string roff_line(std::string_view text, bool literal = false);

// One example of the README: what it does, then the command lines.
struct Example {
    std::string description;
    std::vector<std::string> commands;
};
// The examples from the first code block below the README's "## Examples" heading: "# " lines
// describe, the other lines are commands. Throws std::runtime_error when the section is missing or a
// command is not a valid tevcli command line (so a renamed option fails the build, not the reader).
std::vector<Example> readme_examples(const std::string& readme);

// The README's description of the --json output, as roff body text: its paragraphs, its table (one
// tagged paragraph per row) and its code blocks, `code` spans in bold. Throws std::runtime_error when
// the section is missing or holds no table.
std::string readme_json_roff(const std::string& readme);

// The manual page in roff (man macros); `date` is YYYY-MM-DD; `json_roff` is the body of its JSON OUTPUT
// section (readme_json_roff), left out when empty.
std::string man_page(const std::vector<Example>& examples, const std::string& date,
                     const std::string& json_roff = "");

// The bash completion script (the function _tevcli, registered for the command tevcli).
std::string bash_completion();
// The zsh completion (a #compdef function) from the same tables.
std::string zsh_completion();

// The README's exit code table as it must read ("| code | meaning |" rows).
std::string exit_codes_markdown();

}  // namespace tev::docgen
