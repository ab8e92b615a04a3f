/*
 * Builds the help texts as strings and prints them. The content comes from the option and command
 * tables, so a new table row reaches the help without a change here. The caller fixes the width
 * once and passes it down; paragraphs go through one word wrapper and option lists through one
 * column formatter, which a predicate narrows to the options of a command. Placeholders are filled
 * before wrapping, so line lengths count the values really shown.
 */
#include "cli/help.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

#include "cli/commands.hpp"
#include "cli/crash_report.hpp"
#include "cli/options.hpp"
#include "cli/startup.hpp"
#include "common/exit_codes.hpp"
#include "common/integers.hpp"
#include "common/strings.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// Blanks before each option; the widths below count them in, so that the help column stays
// straight.
constexpr size_t kIndent = 2;
constexpr size_t kMaxHelpPosition = 24;

// The short form is parted from its value by a blank and the long form by "=", as in "-c FILE,
// --config=FILE"; an option without a short name gives just the long form.
std::string option_strings(const OptionSpec& option) {
    std::string out;
    const bool value = option.takes_value();
    if (option.short_name) {
        out = std::string("-") + option.short_name;
        if (value) out += " " + option.shown_metavar();
        out += ", ";
    }
    out += std::string("--") + option.long_name;
    if (value) out += "=" + option.shown_metavar();
    return out;
}

}  // namespace

const char* const kDescription =
    "tevcli is a tool for managing objects in Corvane Tevra. It allows for making and removing \"buckets\" "
    "and "
    "uploading, downloading and removing \"objects\" from these buckets.";
const char* const kWebsite = "https://tevcli.corvane.com";

std::string_view command_note(const std::string& cmd) {
    if (cmd == "sync")
        return "Syncing down (a tevra:// source into a local directory) and syncing between buckets need "
               "-r/--recursive for a prefix or a whole bucket: without it the source must name one object. "
               "Syncing up always walks the whole local tree.";
    return "";
}

std::string shown_default(const std::string& key, const HelpDefaults& d) {
    if (key == "config") return d.config;
    if (key == "host_base") return d.host_base;
    if (key == "host_bucket") return d.host_bucket;
    if (key == "encoding") return d.encoding;
    // Any other key shows its built-in default.
    static const Config built_in;
    // A Config of its own, made on the first such call and kept, is asked instead of
    // Config::instance(), whose values may differ from the built-in ones. A key without a text
    // form gives an empty string.
    return built_in.option_text(key).value_or("");
}

std::string option_help(const OptionSpec& option, const HelpDefaults& d) {
    return replace_all(option.help, "%default", shown_default(option.dest, d));
}

size_t help_width() {
    size_t columns = 80;
    const char* env = std::getenv("COLUMNS");
    const std::optional<int64_t> n = env ? parse_int64(env) : std::nullopt;
    winsize ws{};
    // A COLUMNS that is not a number, or is zero or negative, is passed over as if it were unset.
    // With the output in a pipe the ioctl fails and 80 stays, which gives 78.
    if (n && *n > 0) {
        columns = static_cast<size_t>(*n);
    } else if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        columns = ws.ws_col;
    }
    // The test keeps the unsigned subtraction from wrapping around and the result at 1 or more.
    return columns > 2 ? columns - 2 : 1;
}

std::vector<std::string> wrap_text(const std::string& text, size_t width) {
    // A width of 0 would keep the cutting loop below from ever shortening a word.
    if (width == 0) width = 1;
    std::vector<std::string> lines;
    std::string line;
    size_t i = 0;
    while (i < text.size()) {
        size_t ws_end = text.find_first_not_of(" \t\n", i);
        if (ws_end == std::string::npos) break;
        // Line feeds and tabs in the gap become single blanks, so the text's own line breaks do
        // not survive. The gap keeps its length between words on one line and is dropped where a
        // line breaks.
        std::string gap = text.substr(i, ws_end - i);
        for (auto& c : gap) c = ' ';
        size_t word_end = text.find_first_of(" \t\n", ws_end);
        if (word_end == std::string::npos) word_end = text.size();
        std::string word = text.substr(ws_end, word_end - ws_end);
        i = word_end;
        if (!line.empty() && line.size() + gap.size() + word.size() <= width) {
            line += gap + word;
            continue;
        }
        if (!line.empty()) lines.push_back(line);
        // Width 5 and "ab  cdefghi" give "ab", "cdefg" and "hi": the long word starts a new line,
        // is cut there, and its rest stays open for the next word.
        while (word.size() > width) {
            lines.push_back(word.substr(0, width));
            word.erase(0, width);
        }
        line = word;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string usage_line(const std::string& prog) {
    return "Usage: " + prog + " [options] COMMAND [parameters]";
}

namespace {

// The options of the table that `shown` picks, each with its help text, aligned as help formatters do.
std::string format_options(const std::function<bool(const OptionSpec&)>& shown, const HelpDefaults& defaults,
                           size_t width) {
    std::string out;
    const auto& table = option_table();
    size_t longest = 0;
    // Measured over the whole table and not just the options shown, so the help column is the same
    // in the full help and in the help of one command.
    for (const auto& option : table) longest = std::max(longest, option_strings(option).size() + kIndent);
    const size_t help_position = std::min(longest + 2, kMaxHelpPosition);
    // In a very narrow terminal the help texts still get 11 columns, and lines then run past the
    // width.
    const size_t help_columns = std::max<size_t>(width > help_position ? width - help_position : 0, 11);
    // What remains for the option strings after the indent and two blanks of space: 24 - 2 - 2 =
    // 20 at the largest help position.
    const size_t opt_width = help_position - kIndent - 2;
    for (const auto& option : table) {
        if (!shown(option)) continue;
        std::string opts = option_strings(option);
        std::vector<std::string> lines = wrap_text(option_help(option, defaults), help_columns);
        size_t indent_first = 0;
        // "-c FILE, --config=FILE" has 22 characters, more than 20, so its help starts on the next
        // line at column 24. "-h, --help" has 10 and is padded by 12, which with the indent also
        // makes 24.
        if (opts.size() > opt_width) {
            out += std::string(kIndent, ' ') + opts + "\n";
            indent_first = help_position;
        } else {
            out += std::string(kIndent, ' ') + opts + std::string(opt_width - opts.size() + 2, ' ');
        }
        for (size_t i = 0; i < lines.size(); ++i)
            out += std::string(i == 0 ? indent_first : help_position, ' ') + lines[i] + "\n";
        // Without help text nothing has ended the padded option line yet; the long form above has
        // already ended its own.
        if (lines.empty() && indent_first == 0) out += "\n";
    }
    return out;
}

}  // namespace

std::string format_help(const std::string& prog, const HelpDefaults& defaults, size_t width) {
    std::string out = usage_line(prog) + "\n\n";
    for (const auto& line : wrap_text(kDescription, width)) out += line + "\n";
    out += "\nOptions:\n";
    out += format_options([](const OptionSpec&) { return true; }, defaults, width);

    // The epilogue is printed as built: one empty line before it, a line feed after it.
    std::string epilogue = format_commands(prog, get_commands_list());
    epilogue += "\nFor more information, updates and news, visit the tevcli website:\n";
    epilogue += std::string(kWebsite) + "\n";
    out += "\n" + epilogue + "\n";
    return out;
}

std::string command_usage(const std::string& prog, const Command& command) {
    return "Usage: " + prog + " [options] " + command.cmd +
           (command.param.empty() ? "" : " " + command.param);
}

std::string format_command_help(const std::string& prog, const Command& command, const HelpDefaults& defaults,
                                size_t width) {
    std::string out = command_usage(prog, command) + "\n\n";
    for (const auto& line : wrap_text(command.label, width)) out += line + "\n";
    if (const std::string_view note = command_note(command.cmd); !note.empty()) {
        out += "\n";
        for (const auto& line : wrap_text(std::string(note), width)) out += line + "\n";
    }
    // An option without a scope row acts on every command and is left to the name list further
    // down; option_applies alone would let it in here.
    auto own = [&command](const OptionSpec& o) { return option_scope(o) && option_applies(o, command.cmd); };
    if (const std::string options = format_options(own, defaults, width); !options.empty())
        out += "\nOptions for " + command.cmd + ":\n" + options;
    std::string common;
    for (const auto& option : option_table())
        if (!option_scope(option))
            common += (common.empty() ? "" : ", ") + std::string("--") + option.long_name;
    out += "\nOptions of every command (see " + prog + " --help):\n";
    for (const auto& line : wrap_text(common, width - kIndent))
        out += std::string(kIndent, ' ') + line + "\n";
    return out;
}

int show_help(const std::string& prog, const HelpDefaults& defaults, const std::vector<std::string>& topic) {
    std::string text;
    if (topic.empty()) {
        text = format_help(prog, defaults, help_width());
    } else if (const Command* command = find_command(topic.front())) {
        text = format_command_help(prog, *command, defaults, help_width());
    } else {
        return unknown_command(topic.front());
    }
    // Both texts end in a line feed, so there is always one character to drop.
    output(text.substr(0, text.size() - 1));  // output() ends the line itself
    return EX_OK;
}

int cmd_help(std::vector<std::string>& args) {
    const Config& cfg = Config::instance();
    // Only the first argument is used as the topic; further words are ignored.
    return show_help(invocation_name(), {default_config_path(), cfg.host_base, cfg.host_bucket, cfg.encoding},
                     args);
}

// Unlike usage_line, this text brings its own final line feed.
std::string short_usage(const std::string& prog) {
    return usage_line(prog) + "\nTry '" + prog + " --help' for the options and commands, or '" + prog +
           " help COMMAND' for one command.\n";
}

}  // namespace tev
