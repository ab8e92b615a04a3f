/*
 * Turns decimal text into 64-bit integers and back, without ever letting a value wrap. Every
 * reader strips at most one sign, then hands the digits to one loop that checks them against a
 * limit, so the sign decides which limit applies. Failures travel as an enum until the public
 * functions turn them into an empty optional or an exception.
 */
#include "common/integers.hpp"

#include <limits>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

enum class Failure { None, Empty, NotDecimal, OutOfRange };

// Accumulates the digits of `text` into a magnitude no larger than `limit`.
Failure read_magnitude(std::string_view text, uint64_t limit, uint64_t& out) {
    // Reached when the text was a sign alone, such as "+": the callers have already reported truly
    // empty text as Empty.
    if (text.empty()) return Failure::NotDecimal;
    uint64_t value = 0;
    bool overflow = false;
    for (char c : text) {
        if (c < '0' || c > '9') return Failure::NotDecimal;
        // The test below asks whether value * 10 + digit would pass the limit without computing
        // it. With limit 9223372036854775807 and value 922337203685477580, digit 7 still fits, but
        // digit 8 lowers the quotient to 922337203685477579 and counts as overflow.
        const auto digit = static_cast<uint64_t>(c - '0');
        // Keep scanning after an overflow so that "99999x" is reported as malformed, not as too big.
        if (overflow || value > (limit - digit) / 10) {
            overflow = true;
            continue;
        }
        value = value * 10 + digit;
    }
    if (overflow) return Failure::OutOfRange;
    // `out` is written on success only.
    out = value;
    return Failure::None;
}

Failure read_signed(std::string_view text, int64_t& out) {
    if (text.empty()) return Failure::Empty;
    const bool negative = text.front() == '-';
    if (text.front() == '+' || negative) text.remove_prefix(1);
    // The negative range is one larger than the positive one.
    const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
    uint64_t magnitude = 0;
    if (Failure f = read_magnitude(text, limit, magnitude); f != Failure::None) return f;
    // Negating in unsigned arithmetic keeps the lowest value reachable: magnitude 2^63 has no
    // positive int64_t to negate, but 0 - 2^63 converts to INT64_MIN.
    out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
    return Failure::None;
}

Failure read_unsigned(std::string_view text, uint64_t& out) {
    if (text.empty()) return Failure::Empty;
    // A "-" is left in place, so the digit loop refuses it as not decimal, even in "-0".
    if (text.front() == '+') text.remove_prefix(1);
    return read_magnitude(text, std::numeric_limits<uint64_t>::max(), out);
}

[[noreturn]] void refuse(std::string_view text, std::string_view what, Failure failure) {
    const char* reason = failure == Failure::Empty        ? "empty"
                         : failure == Failure::OutOfRange ? "out of range"
                                                          : "not a decimal number";
    throw std::invalid_argument(sformat("Invalid %.*s %s: %s", static_cast<int>(what.size()), what.data(),
                                        quoted_repr(text).c_str(), reason));
}

}  // namespace

std::optional<int64_t> parse_int64(std::string_view text) {
    int64_t value = 0;
    if (read_signed(text, value) != Failure::None) return std::nullopt;
    return value;
}

std::optional<uint64_t> parse_uint64(std::string_view text) {
    uint64_t value = 0;
    if (read_unsigned(text, value) != Failure::None) return std::nullopt;
    return value;
}

int64_t to_int64(std::string_view text, std::string_view what) {
    int64_t value = 0;
    if (Failure f = read_signed(text, value); f != Failure::None) refuse(text, what, f);
    return value;
}

uint64_t to_uint64(std::string_view text, std::string_view what) {
    uint64_t value = 0;
    if (Failure f = read_unsigned(text, value); f != Failure::None) refuse(text, what, f);
    return value;
}

std::optional<int64_t> read_object_size(std::string_view text) {
    // Stays empty for empty or signed text, which the check after the parse then refuses.
    std::optional<uint64_t> size;
    // A sign is not part of a plain size.
    if (!text.empty() && text.front() >= '0' && text.front() <= '9') size = parse_uint64(text);
    if (!size || *size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(*size);
}

int64_t parse_object_size(std::string_view text) {
    std::optional<int64_t> size = read_object_size(text);
    if (!size)
        throw S3ResponseError("Malformed object size returned from remote server: " + quoted_repr(text));
    return *size;
}

std::string to_decimal(unsigned __int128 value) {
    // The largest 128-bit value has 39 digits; they are filled in from the end of the buffer.
    char buf[40];
    char* p = buf + sizeof buf;
    // The body runs before the test so that 0 gives "0" and not an empty string.
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    return std::string(p, buf + sizeof buf);
}

int64_t saturating_add(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    // A sum overflows only when both operands have the same sign, so the sign of b alone tells
    // which limit was passed.
    return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace tev
