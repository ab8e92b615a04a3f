#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tev {

// The one decimal integer reader of the program. The whole text must be an optional sign followed by
// ASCII digits: no blanks, no base prefixes, no digit separators. Callers that accept surrounding
// blanks trim first. A value outside the type's range gives none, never a wrapped number.

// Signed: "+" or "-" allowed; "-0" is 0.
std::optional<int64_t> parse_int64(std::string_view text);
// Unsigned: "+" allowed; any "-" is refused.
std::optional<uint64_t> parse_uint64(std::string_view text);

// The same, throwing std::invalid_argument that names what was being read, e.g.
// "Invalid Content-Length '12x': not a decimal number" or "... '99999999999999999999': out of range".
int64_t to_int64(std::string_view text, std::string_view what);
uint64_t to_uint64(std::string_view text, std::string_view what);

// An object size from the service: a plain decimal (digits only) within the signed 64-bit range that
// file sizes have. Anything else throws S3ResponseError, since the answer cannot be used.
int64_t parse_object_size(std::string_view text);
// The same, none for a text that is no such size.
std::optional<int64_t> read_object_size(std::string_view text);

// a + b, held at the type's limit instead of wrapping: totals of sizes a listing gives can pass 2^63.
int64_t saturating_add(int64_t a, int64_t b);

// Exact decimal text of a 128-bit unsigned value (sums of 64-bit sizes never wrap in it).
std::string to_decimal(unsigned __int128 value);

}  // namespace tev
