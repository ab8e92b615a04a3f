#pragma once

#include <string>
#include <string_view>
#include <vector>

// Byte-string helpers. Case mapping touches ASCII letters only, whatever the locale, so UTF-8 text and
// protocol tokens (header names, host names) are never altered beyond A-Z.
namespace tev {

inline constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

// Equality and prefix test ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);
bool istarts_with(std::string_view s, std::string_view prefix);

// `s` without leading and trailing characters from `chars`; a view into `s`.
std::string_view trim(std::string_view s, std::string_view chars = kBlanks);

// `s` without the quote characters (" and ') at its ends, as an ETag header or listing field sends them.
std::string_view trim_quotes(std::string_view s);
// `s` with every quote character (" and ') removed, wherever it stands.
std::string erase_quotes(std::string s);

std::string replace_all(std::string s, std::string_view from, std::string_view to);

// Pieces between separators: "a//b" gives {"a", "", "b"}, "" gives {""}.
std::vector<std::string> split(std::string_view s, char sep);
std::string join(const std::vector<std::string>& parts, char sep);

// An HTTP token (a header name): one or more of A-Z a-z 0-9 and !#$%&'*+-.^_`|~.
bool is_http_token(std::string_view s);
// The characters of a header value that would break the message framing (CR, LF, NUL), in order;
// empty when the value can be sent.
std::string unsendable_header_chars(std::string_view value);

// Two lower-case hexadecimal digits per byte.
std::string to_hex(std::string_view bytes);
// 0-15 for a hexadecimal digit of either case, -1 for anything else.
int hex_value(char c);
// The bytes of exactly 2 * n hexadecimal digits of either case; false (out untouched) for any other text.
bool parse_hex(std::string_view hex, unsigned char* out, size_t n);

}  // namespace tev
