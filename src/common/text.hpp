#pragma once

#include <string>
#include <string_view>

// Text is UTF-8 inside the program; other encodings appear only at the edges (terminal, file system,
// child processes). "Bytes" below are std::string holding octets in the named encoding.
namespace tev {

// Bytes in `encoding` to UTF-8 text. Never fails: undecodable sequences become U+FFFD; an unknown
// encoding is treated as UTF-8. Logs "Unicodising %r using %s" at debug level unless silent.
std::string base_unicodise(std::string_view bytes, std::string_view encoding = "UTF-8", bool silent = false);

// UTF-8 text to bytes in `encoding`. Never fails: unencodable characters become "?"; an unknown
// encoding is treated as UTF-8 (text passes unchanged). Logs "DeUnicodising %r using %s" unless silent.
std::string base_deunicodise(std::string_view text, std::string_view encoding = "UTF-8", bool silent = false);

// File names and command-line arguments must survive the round trip whatever the locale says: bytes the
// encoding cannot decode are kept as they are (a UTF-8 name under the C locale still names its file), and
// text the encoding cannot hold is written as it is.
std::string fs_unicodise(std::string_view bytes, std::string_view encoding);
std::string fs_deunicodise(std::string_view text, std::string_view encoding);

// The character set of the terminal, of file names and of process arguments; UTF-8 until set. Any
// spelling of UTF-8 means no conversion at all. False, and nothing changed, when iconv does not know it.
bool set_terminal_encoding(std::string_view encoding);
std::string terminal_encoding();

// UTF-8 text as bytes for standard output and standard error: each character the terminal encoding
// cannot hold becomes one "?". Safe from any thread.
std::string encode_for_terminal(std::string_view text);
// True when the terminal encoding is UTF-8, so text goes out unchanged.
bool terminal_is_utf8();
// Bytes from the command line as UTF-8 text (fs_unicodise with the terminal encoding).
std::string decode_from_terminal(std::string_view bytes);

// Percent-encodes the UTF-8 bytes of `param`: A-Z a-z 0-9 - . _ ~ stay, blanks become %20, hex digits
// are upper case. "/" becomes %2F when quote_backslashes is true (query values, signatures) and stays
// when false (object keys in paths). Back slashes are always encoded.
std::string s3_quote(std::string_view param, bool quote_backslashes = true);

// Encodes a name according to `urlencoding_mode`: "verbatim" returns the bytes untouched, any other
// mode percent-encodes like s3_quote with "/" kept.
std::string base_urlencode_string(std::string_view string, std::string_view urlencoding_mode);

// Caret notation for control characters: codes 0-31 become "^" + (code + 64), 127 becomes "^?".
// With with_message, warns "%d non-printable characters replaced in: %s" when anything was replaced.
std::string base_replace_nonprintables(std::string_view string, bool with_message = false);

// Text from elsewhere (the service, a header) made fit for one diagnostic line: control characters
// become \n, \r, \t or \xNN, and beyond `limit` bytes the rest is left out as "...(N more bytes)".
// A cut never splits a UTF-8 character.
std::string log_safe(std::string_view text, size_t limit = 1024);

// Python-like quoted form of a value for diagnostics: 'text' with control characters escaped.
std::string quoted_repr(std::string_view value);

}  // namespace tev
