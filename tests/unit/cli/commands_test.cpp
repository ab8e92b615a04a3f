/*
 * Checks the command layer from its tables to its failure handling. The command and option tables
 * are compared with each other, so that a help scope cannot name something that does not exist.
 * Small handlers that return or throw in a known way are then passed through call_handler, which
 * turns ordinary failures into ParameterError but lets exit requests, memory exhaustion and
 * interrupts through. Dispatch itself is checked by its return code and the exact text it logs.
 */
#include "cli/commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <set>
#include "cli/failures.hpp"
#include "common/interrupt.hpp"

#include <stdexcept>
#include <system_error>

#include "cli/options.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/strings.hpp"

namespace tev {
namespace {

// The order is part of the contract here: a new command has to be added to this list at the same
// position as in the table.
TEST(CommandTable, RowsInHelpOrder) {
    const char* words[] = {"mb",
                           "rb",
                           "ls",
                           "la",
                           "put",
                           "get",
                           "del",
                           "rm",
                           "restore",
                           "sync",
                           "du",
                           "info",
                           "cp",
                           "modify",
                           "mv",
                           "setacl",
                           "setversioning",
                           "setpolicy",
                           "delpolicy",
                           "setcors",
                           "delcors",
                           "multipart",
                           "abortmp",
                           "listmp",
                           "sign",
                           "signurl",
                           "settagging",
                           "gettagging",
                           "deltagging",
                           "setlifecycle",
                           "getlifecycle",
                           "dellifecycle",
                           "help"};
    const auto& table = get_commands_list();
    // Stops the test on a size mismatch, because the loop below indexes words by the table's
    // length.
    ASSERT_EQ(table.size(), std::size(words));
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].cmd, words[i]);
        EXPECT_NE(table[i].func, nullptr) << words[i];
    }
    EXPECT_EQ(find_command("get")->argc, 1);
    EXPECT_EQ(find_command("signurl")->argc, 1);
    EXPECT_EQ(find_command("put")->argc, 2);
    // rm is an alias: it has its own row but shares the handler of del.
    EXPECT_EQ(find_command("rm")->func, find_command("del")->func);
    EXPECT_EQ(find_command("frobnicate"), nullptr);
}

// The help of one command lists the options of its scope rows: each row names a real option and
// real command words, once.
TEST(CommandTable, OptionScopesNameOptionsAndCommands) {
    std::set<std::string> seen;
    for (const auto& row : option_scope_table()) {
        // insert reports false in second when the name was already there, which is how a duplicate
        // row is caught.
        EXPECT_TRUE(seen.insert(row.long_name).second) << row.long_name;
        const auto& options = option_table();
        // Names are C strings, so one side is wrapped in std::string to compare the text and not
        // the pointers.
        EXPECT_TRUE(std::any_of(options.begin(), options.end(), [&](const OptionSpec& o) {
            return o.long_name == std::string(row.long_name);
        })) << row.long_name;
        for (const auto& word : split(row.commands, ' ')) EXPECT_NE(find_command(word), nullptr) << word;
    }
    // These pointers are used after the loop that sets them, so option_table() has to hand out
    // storage that outlives it.
    const OptionSpec* list_md5 = nullptr;
    const OptionSpec* config = nullptr;
    for (const auto& o : option_table()) {
        if (o.long_name == std::string("list-md5")) list_md5 = &o;
        if (o.long_name == std::string("config")) config = &o;
    }
    ASSERT_TRUE(list_md5 && config);
    EXPECT_TRUE(option_applies(*list_md5, "ls"));
    EXPECT_FALSE(option_applies(*list_md5, "put"));
    // An option with no scope row has a null scope and still applies to put, whereas list-md5 is
    // limited by its row.
    EXPECT_TRUE(option_applies(*config, "put") && option_scope(*config) == nullptr);
}

// The vectors are compared in order. The word lx is one letter from both ls and la and gives both,
// while frobnicate is close to nothing and gives an empty list.
TEST(Dispatch, NearestCommands) {
    const struct {
        const char* word;
        std::vector<std::string> nearest;
    } cases[] = {
        {"lss", {"ls"}},         {"lx", {"ls", "la"}}, {"sycn", {"sync", "sign"}},
        {"setcor", {"setcors"}}, {"frobnicate", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(nearest_commands(c.word), c.nearest) << c.word;
}

int no_op(std::vector<std::string>&) {
    return EX_OK;
}

TEST(CommandTable, FormatCommands) {
    // The la row has no parameters, so its expected line ends in the space that separates the word
    // from them.
    std::vector<Command> rows = {{"mb", "Make bucket", "tevra://BUCKET", no_op, 1},
                                 {"la", "List all", "", no_op, 0}};
    EXPECT_EQ(format_commands("prog", rows),
              "Commands:\n"
              "  Make bucket\n"
              "      prog mb tevra://BUCKET\n"
              "  List all\n"
              "      prog la \n");
}

// A usage mistake is logged and returned as a code, not thrown. The suggestion line appears only
// when a near command exists, and put fails with one argument because its row asks for two.
TEST(Dispatch, UnknownWordAndMissingArguments) {
    struct Case {
        std::vector<std::string> positional;
        std::string log;
    } cases[] = {
        {{"frobnicate"}, "ERROR: Invalid command: frobnicate\n"},
        {{"lss"}, "ERROR: Invalid command: lss\nDid you mean: ls?\n"},
        {{"put", "only-one"},
         "ERROR: Not enough parameters for command 'put'\n"
         "Usage: tevcli [options] put FILE [FILE...] tevra://BUCKET[/PREFIX]\n"},
        {{"mb"},
         "ERROR: Not enough parameters for command 'mb'\nUsage: tevcli [options] mb tevra://BUCKET\n"},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        int rc = dispatch(c.positional);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(rc, EX_USAGE);
    }
}

int returns_partial(std::vector<std::string>& args) {
    args.clear();  // handlers may consume their arguments
    return EX_PARTIAL;
}
int throws_runtime(std::vector<std::string>&) {
    throw std::runtime_error("boom");
}
int throws_system(std::vector<std::string>&) {
    throw std::system_error(ECONNREFUSED, std::generic_category(), "conn");
}
int throws_exit(std::vector<std::string>&) {
    throw ExitRequest(13);
}
// An int has no what() to quote, so this exercises the path for exceptions outside the
// std::exception family.
int throws_other(std::vector<std::string>&) {
    throw 42;
}
int throws_no_memory(std::vector<std::string>&) {
    throw std::bad_alloc();
}
int throws_interrupted(std::vector<std::string>&) {
    throw Interrupted();
}

// A nonzero code is a result, not a failure, so it comes back unchanged. The emptied vector shows
// that the handler works on the caller's own arguments and not on a copy.
TEST(CallHandler, ReturnValuePassesThrough) {
    std::vector<std::string> args{"a"};
    EXPECT_EQ(call_handler({"x", "", "", returns_partial, 0}, args), EX_PARTIAL);
    EXPECT_TRUE(args.empty());
}

// The wrapped message keeps the text of what(). For a std::system_error that is the given prefix
// plus the system's description, hence "conn: Connection refused".
TEST(CallHandler, FailuresBecomeParameterErrors) {
    struct Case {
        CommandHandler func;
        std::string message;
    } cases[] = {
        {throws_runtime, "the parameters is Invalid, the error boom"},
        {throws_system, "the parameters is Invalid, the error conn: Connection refused"},
        {throws_other, "the parameters is Invalid, the error unknown failure"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        try {
            call_handler({"x", "", "", c.func, 0}, args);
            // Reached only when call_handler returns normally; without it a missing exception
            // would let the test pass unnoticed.
            ADD_FAILURE() << "no failure";
        } catch (const ParameterError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ExitRequest already carries the code the process should end with, so wrapping it would lose the
// 13.
TEST(CallHandler, ExplicitExitIsNotWrapped) {
    std::vector<std::string> args;
    try {
        call_handler({"x", "", "", throws_exit, 0}, args);
        ADD_FAILURE() << "no failure";
    } catch (const ExitRequest& e) {
        EXPECT_EQ(e.code(), 13);
    }
}

// Running out of memory and Ctrl-C are not parameter problems: they reach the entry point as they are,
// which reports them with 71 and with "See ya!" and 130.
TEST(CallHandler, OutOfMemoryAndInterruptAreNotWrapped) {
    std::vector<std::string> args;
    EXPECT_THROW(call_handler({"x", "", "", throws_no_memory, 0}, args), std::bad_alloc);
    EXPECT_THROW(call_handler({"x", "", "", throws_interrupted, 0}, args), Interrupted);
    ::testing::internal::CaptureStderr();
    // The exception is handed over directly, without call_handler, to check the mapping to an exit
    // code on its own. Capturing is restarted for each call, so the exact comparison below sees
    // only the interrupt's line.
    EXPECT_EQ(exit_code_for_failure(std::make_exception_ptr(std::bad_alloc())), EX_OSERR);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("exceeded the memory"), std::string::npos);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(exit_code_for_failure(std::make_exception_ptr(Interrupted())), EX_BREAK);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "See ya!\n");
}

}  // namespace
}  // namespace tev
