/*
 * Builds JSON objects as text, one field at a time, and escapes strings down to printable ASCII.
 * Each field method ends in the private name(), which writes the opening brace or comma, the
 * quoted name and the colon; the value follows directly. Because the partial text is the builder's
 * only state, an empty text means that no field has been written yet. take() closes the object and
 * leaves the builder ready for another.
 */
#include "common/json_line.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <utility>

#include "common/utf8.hpp"

namespace tev {

namespace {

constexpr char kHex[] = "0123456789abcdef";
// The characters JSON escapes with a letter, and the letter.
constexpr std::pair<char, char> kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};

void append_u_escape(std::string& out, uint32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// The code point of a valid UTF-8 sequence of `len` bytes.
uint32_t code_point(std::string_view s, int len) {
    // Indexed by sequence length, this strips the length marker from the lead byte. For C3 A9,
    // 0xC3 & 0x1F is 3, and (3 << 6) | 0x29 gives 0xE9.
    static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
    uint32_t cp = static_cast<unsigned char>(s[0]) & kLeadBits[len];
    for (int i = 1; i < len; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return cp;
}

}  // namespace

void append_json_string(std::string& out, std::string_view bytes) {
    out += '"';
    for (size_t i = 0; i < bytes.size();) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) {
                out += static_cast<char>(c);
                continue;
            }
            auto named = std::find_if(std::begin(kShortEscapes), std::end(kShortEscapes),
                                      [c](const auto& e) { return e.first == static_cast<char>(c); });
            if (named != std::end(kShortEscapes)) {
                out += '\\';
                out += named->second;
            } else {
                // DEL too: no control character reaches the terminal.
                append_u_escape(out, c);
            }
            continue;
        }
        // A positive result is the length of a valid sequence; a negative one is the count of
        // bytes to escape singly, so -2 consumes two bytes.
        const int len = utf8_sequence(bytes, i);
        if (len < 0) {
            for (int k = 0; k < -len; ++k, ++i)
                append_u_escape(out, 0xDC00 | static_cast<unsigned char>(bytes[i]));
            continue;
        }
        const uint32_t cp = code_point(bytes.substr(i), len);
        i += static_cast<size_t>(len);
        if (cp < 0x10000) {
            append_u_escape(out, cp);
        } else {
            append_u_escape(out, 0xD800 | ((cp - 0x10000) >> 10));
            append_u_escape(out, 0xDC00 | ((cp - 0x10000) & 0x3FF));
        }
    }
    out += '"';
}

// Names aren't checked for duplicates: one given twice appears twice in the object.
void JsonLine::name(std::string_view name) {
    text_ += text_.empty() ? '{' : ',';
    append_json_string(text_, name);
    text_ += ':';
}

JsonLine& JsonLine::str(std::string_view name, std::string_view value) {
    this->name(name);
    append_json_string(text_, value);
    return *this;
}

JsonLine& JsonLine::str_or_null(std::string_view name, const std::optional<std::string>& value) {
    return value ? str(name, std::string_view(*value)) : null(name);
}

JsonLine& JsonLine::nonempty_or_null(std::string_view name, std::string_view value) {
    return value.empty() ? null(name) : str(name, value);
}

JsonLine& JsonLine::num(std::string_view name, int64_t value) {
    return raw(name, std::to_string(value));
}

JsonLine& JsonLine::real(std::string_view name, double value) {
    // JSON has no text for infinity or NaN.
    if (!std::isfinite(value)) return null(name);
    char buf[32];
    // Large values switch to an exponent, which JSON also accepts: 1234567 is written as
    // 1.23457e+06.
    std::snprintf(buf, sizeof buf, "%.6g", value);
    return raw(name, buf);
}

JsonLine& JsonLine::num_or_null(std::string_view name, const std::optional<int64_t>& value) {
    return value ? num(name, *value) : null(name);
}

// The digits go in unquoted and unchecked, so the caller must pass a valid JSON number; an empty
// text would leave the field without a value.
JsonLine& JsonLine::digits(std::string_view name, std::string_view decimal) {
    return raw(name, decimal);
}

JsonLine& JsonLine::boolean(std::string_view name, bool value) {
    return raw(name, value ? "true" : "false");
}

JsonLine& JsonLine::null(std::string_view name) {
    return raw(name, "null");
}

JsonLine& JsonLine::raw(std::string_view name, std::string_view json) {
    this->name(name);
    text_ += json;
    return *this;
}

std::string JsonLine::take() {
    std::string out = std::move(text_);
    // A moved-from string has an unspecified value, and name() relies on empty text to start a new
    // object.
    text_.clear();
    out += out.empty() ? "{}" : "}";
    return out;
}

}  // namespace tev
