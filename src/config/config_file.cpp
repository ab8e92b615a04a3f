/*
 * Turns configuration text into a map from key names to literal strings, one line at a time. The
 * constructors, one for a path and one for an open stream, feed their lines to the same parsing
 * step, which skips blank lines, comments and headers, warns about lines it cannot split, and
 * stores the rest. Key names are not checked against the known options and values stay text.
 */
#include "config/config_file.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\f' || c == '\v';
}
bool is_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

size_t skip_blanks(const std::string& s, size_t i) {
    while (i < s.size() && is_blank(s[i])) ++i;
    return i;
}

// "[name]" with at least one character inside; the rest of the line does not matter.
bool is_section_header(const std::string& line) {
    // The search for the closing bracket starts at index 2, so "[a]" passes while "[]" and "[]]"
    // do not. The opening bracket must be the very first character; an indented one makes no
    // header.
    if (line.size() < 3 || line[0] != '[' || line[1] == ']') return false;
    return line.find(']', 2) != std::string::npos;
}

// A quoted value followed only by blanks stands for the text between the quotes.
std::string unquote(const std::string& value) {
    if (value.empty() || value[0] != '"') return value;
    size_t end = value.size();
    while (end > 1 && is_blank(value[end - 1])) --end;
    // A value of "a b" in quotes with trailing blanks gives a b. A lone quote leaves end at 1 and
    // is returned as it stands, and text after the closing quote keeps the quotes in the value.
    if (end >= 2 && value[end - 1] == '"') return value.substr(1, end - 2);
    return value;
}

// The warning shows the line as read, except that a secret-bearing key keeps its value masked.
std::string printable_line(const std::string& line) {
    size_t k = skip_blanks(line, 0);
    size_t e = k;
    while (e < line.size() && is_key_char(line[e])) ++e;
    const std::string key = line.substr(k, e - k);
    if (!log::is_secret_key(key)) return line;
    const size_t v = skip_blanks(line, e);
    return line.substr(0, v) + log::mask_secret(line.substr(v));
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

ConfigParser::ConfigParser(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "r"));
    if (!f) throw std::system_error(errno, std::generic_category(), path);
    char* buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    errno = 0;
    while ((n = getline(&buf, &cap, f.get())) >= 0)
        parse_line(std::string(buf, static_cast<size_t>(n)), path);
    // getline returns -1 at end of file and on a read error alike, so ferror has to tell them
    // apart. errno is saved first because later calls may change it.
    const int err = errno;
    const bool failed = std::ferror(f.get()) != 0;
    std::free(buf);
    if (failed) throw std::system_error(err ? err : EIO, std::generic_category(), path);
}

ConfigParser::ConfigParser(std::istream& in, const std::string& name) {
    std::string line;
    while (std::getline(in, line)) parse_line(line, name);
}

std::optional<std::string> ConfigParser::get(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void ConfigParser::parse_line(std::string line, const std::string& name) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    const size_t first = skip_blanks(line, 0);
    if (first == line.size() || line[first] == '#') return;
    if (is_section_header(line)) return;

    size_t e = first;
    while (e < line.size() && is_key_char(line[e])) ++e;
    const size_t eq = skip_blanks(line, e);
    // The key scan stops at the first character outside letters, digits and underscore: "a-b = 1"
    // stops at the dash, finds no '=' there and is dropped with a warning.
    if (e == first || eq >= line.size() || line[eq] != '=') {
        log::warning(
            sformat("Ignoring invalid line in '%s': %s", name.c_str(), printable_line(line).c_str()));
        return;
    }
    const std::string key = line.substr(first, e - first);
    // For "key =" the start index equals the line's length, so substr yields an empty value, which
    // get() reports as present, unlike a missing key.
    const std::string value = unquote(line.substr(skip_blanks(line, eq + 1)));
    log::debug(sformat("ConfigParser: %s->%s", key.c_str(), printable_option_value(key, value).c_str()));
    // A later line with the same key replaces the earlier one, whichever sections the two stand
    // in.
    values_[key] = value;
}

}  // namespace tev
