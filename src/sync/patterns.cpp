/*
 * Turns exclude and include rules into compiled PCRE2 expressions and applies them to names. Rules
 * come from a given list and from rule files; globs are first translated to expressions, and each
 * rule becomes a Pattern that is compiled once and then searched. A name is excluded when an
 * exclude rule finds it and no include rule does, whatever order the rules came in.
 * filter_exclude_include splits a whole listing this way, while handle_exclude_include_walk_dir
 * decides on one directory and heeds only rules whose text ends at a slash.
 */
#include "sync/patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev {

// Owns the compiled expression. A copy of this struct would free the same code twice, so it is
// held through a shared pointer.
struct Pattern::Code {
    pcre2_code* code = nullptr;
    bool jit = false;
    ~Code() { pcre2_code_free(code); }
};

namespace {

// The end-of-text anchor of the expression language the patterns are written in matches only at the
// very end; PCRE2 spells that \z (its \Z also matches before a final newline).
std::string engine_expression(const std::string& expression) {
    std::string out;
    out.reserve(expression.size());
    for (size_t i = 0; i < expression.size(); ++i) {
        // An escape is consumed as a pair, so \Z becomes \z, but in \\Z the two backslashes go
        // together and the Z stays a plain letter. A lone backslash at the end is copied as it is
        // and left to the compiler.
        if (expression[i] == '\\' && i + 1 < expression.size()) {
            out += '\\';
            out += expression[i + 1] == 'Z' ? 'z' : expression[i + 1];
            ++i;
        } else {
            out += expression[i];
        }
    }
    return out;
}

// One match block per thread, grown to what the expression needs.
pcre2_match_data* match_data() {
    struct Holder {
        pcre2_match_data* md = pcre2_match_data_create(1, nullptr);
        ~Holder() { pcre2_match_data_free(md); }
    };
    thread_local Holder holder;
    return holder.md;
}

// Strict enough for choosing the matcher: well-formed lead and continuation bytes.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Continuation bytes, the overlong leads 0xc0 and 0xc1, and 0xf8 upwards get length 0 and
        // fail. A lead of 0xc3 gets 2, so one byte from 0x80 to 0xbf must follow; a character cut
        // off by the end fails too.
        size_t len = c >= 0xf8 ? 0 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
        if (len == 0 || i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        i += len;
    }
    return true;
}

size_t utf8_length(unsigned char lead) {
    if (lead >= 0xf0) return 4;
    if (lead >= 0xe0) return 3;
    if (lead >= 0xc0) return 2;
    return 1;
}

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

}  // namespace

// Compiles the translated expression but keeps the text as given, because is_dir_pattern looks for
// the \Z that the translation replaces. An expression that does not compile throws ParameterError.
Pattern::Pattern(const std::string& expression) : text_(expression) {
    const std::string engine = engine_expression(expression);
    int err = 0;
    PCRE2_SIZE offset = 0;
    // Names that are not valid UTF-8 still match byte for byte where they can, never fail the search.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(engine.data()), engine.size(),
                                     PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
    if (!code) {
        PCRE2_UCHAR buf[256];
        pcre2_get_error_message(err, buf, sizeof buf);
        throw ParameterError(sformat("Invalid regular expression '%s': %s at position %zu",
                                     log_safe(expression).c_str(), reinterpret_cast<const char*>(buf),
                                     static_cast<size_t>(offset)));
    }
    auto c = std::make_shared<Code>();
    c->code = code;
    // A failed JIT compilation is no error: search then uses the interpreter.
    c->jit = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
    code_ = std::move(c);
}

bool Pattern::search(std::string_view subject) const {
    const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
    // The JIT matcher misses some matches in names that are not valid UTF-8; the interpreter is right.
    const int rc = code_->jit && valid_utf8(subject)
                       ? pcre2_jit_match(code_->code, s, subject.size(), 0, 0, match_data(), nullptr)
                       : pcre2_match(code_->code, s, subject.size(), 0, PCRE2_NO_JIT, match_data(), nullptr);
    // Zero is a match as well: it means the expression has more groups than the match block has
    // room for. Negative results, no match and matching errors alike, count as not found.
    return rc >= 0;
}

bool Pattern::is_dir_pattern() const {
    return ends_with(text_, "/)$") || ends_with(text_, "/)\\Z") || ends_with(text_, "\\/$") ||
           ends_with(text_, "\\/\\Z(?ms)");
}

PatternSet& configured_patterns() {
    static PatternSet set;
    return set;
}

// Both * and ? also match a slash, so a*z finds a/b/z.
std::string glob_to_regex(std::string_view pat) {
    std::string res;
    const size_t n = pat.size();
    size_t i = 0;
    while (i < n) {
        const char c = pat[i++];
        if (c == '*') {
            res += ".*";
        } else if (c == '?') {
            res += '.';
        } else if (c == '[') {
            size_t j = i;
            if (j < n && pat[j] == '!') ++j;
            // A ] directly after [ or [! is a member of the set, not its end: []a] holds ] and a.
            // The set is therefore never empty.
            if (j < n && pat[j] == ']') ++j;
            while (j < n && pat[j] != ']') ++j;
            // Without a closing bracket the [ is literal, and translation resumes right after it:
            // [ab gives \[ab.
            if (j >= n) {
                res += "\\[";
                continue;
            }
            std::string stuff;
            for (char s : pat.substr(i, j - i)) {
                stuff += s;
                if (s == '\\') stuff += '\\';
            }
            i = j + 1;
            // Only a leading ! negates. A leading ^ is literal in a glob but would negate in the
            // expression, so it is escaped: [!a] gives [^a], and [^a] gives [\^a].
            if (!stuff.empty() && stuff[0] == '!')
                stuff[0] = '^';
            else if (!stuff.empty() && stuff[0] == '^')
                stuff.insert(0, "\\");
            res += '[' + stuff + ']';
        } else if (c == '\0') {
            res += "\\000";
        } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
            res += c;
        } else {
            // A multi-byte character is escaped whole, keeping the expression valid UTF-8.
            const size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), n - i + 1);
            res += '\\';
            res.append(pat.substr(i - 1, len));
            i += len - 1;
        }
    }
    return "(?s:" + res + ")\\Z";
}

// Appends the file's rules to the given ones in file order. Lines are trimmed first, so an
// indented # still starts a comment. A file that cannot be opened or read throws.
std::vector<std::string> process_patterns_from_file(const std::string& fname,
                                                    std::vector<std::string> patterns) {
    std::ifstream in(fname);
    if (!in) throw std::system_error(errno, std::generic_category(), fname);
    std::string line;
    while (std::getline(in, line)) {
        const std::string pattern(trim(line));
        if (pattern.empty() || pattern[0] == '#') continue;
        log::debug(sformat("%s: adding rule: %s", log_safe(fname).c_str(), log_safe(pattern).c_str()));
        patterns.push_back(pattern);
    }
    // getline stops the same way at the end and on a read error; this check keeps a partly read
    // file from passing as complete. EIO stands in when errno is not set.
    if (in.bad()) throw std::system_error(errno ? errno : EIO, std::generic_category(), fname);
    return patterns;
}

// is_glob applies to the lines of the files as well as to the given patterns. Given patterns come
// first, then each file's in turn.
PatternList process_patterns(const std::vector<std::string>& patterns,
                             const std::vector<std::string>& pattern_files, bool is_glob,
                             const std::string& option_txt) {
    std::vector<std::string> all = patterns;
    for (const auto& fname : pattern_files) {
        log::debug(sformat("processing --%s-from %s", option_txt.c_str(), log_safe(fname).c_str()));
        all = process_patterns_from_file(fname, std::move(all));
    }
    PatternList out;
    out.reserve(all.size());
    for (const auto& pattern : all) {
        log::debug(sformat("processing %s rule: %s", option_txt.c_str(), log_safe(pattern).c_str()));
        out.emplace_back(is_glob ? glob_to_regex(pattern) : pattern);
    }
    return out;
}

namespace {

// The result points into the list, so it is valid only while the list is unchanged.
const Pattern* first_found(const PatternList& list, std::string_view name, bool dirs_only) {
    for (const auto& p : list)
        if ((!dirs_only || p.is_dir_pattern()) && p.search(name)) return &p;
    return nullptr;
}

}  // namespace

// Moves the excluded entries out of list and returns them. With exclude *.log and include
// keep.log, a.log is moved and keep.log stays. With debug logging on, the names are checked even
// without exclude rules, just to log them.
FileDict filter_exclude_include(FileDict& list, const PatternSet& patterns) {
    FileDict excluded(false);
    const bool debug = log::enabled(log::DEBUG);
    if (debug) log::debug("Applying --exclude/--include");
    if (patterns.exclude.empty() && !debug) return excluded;  // nothing can be excluded
    for (const auto& name : list.keys()) {
        if (debug) log::debug(sformat("CHECK: '%s'", log_safe(name).c_str()));
        bool exclude = false;
        if (const Pattern* p = first_found(patterns.exclude, name, false)) {
            if (debug) log::debug(sformat("EXCL-MATCH: '%s'", log_safe(p->text()).c_str()));
            exclude = true;
            if (const Pattern* q = first_found(patterns.include, name, false)) {
                if (debug) log::debug(sformat("INCL-MATCH: '%s'", log_safe(q->text()).c_str()));
                exclude = false;
            }
        }
        if (debug) log::debug(sformat(exclude ? "EXCLUDE: '%s'" : "PASS: '%s'", log_safe(name).c_str()));
        if (exclude) {
            excluded.set(name, std::move(list.at(name)));
            list.erase(name);
        }
    }
    return excluded;
}

// True when the directory is excluded. Rules made from globs such as tmp/ match only if dir_text
// ends with a slash.
bool handle_exclude_include_walk_dir(const std::string& dir_text, const PatternSet& patterns) {
    const bool debug = log::enabled(log::DEBUG);
    if (patterns.exclude.empty() && !debug) return false;
    const std::string shown = debug ? log_safe(dir_text) : std::string();
    if (debug) log::debug(sformat("CHECK: '%s'", shown.c_str()));
    bool exclude = false;
    if (const Pattern* p = first_found(patterns.exclude, dir_text, true)) {
        if (debug) log::debug(sformat("EXCL-MATCH: '%s'", log_safe(p->text()).c_str()));
        exclude = true;
        for (const auto& q : patterns.include) {
            // An include for something inside does not bring the directory back: with exclude
            // tmp/, include tmp/keep.txt is passed over here and tmp/ stays excluded, while
            // include tmp/ would keep it.
            if (!q.is_dir_pattern()) continue;
            if (debug) log::debug(sformat("INCL-TEST: '%s' ~ %s", shown.c_str(), log_safe(q.text()).c_str()));
            if (q.search(dir_text)) {
                if (debug) log::debug(sformat("INCL-MATCH: '%s'", log_safe(q.text()).c_str()));
                exclude = false;
                break;
            }
        }
    }
    if (debug) log::debug(sformat(exclude ? "EXCLUDE: '%s'" : "PASS: '%s'", shown.c_str()));
    return exclude;
}

}  // namespace tev
