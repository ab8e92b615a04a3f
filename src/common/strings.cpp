/*
 * Maps ASCII case, trims, splits, joins and replaces text, converts hexadecimal and checks HTTP
 * header parts, byte by byte and without shared state. The case-insensitive tests fold both sides
 * through lower_char, and parse_hex builds on hex_value. The trimming functions return views, so
 * the caller must keep the original text alive.
 */
#include "common/strings.hpp"

#include <algorithm>
#include <cstring>

namespace tev {

namespace {

char lower_char(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

char upper_char(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string to_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_char(c);
    return out;
}

std::string to_upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = upper_char(c);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // With equal sizes, the prefix test covers the whole of both strings.
    return a.size() == b.size() && istarts_with(a, b);
}

bool istarts_with(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower_char(s[i]) != lower_char(prefix[i])) return false;
    return true;
}

std::string_view trim(std::string_view s, std::string_view chars) {
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos) return {};
    // A character to keep exists at b, so the search from the end cannot fail here.
    return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

namespace {
constexpr std::string_view kQuotes = "\"'";
}  // namespace

std::string_view trim_quotes(std::string_view s) {
    return trim(s, kQuotes);
}

std::string erase_quotes(std::string s) {
    std::erase_if(s, [](char c) { return kQuotes.find(c) != std::string_view::npos; });
    return s;
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (from.empty()) return s;
    // The search resumes behind the inserted text, so a `to` that contains `from` is not replaced
    // again: "a" to "aa" turns "aba" into "aabaa".
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
        s.replace(pos, from.size(), to);
    return s;
}

std::vector<std::string> split(std::string_view s, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t pos; (pos = s.find(sep, start)) != std::string_view::npos; start = pos + 1)
        out.emplace_back(s.substr(start, pos - start));
    out.emplace_back(s.substr(start));
    return out;
}

std::string join(const std::vector<std::string>& parts, char sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += sep;
        out += parts[i];
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Unsigned, because a negative char would give a negative index for bytes from 0x80 up.
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0f]);
    }
    return out;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool parse_hex(std::string_view hex, unsigned char* out, size_t n) {
    if (hex.size() != 2 * n) return false;
    // Decoding goes through a local buffer so that a bad digit near the end leaves out untouched;
    // this also limits n to 64.
    unsigned char bytes[64];
    if (n > sizeof bytes) return false;
    for (size_t i = 0; i < n; ++i) {
        const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    std::memcpy(out, bytes, n);
    return true;
}

bool is_http_token(std::string_view s) {
    auto token_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    };
    // all_of is true for an empty range, hence the separate test.
    return !s.empty() && std::all_of(s.begin(), s.end(), token_char);
}

std::string unsendable_header_chars(std::string_view value) {
    std::string bad;
    for (char c : value)
        if (c == '\r' || c == '\n' || c == '\0') bad += c;
    return bad;
}

}  // namespace tev
