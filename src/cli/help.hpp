#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

// Current defaults shown inside some help texts.
struct HelpDefaults {
    std::string config;       // the configuration file path
    std::string host_base;    // the endpoint
    std::string host_bucket;  // the virtual-host template
    std::string encoding;     // the autodetected encoding
};

struct OptionSpec;
struct Command;

// The program's one-paragraph description and its website, shown by the help and the manual page.
extern const char* const kDescription;
extern const char* const kWebsite;

// What a user must know about a command beyond its one-line label, for its help and the manual page;
// empty for most commands.
std::string_view command_note(const std::string& cmd);

// The default shown for a configuration key, or for "config" the configuration file: the matching value
// of `defaults`, else the key's built-in default in the file's text form; empty for an unknown name.
std::string shown_default(const std::string& key, const HelpDefaults& defaults);

// An option's help text with every "%default" replaced by shown_default of its destination.
std::string option_help(const OptionSpec& option, const HelpDefaults& defaults);

// Width for help text: COLUMNS, else the terminal's, else 80; less two, as help formatters usually leave.
size_t help_width();

// Greedy word wrap at blanks; a word longer than the width is cut.
std::vector<std::string> wrap_text(const std::string& text, size_t width);

// "Usage: PROG [options] COMMAND [parameters]"
std::string usage_line(const std::string& prog);

// The full help: usage, description, options, then the epilogue (command list and website).
std::string format_help(const std::string& prog, const HelpDefaults& defaults, size_t width);

// "Usage: PROG [options] WORD SYNOPSIS" of one command.
std::string command_usage(const std::string& prog, const Command& command);
// The help of one command: its usage, its description, the options that act on it alone, then the
// names of the options of every command.
std::string format_command_help(const std::string& prog, const Command& command, const HelpDefaults& defaults,
                                size_t width);
// Prints the full help (no topic) or the help of the command named first in `topic` on standard output
// and returns EX_OK; an unknown word is reported as such (EX_USAGE).
int show_help(const std::string& prog, const HelpDefaults& defaults, const std::vector<std::string>& topic);

// What a bare run prints on standard error: the usage line and where to find more.
std::string short_usage(const std::string& prog);

}  // namespace tev
