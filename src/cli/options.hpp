#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace tev {

// How an option stores what it is given.
enum class OptKind {
    Help,      // prints the help and ends the run
    Flag,      // stores true
    Off,       // stores false
    Value,     // stores the text that follows
    Append,    // collects every occurrence, in command-line order
    Const,     // stores const_value
    Int,       // whole number
    Choice,    // one of choices, compared exactly
    MimeType,  // type/subtype[;params]
};

// One row of the option table; the getopt_long array and the help text are both generated from it.
struct OptionSpec {
    char short_name;        // 0: long form only
    const char* long_name;  // without the leading "--"
    const char* dest;
    OptKind kind;
    const char* metavar;  // nullptr: the destination in capitals
    const char* help;     // "%default" is replaced by the destination's current default
    // Choice: the words accepted. Otherwise the usual values, offered by the completion but not enforced
    // (a service may know other storage classes).
    std::vector<std::string> choices = {};
    int const_value = 0;

    bool takes_value() const;
    std::string shown_metavar() const;
};

// The options, in help order.
const std::vector<OptionSpec>& option_table();

// The commands an option acts on (words separated by blanks); an option without a row acts on every
// command. Read by the help of one command.
struct OptionScope {
    const char* long_name;
    const char* commands;
};
const std::vector<OptionScope>& option_scope_table();
// The scope row of an option; nullptr when it acts on every command.
const OptionScope* option_scope(const OptionSpec& option);
// Whether the option acts on the command word.
bool option_applies(const OptionSpec& option, const std::string& command);

using OptionValue = std::variant<bool, int64_t, std::string, std::vector<std::string>>;

// What the command line said: one slot per destination that was given, plus the positional words.
struct ParsedOptions {
    std::map<std::string, OptionValue> slots;
    std::vector<std::string> positional;
    bool help = false;  // -h/--help was met; parsing stopped there

    bool has(const std::string& dest) const { return slots.count(dest) != 0; }
    // True only when the slot holds true.
    bool flag(const std::string& dest) const;
    std::optional<bool> opt_flag(const std::string& dest) const;
    std::optional<std::string> text(const std::string& dest) const;
    std::optional<int64_t> number(const std::string& dest) const;
    std::vector<std::string> list(const std::string& dest) const;
    // The slot as configuration text ("True"/"False", decimal, the text); none when not given.
    std::optional<std::string> config_text(const std::string& dest) const;
};

// A command line the parser refuses; the text is the reason shown after "error: ".
class UsageError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Parses argv (argv[0] is the program name). Options and positional words may be interleaved, "--" ends
// the options, long options may be abbreviated to any unambiguous prefix, short options may be grouped.
// `config` starts as default_config and `quiet` as false. Throws UsageError.
ParsedOptions parse_command_line(const std::vector<std::string>& argv, const std::string& default_config);

// type/subtype of letters and digits (subtype may also hold "+", "." and "-"), optionally ";..." after.
bool check_mimetype(const std::string& value);

}  // namespace tev
