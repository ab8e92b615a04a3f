#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_dict.hpp"

namespace tev {

// One compiled include or exclude expression with the text the debug lines show.
class Pattern {
  public:
    // Perl-style expression. Throws ParameterError when it does not compile.
    explicit Pattern(const std::string& expression);

    const std::string& text() const { return text_; }
    // Whether the expression is found anywhere in `subject` (unanchored search).
    bool search(std::string_view subject) const;
    // Expressions that end in a "/" anchored at the end take part in pruning directories.
    bool is_dir_pattern() const;

  private:
    struct Code;
    std::shared_ptr<const Code> code_;
    std::string text_;
};

using PatternList = std::vector<Pattern>;

// The compiled --exclude/--rexclude and --include/--rinclude options, in option order.
struct PatternSet {
    PatternList exclude;
    PatternList include;
    bool empty() const { return exclude.empty() && include.empty(); }
};

// The process-wide set the entry point compiles at start-up and the list builders filter with.
PatternSet& configured_patterns();

// Expression text of a glob: "*" and "?" also match "/", [...] sets, everything else literal, anchored at
// the end of the name only.
std::string glob_to_regex(std::string_view glob);

// Compiles the patterns given directly, then those of each file in order. Globs are
// translated first when is_glob. option_txt ("exclude", "rinclude", ...) only names them in debug lines.
// Throws ParameterError for an invalid expression and std::system_error for an unreadable file.
PatternList process_patterns(const std::vector<std::string>& patterns,
                             const std::vector<std::string>& pattern_files, bool is_glob,
                             const std::string& option_txt);

// Appends the non-blank, non-comment lines of a pattern file, trimmed. Throws std::system_error.
std::vector<std::string> process_patterns_from_file(const std::string& fname,
                                                    std::vector<std::string> patterns);

// Moves the entries an exclude pattern finds and no include pattern rescues from `list` into the
// returned list (case-sensitive).
FileDict filter_exclude_include(FileDict& list, const PatternSet& patterns);
inline FileDict filter_exclude_include(FileDict& list) {
    return filter_exclude_include(list, configured_patterns());
}

// The pruning test of the local walk: whether the directory `dir_text` (a path ending in a separator)
// is excluded by the directory patterns.
bool handle_exclude_include_walk_dir(const std::string& dir_text, const PatternSet& patterns);

}  // namespace tev
