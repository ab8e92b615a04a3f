/*
 * Maps a command word to its handler and runs it. One static table holds every command; the lookup
 * index, the help text and the typo suggestions are all built from it, so a new row shows up in
 * each of them. Control goes from dispatch, which finds the row and checks the argument count, to
 * call_handler, which records the running word and turns most failures into ParameterError. A word
 * that is not in the table goes to unknown_command instead, which suggests the closest words.
 */
#include "cli/commands.hpp"

#include <new>

#include <algorithm>
#include <map>

#include "cli/crash_report.hpp"
#include "cli/help.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"

namespace tev {

namespace {

// Written by call_handler just before a handler starts and not reset afterwards; empty until the
// first call.
std::string g_current_command;

// A word this close to a command (letters added, removed or changed) is taken for a typo of it.
constexpr size_t kMaxTypoDistance = 2;

// Levenshtein distance computed with a single row instead of a full table. After step i, row[j] is
// the cost of turning the first i letters of a into the first j letters of b. Swapped neighbours
// cost two changes, so "snyc" is 2 away from "sync".
size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // diagonal keeps the previous row's value at j - 1, which the loop has already overwritten
        // in row by the time it is needed.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            // The three choices are dropping a letter of a, adding a letter of b, and keeping or
            // replacing one. At this point row[j] still belongs to the previous row and row[j - 1]
            // to the current one.
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

const std::vector<Command>& get_commands_list() {
    // Built once and never changed, which find_command depends on because it keeps pointers to
    // these rows. The number closing each row is a minimum only: dispatch does not reject extra
    // arguments. Rows may share a handler, as del and rm do; such a handler can tell them apart
    // through current_command.
    static const std::vector<Command> commands = {
        {"mb", "Make bucket", "tevra://BUCKET", cmd_bucket_create, 1},
        {"rb", "Remove bucket", "tevra://BUCKET", cmd_bucket_delete, 1},
        {"ls", "List objects or buckets", "[tevra://BUCKET[/PREFIX]]", cmd_ls, 0},
        {"la", "List all object in all buckets", "", cmd_all_buckets_list_all_content, 0},
        {"put", "Put file into bucket", "FILE [FILE...] tevra://BUCKET[/PREFIX]", cmd_object_put, 2},
        {"get", "Get file from bucket", "tevra://BUCKET/OBJECT LOCAL_FILE", cmd_object_get, 1},
        {"del", "Delete file from bucket", "tevra://BUCKET/OBJECT", cmd_object_del, 1},
        {"rm", "Delete file from bucket (alias for del)", "tevra://BUCKET/OBJECT", cmd_object_del, 1},
        {"restore", "Restore file from Glacier storage", "tevra://BUCKET/OBJECT", cmd_object_restore, 1},
        {"sync",
         "Synchronize a directory tree to Tevra (checks files freshness using size and md5 checksum, unless "
         "overridden by options, see below)",
         "LOCAL_DIR tevra://BUCKET[/PREFIX] or tevra://BUCKET[/PREFIX] LOCAL_DIR or tevra://BUCKET[/PREFIX] "
         "tevra://BUCKET[/PREFIX]",
         cmd_sync, 2},
        {"du", "Disk usage by buckets", "[tevra://BUCKET[/PREFIX]]", cmd_du, 0},
        {"info", "Get various information about Buckets or Files", "tevra://BUCKET[/OBJECT]", cmd_info, 1},
        {"cp", "Copy object", "tevra://BUCKET1/OBJECT1 tevra://BUCKET2[/OBJECT2]", cmd_cp, 2},
        {"modify", "Modify object metadata", "tevra://BUCKET1/OBJECT", cmd_modify, 1},
        {"mv", "Move object", "tevra://BUCKET1/OBJECT1 tevra://BUCKET2[/OBJECT2]", cmd_mv, 2},
        {"setacl", "Modify Access control list for Bucket or Files", "tevra://BUCKET[/OBJECT]", cmd_setacl,
         1},
        {"setversioning", "Modify Bucket Versioning", "tevra://BUCKET enable|disable", cmd_setversioning, 2},
        {"setpolicy", "Modify Bucket Policy", "FILE tevra://BUCKET", cmd_setpolicy, 2},
        {"delpolicy", "Delete Bucket Policy", "tevra://BUCKET", cmd_delpolicy, 1},
        {"setcors", "Modify Bucket CORS", "FILE tevra://BUCKET", cmd_setcors, 2},
        {"delcors", "Delete Bucket CORS", "tevra://BUCKET", cmd_delcors, 1},
        {"multipart", "Show multipart uploads", "tevra://BUCKET [Id]", cmd_multipart, 1},
        {"abortmp", "Abort a multipart upload", "tevra://BUCKET/OBJECT Id", cmd_abort_multipart, 2},
        {"listmp", "List parts of a multipart upload", "tevra://BUCKET/OBJECT Id", cmd_list_multipart, 2},
        {"sign", "Sign arbitrary string using the secret key", "STRING-TO-SIGN", cmd_sign, 1},
        {"signurl", "Sign an Tevra URL to provide limited public access with expiry",
         "tevra://BUCKET/OBJECT <expiry_epoch|+expiry_offset>", cmd_signurl, 1},
        {"settagging", "Modify tagging for Bucket or Files",
         "tevra://BUCKET[/OBJECT] \"KEY=VALUE[&KEY=VALUE ...]\"", cmd_settagging, 2},
        {"gettagging", "Get tagging for Bucket or Files", "tevra://BUCKET[/OBJECT]", cmd_gettagging, 1},
        {"deltagging", "Delete tagging for Bucket or Files", "tevra://BUCKET[/OBJECT]", cmd_deltagging, 1},
        {"setlifecycle", "Upload a lifecycle policy for the bucket", "FILE tevra://BUCKET", cmd_setlifecycle,
         2},
        {"getlifecycle", "Get a lifecycle policy for the bucket", "tevra://BUCKET", cmd_getlifecycle, 1},
        {"dellifecycle", "Remove a lifecycle policy for the bucket", "tevra://BUCKET", cmd_dellifecycle, 1},
        {"help", "Show the help of one command", "[COMMAND]", cmd_help, 0},
    };
    return commands;
}

const Command* find_command(const std::string& word) {
    // Filled on the first call and kept for the rest of the run. Matching is exact, including
    // case. If two rows had the same word, the later one would win.
    static const std::map<std::string, const Command*> index = [] {
        std::map<std::string, const Command*> m;
        for (const auto& c : get_commands_list()) m[c.cmd] = &c;
        return m;
    }();
    auto it = index.find(word);
    return it == index.end() ? nullptr : it->second;
}

std::string format_commands(const std::string& progname, const std::vector<Command>& commands_list) {
    std::string help = "Commands:\n";
    for (const auto& c : commands_list) {
        help += "  " + c.label + "\n";
        help += "      " + progname + " " + c.cmd + " " + c.param + "\n";
    }
    return help;
}

const std::string& current_command() {
    return g_current_command;
}

// Keeps the words tied for the smallest distance seen so far. For "pet", put is the first row
// within reach at distance 1, get ties with it, and del at distance 2 is left out, so the result
// is put and get.
std::vector<std::string> nearest_commands(const std::string& word) {
    std::vector<std::string> nearest;
    // Starts one above the limit, so a first word at distance 2 still counts as an improvement.
    size_t best = kMaxTypoDistance + 1;
    for (const auto& c : get_commands_list()) {
        const size_t d = edit_distance(word, c.cmd);
        if (d < best) nearest.clear();
        // The limit matters while nothing close has been found: a word at distance 3 equals the
        // starting best but must not be listed. Very short input matches easily, since any two
        // letters are within two edits of every two-letter command.
        if (d <= std::min(best, kMaxTypoDistance)) nearest.push_back(c.cmd);
        best = std::min(best, d);
    }
    return nearest;
}

int unknown_command(const std::string& word) {
    std::string hint;
    // The first match brings the lead-in and later ones a comma, so "pet" ends in "Did you mean:
    // put, get?". With no match, hint stays empty and only the error line is logged.
    for (const auto& near : nearest_commands(word)) hint += (hint.empty() ? "\nDid you mean: " : ", ") + near;
    log::error(sformat("Invalid command: %s", word.c_str()) + (hint.empty() ? "" : hint + "?"));
    return EX_USAGE;
}

int dispatch(const std::vector<std::string>& positional) {
    // Nothing is logged here; the caller gets only the exit code.
    if (positional.empty()) return EX_USAGE;
    const std::string& word = positional.front();
    const Command* command = find_command(word);
    if (!command) return unknown_command(word);
    // A separate copy, because handlers take their arguments by non-const reference while
    // positional is const.
    std::vector<std::string> args(positional.begin() + 1, positional.end());
    if (static_cast<int>(args.size()) < command->argc) {
        log::error(sformat("Not enough parameters for command '%s'", word.c_str()) + "\n" +
                   command_usage(invocation_name(), *command));
        return EX_USAGE;
    }
    return call_handler(*command, args);
}

int call_handler(const Command& command, std::vector<std::string>& args) {
    // Set before the call so that the handler can already read it through current_command.
    g_current_command = command.cmd;
    const std::string prefix = "the parameters is Invalid, the error ";
    try {
        return command.func(args);
    } catch (const ExitRequest&) {
        // These handlers must stand before the one for std::exception, as the first match wins. A
        // bare throw passes on the original object, so callers can still recognise its type.
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const std::bad_alloc&) {
        // Not a parameter problem: the run ends with the out-of-memory report.
        throw;
    } catch (const std::exception& e) {
        // Only the text of the failure survives; its type is replaced by ParameterError, so code
        // above this point cannot tell, for instance, a network failure from a bad argument.
        throw ParameterError(prefix + e.what());
    } catch (...) {
        throw ParameterError(prefix + "unknown failure");
    }
}

}  // namespace tev
