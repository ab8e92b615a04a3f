#pragma once

#include <exception>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "common/exit_codes.hpp"

namespace tev {

// One row of the command table.
struct Command {
    std::string cmd;      // the command word
    std::string label;    // one-line description for the help
    std::string param;    // parameter synopsis for the help
    CommandHandler func;  // takes the arguments after the command word, returns the exit code
    int argc;             // minimum number of arguments after the command word
};

// The command table, in help order.
const std::vector<Command>& get_commands_list();

// The row of a command word, or nullptr.
const Command* find_command(const std::string& word);

// "Commands:" and two lines per row: the label, then PROG, the word and the synopsis.
std::string format_commands(const std::string& progname, const std::vector<Command>& commands_list);

// The command words nearest to a mistyped word (two edits at most), in table order.
std::vector<std::string> nearest_commands(const std::string& word);
// Reports "Invalid command: WORD" with the nearest command words; returns EX_USAGE.
int unknown_command(const std::string& word);

// Runs the command named by positional[0] with the rest as its arguments and returns the exit code.
// Unknown words and missing arguments end with EX_USAGE; any failure of the handler itself comes out as
// ParameterError "the parameters is Invalid, the error ...".
int dispatch(const std::vector<std::string>& positional);

// Calls a row's handler; any failure except ExitRequest comes out as ParameterError
// "the parameters is Invalid, the error " and the failure's own text.
int call_handler(const Command& command, std::vector<std::string>& args);

// The command word being run, for handlers shared by several rows.
const std::string& current_command();

}  // namespace tev
