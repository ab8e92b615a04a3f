#pragma once

// The rules every local listing applies to a directory and its entries: the whole-tree list and the
// sorted walk read directories, name entries and skip the same things the same way.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "sync/patterns.hpp"

namespace tev {
struct FileRecord;
}

namespace tev::local_entry {

// Paths are UTF-8 text inside the program and bytes in the file names' encoding at the system calls.
struct Names {
    std::string encoding;
    std::string to_fs(const std::string& text) const { return fs_deunicodise(text, encoding); }
    std::string to_text(const std::string& bytes) const { return fs_unicodise(bytes, encoding); }
};

std::string path_join(const std::string& a, const std::string& b);

// The error line for a directory that could not be read whole.
void report_unreadable(const std::string& dir, int err);

// The "/"-separated name an entry is listed under; a directory's ends with "/". with_message: the warning
// for replaced control characters.
std::string relative_name(const std::string& rel_root, const std::string& name, bool is_dir,
                          const std::string& urlencoding_mode, bool with_message = true);

// The names of one directory in the order the system gives them, as text: subdirectories (links to
// directories included, flagged) that the pruning test keeps, and the other names.
struct DirEntries {
    std::vector<std::string> subdirs;
    std::vector<char> links;  // per subdirectory: a symbolic link
    std::vector<std::string> files;
    int error = 0;  // errno when it could not be read whole (what was read is kept); a vanished one is none
};
DirEntries read_dir(const std::string& top, const Names& names, const PatternSet& patterns);

// Whether one entry of a directory is listed. kUnreadable: its status cannot be read (err), so the
// directory holding it counts as not read whole. For a listed file, st holds its status (links followed).
struct EntryCheck {
    enum Kind { kTake, kSkip, kUnreadable } kind = kTake;
    int err = 0;
};
EntryCheck check_entry(const std::string& full, const std::string& fs, const std::string& name, bool is_dir,
                       bool follow_symlinks, struct stat& st);

// Fills the record's status fields from the file full_name (st gets the status); false when it is gone.
// Throws std::system_error when the status cannot be read.
bool stat_record(const std::string& full_name, const Names& names, FileRecord& rec, struct stat& st);

// A symbolic link to its own directory or to an ancestor: never followed, with a warning.
bool links_back(const std::string& link, const Names& names);

// Each name the --files-from lists give ("-" is standard input), blanks trimmed, empty lines skipped; a
// list that cannot be opened is warned about and skipped.
void for_each_listed_name(const std::vector<std::string>& files_from,
                          const std::function<void(const std::string& line)>& take);

// A listed name below the source directory root: its subdirectory ("" for root itself) and its file name;
// none, with a warning, for a name that is not below root.
std::optional<std::pair<std::string, std::string>> listed_below(const std::string& root,
                                                                const std::string& line);

}  // namespace tev::local_entry
