#pragma once

// An endpoint as the configuration, the environment or an address names it:
// "[scheme://][user@]host[:port][/path][?query][#fragment]". Every part of the program that takes one
// apart does it here, so they agree on schemes, ports and IPv6 literals.

#include <optional>
#include <string>
#include <string_view>

namespace tev {

enum class Scheme { None, Http, Https };

// A leading "http://" or "https://" (in any letter case) and the text after it. Any other text has no
// scheme here and is all `rest`.
struct SchemeSplit {
    Scheme scheme = Scheme::None;
    std::string_view rest;
};
SchemeSplit split_scheme(std::string_view text);

// The text without a leading "http://" or "https://"; any other text as it is.
std::string without_scheme(std::string_view text);

struct EndpointParts {
    Scheme scheme = Scheme::None;
    std::string host;         // as written, without user information and without an IPv6 literal's brackets
    std::optional<int> port;  // none: not written, the scheme's default applies
    std::string path;         // from the "/" after the host up to any "?" or "#"; "" when there is none
};

// Splits an endpoint. Throws std::invalid_argument that says what is wrong with one it cannot use: another
// scheme ("ftp://"), a port that is no number from 0 to 65535, an IPv6 literal without its "]" or with
// anything but a port after it.
EndpointParts split_endpoint(std::string_view text);

// A host as an address writes it: an IPv6 literal in brackets, any other name as it is.
std::string bracketed_host(const std::string& host);

}  // namespace tev
