#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tev {

// Response header pairs to a map keyed by the lower-cased name; a repeated name keeps its last value.
std::map<std::string, std::string> convertHeaderTupleListToDict(
    const std::vector<std::pair<std::string, std::string>>& headers);

// The system's text for an error number (strerror), safe from any thread.
std::string errno_text(int err);

// True when the path names a directory, following links; false when it is anything else or missing.
bool is_directory(const std::string& path);

// Creates the directory and its missing parents; true when it exists afterwards. Never throws: failures
// are logged at debug level. The path is given in the file system's encoding.
bool mkdir_with_parents(const std::string& dir_name);

// Text guaranteed to be displayable in `encoding`: characters it cannot hold, and invalid UTF-8, become "?".
std::string unicodise_safe(std::string_view text, std::string_view encoding);

// Caret notation for control characters; warns about the replacements unless the mode is "fixbucket".
std::string replace_nonprintables(std::string_view text, std::string_view urlencoding_mode);

}  // namespace tev
