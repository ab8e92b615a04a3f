/*
 * Converts text between UTF-8 and other encodings and escapes it for URLs and diagnostics. The
 * base_ conversions substitute what they cannot convert, while the fs_ ones return their whole
 * input unchanged at the first failure. Both reach iconv through a per-thread cache of
 * descriptors, and skip it when the encoding is a spelling of UTF-8. The terminal encoding is
 * process-wide state behind a mutex, with an atomic flag beside it for the UTF-8 case.
 */
#include "common/text.hpp"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/utf8.hpp"

namespace tev {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// Case, hyphens and underscores do not count, so "UTF-8", "utf_8" and "Utf8" all match. An empty
// name counts as UTF-8 too.
bool is_utf8_name(std::string_view enc) {
    std::string name = to_lower(enc);
    std::erase_if(name, [](char c) { return c == '-' || c == '_'; });
    return name.empty() || name == "utf8";
}

// A positive result of utf8_sequence is the length of a sequence to copy; otherwise its negation
// is the number of bytes that one U+FFFD replaces. A result of 0 would stop i from advancing.
std::string sanitize_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        int n = utf8_sequence(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out.append(kReplacementChar);
            i += -n;
        }
    }
    return out;
}

// The value iconv_open returns on failure.
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// Opening a converter costs more than converting a line, so each pair is opened once. A descriptor
// carries conversion state and must not be shared, hence one cache per thread.
class IconvCache {
  public:
    IconvCache() = default;
    IconvCache(const IconvCache&) = delete;
    IconvCache& operator=(const IconvCache&) = delete;
    ~IconvCache() {
        for (auto& [pair, cd] : open_)
            if (cd != kNoConverter) iconv_close(cd);
    }
    // The converter, reset to its initial state; kNoConverter when iconv does not know the pair.
    iconv_t get(const char* to, const char* from) {
        // The newline keeps pairs apart that would otherwise join to the same key, such as "ab"
        // with "c" and "a" with "bc".
        std::string key = std::string(to) + '\n' + from;
        auto it = open_.find(key);
        // A failed open is stored as well, so an unknown pair is looked up in iconv once per
        // thread.
        if (it == open_.end()) it = open_.emplace(std::move(key), iconv_open(to, from)).first;
        // Null input resets the descriptor; the previous conversion may have left it in a shifted
        // state.
        if (it->second != kNoConverter) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
        return it->second;
    }

  private:
    std::map<std::string, iconv_t> open_;
};

iconv_t converter(const char* to, const char* from) {
    thread_local IconvCache cache;
    return cache.get(to, from);
}

// Converts with iconv; on an invalid sequence appends `replacement` and skips `skip(pos)` input bytes.
template <typename Skip>
bool iconv_convert(std::string_view in, const char* to, const char* from, std::string_view replacement,
                   Skip skip, std::string& out) {
    iconv_t cd = converter(to, from);
    // The caller sees false only for an unknown pair, and out is then untouched. Invalid input
    // still gives true.
    if (cd == kNoConverter) return false;
    out.clear();
    char buf[4096];
    char* inp = const_cast<char*>(in.data());
    size_t inleft = in.size();
    while (inleft > 0) {
        char* outp = buf;
        size_t outleft = sizeof(buf);
        size_t rc = iconv(cd, &inp, &inleft, &outp, &outleft);
        out.append(buf, outp - buf);
        if (rc != static_cast<size_t>(-1)) continue;
        // Only buf is full. Its content is already in out, so the next round continues from inp
        // with the buffer empty.
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL (truncated at the end): replace and move on.
        out.append(replacement);
        // skip must return at least 1, or the same bytes would fail again without end. The minimum
        // keeps inleft from wrapping below zero.
        size_t n = std::min(inleft, skip(std::string_view(inp, inleft)));
        inp += n;
        inleft -= n;
    }
    char* outp = buf;
    size_t outleft = sizeof(buf);
    // Null input with an output buffer flushes the converter: stateful encodings such as
    // ISO-2022-JP may need a closing shift sequence.
    iconv(cd, nullptr, nullptr, &outp, &outleft);
    out.append(buf, outp - buf);
    return true;
}

// The character set of the terminal. The UTF-8 flag is read without the lock: results pass unchanged
// in the usual case.
struct TerminalEncoding {
    std::mutex mutex;
    std::string name = "UTF-8";
    std::atomic<bool> utf8{true};
};

TerminalEncoding& terminal() {
    static TerminalEncoding t;
    return t;
}

}  // namespace

namespace {

// Appends `c`, a control character written as \n, \r, \t or \xNN.
void append_escaped(std::string& out, char c) {
    // As a signed char, a UTF-8 byte from 0x80 up would be negative, fall below 0x20 and be
    // escaped.
    auto b = static_cast<uint8_t>(c);
    if (c == '\n') {
        out += "\\n";
    } else if (c == '\r') {
        out += "\\r";
    } else if (c == '\t') {
        out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
        out += sformat("\\x%02x", b);
    } else {
        out += c;
    }
}

}  // namespace

std::string log_safe(std::string_view text, size_t limit) {
    size_t keep = std::min(text.size(), limit);
    // Back off to the start of a character: continuation bytes are 10xxxxxx.
    if (keep < text.size())
        while (keep > 0 && (static_cast<uint8_t>(text[keep]) & 0xC0) == 0x80) --keep;
    std::string out;
    out.reserve(keep + 16);
    for (char c : text.substr(0, keep)) append_escaped(out, c);
    // The count is taken after backing off: "é" (C3 A9) with a limit of 1 moves keep from 1 to 0
    // and gives "...(2 more bytes)".
    if (keep < text.size()) out += sformat("...(%zu more bytes)", text.size() - keep);
    return out;
}

std::string quoted_repr(std::string_view value) {
    std::string out = "'";
    for (char c : value) {
        // The value's own quotes and backslashes are marked, so they cannot be taken for the
        // closing quote or for an escape added here.
        if (c == '\'' || c == '\\') out += '\\';
        append_escaped(out, c);
    }
    return out + "'";
}

std::string base_unicodise(std::string_view bytes, std::string_view encoding, bool silent) {
    std::string enc = encoding.empty() ? "UTF-8" : std::string(encoding);
    if (!silent) log::debug(sformat("Unicodising %s using %s", quoted_repr(bytes).c_str(), enc.c_str()));
    if (!is_utf8_name(enc)) {
        std::string out;
        // Skipping a single byte lets decoding resume at the very next one, at the price of one
        // U+FFFD per rejected byte.
        auto skip_one = [](std::string_view) -> size_t { return 1; };
        if (iconv_convert(bytes, "UTF-8", enc.c_str(), kReplacementChar, skip_one, out)) return out;
        log::debug(sformat("Unknown encoding %s, using UTF-8", enc.c_str()));
    }
    return sanitize_utf8(bytes);
}

std::string base_deunicodise(std::string_view text, std::string_view encoding, bool silent) {
    std::string enc = encoding.empty() ? "UTF-8" : std::string(encoding);
    if (!silent) log::debug(sformat("DeUnicodising %s using %s", quoted_repr(text).c_str(), enc.c_str()));
    if (!is_utf8_name(enc)) {
        std::string out;
        // The input is UTF-8, so a whole character is skipped: an "é" that cannot be encoded gives
        // one "?", not two.
        auto skip_char = [](std::string_view rest) -> size_t {
            int n = utf8_sequence(rest, 0);
            return n > 0 ? n : -n;
        };
        if (iconv_convert(text, enc.c_str(), "UTF-8", "?", skip_char, out)) return out;
        log::debug(sformat("Unknown encoding %s, using UTF-8", enc.c_str()));
    }
    return std::string(text);
}

namespace {

// A conversion that gives up at the first sequence it cannot convert; none then.
std::optional<std::string> strict_convert(std::string_view in, const char* to, const char* from) {
    // iconv_convert returns true even after a replacement, so this flag is what reveals a loss.
    // Returning the full remaining size ends its loop at once.
    bool failed = false;
    std::string out;
    auto give_up = [&failed](std::string_view rest) -> size_t {
        failed = true;
        return rest.size();
    };
    if (!iconv_convert(in, to, from, "", give_up, out) || failed) return std::nullopt;
    return out;
}

}  // namespace

std::string fs_unicodise(std::string_view bytes, std::string_view encoding) {
    if (encoding.empty() || is_utf8_name(std::string(encoding))) return std::string(bytes);
    // All or nothing: one undecodable byte brings back the original bytes, never a half-converted
    // name.
    return strict_convert(bytes, "UTF-8", std::string(encoding).c_str()).value_or(std::string(bytes));
}

std::string fs_deunicodise(std::string_view text, std::string_view encoding) {
    if (encoding.empty() || is_utf8_name(std::string(encoding))) return std::string(text);
    return strict_convert(text, std::string(encoding).c_str(), "UTF-8").value_or(std::string(text));
}

// By default "a b/é" becomes "a%20b%2F%C3%A9": each byte is encoded on its own, so "é" takes two
// escapes.
std::string s3_quote(std::string_view param, bool quote_backslashes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(param.size() * 3 / 2);
    for (char c : param) {
        auto b = static_cast<uint8_t>(c);
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_' || b == '~' || (b == '/' && !quote_backslashes);
        if (keep) {
            out += c;
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
    return out;
}

std::string base_urlencode_string(std::string_view string, std::string_view urlencoding_mode) {
    if (urlencoding_mode == "verbatim") return std::string(string);
    std::string encoded = s3_quote(string, false);
    // The view need not end in a NUL, so its length is passed as the precision.
    log::debug(sformat("String '%.*s' encoded to '%s'", static_cast<int>(string.size()), string.data(),
                       encoded.c_str()));
    return encoded;
}

std::string base_replace_nonprintables(std::string_view string, bool with_message) {
    std::string out;
    out.reserve(string.size());
    int count = 0;
    for (char c : string) {
        auto b = static_cast<uint8_t>(c);
        if (b < 32) {
            out += '^';
            // A tab, code 9, becomes "^I", since 9 + 64 is the code of "I".
            out += static_cast<char>(b + 64);
            ++count;
        } else if (b == 127) {
            out += "^?";
            ++count;
        } else {
            out += c;
        }
    }
    if (count > 0 && with_message)
        log::warning(sformat("%d non-printable characters replaced in: %s", count, out.c_str()));
    return out;
}

bool set_terminal_encoding(std::string_view encoding) {
    const bool utf8 = is_utf8_name(encoding);
    const std::string name = utf8 ? "UTF-8" : std::string(encoding);
    // Probed before the shared state is touched, so a refusal leaves the old encoding in force.
    if (!utf8 && converter("UTF-8", name.c_str()) == kNoConverter) return false;
    TerminalEncoding& t = terminal();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.name = name;
    t.utf8.store(utf8);
    return true;
}

std::string terminal_encoding() {
    TerminalEncoding& t = terminal();
    std::lock_guard<std::mutex> lock(t.mutex);
    // Copied while the lock is held; a reference could change under the caller.
    return t.name;
}

bool terminal_is_utf8() {
    return terminal().utf8.load(std::memory_order_relaxed);
}

std::string encode_for_terminal(std::string_view text) {
    // Relaxed order is enough because the name is read under the mutex. If the encoding becomes
    // UTF-8 in between, base_deunicodise returns the text unchanged.
    if (terminal().utf8.load(std::memory_order_relaxed)) return std::string(text);
    return base_deunicodise(text, terminal_encoding(), true);
}

std::string decode_from_terminal(std::string_view bytes) {
    if (terminal().utf8.load(std::memory_order_relaxed)) return std::string(bytes);
    return fs_unicodise(bytes, terminal_encoding());
}

}  // namespace tev
