/*
 * Takes an address apart into scheme, host, port and path, and puts brackets back around IPv6
 * hosts. split_endpoint() has split_scheme() remove http or https, then cuts the rest at the first
 * "/", "?" or "#" before looking for "@" or ":", so such characters in a path or query are not
 * taken for user information or a port.
 */
#include "common/endpoint.hpp"

#include <stdexcept>

#include "common/integers.hpp"
#include "common/strings.hpp"

namespace tev {

namespace {

bool is_letter(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
}

// "word://" at the start, word as URI schemes are spelled: a letter, then letters, digits, "+", "-", ".".
bool has_any_scheme(std::string_view text) {
    const size_t end = text.find("://");
    if (end == std::string_view::npos || end == 0 || !is_letter(text[0])) return false;
    for (const char ch : text.substr(1, end - 1))
        if (!is_letter(ch) && !(ch >= '0' && ch <= '9') && ch != '+' && ch != '-' && ch != '.') return false;
    return true;
}

std::invalid_argument bad_address(const char* what, std::string_view text) {
    return std::invalid_argument(std::string(what) + " in address: " + std::string(text));
}

// Digits only, 0 to 65535.
int parse_port(std::string_view port, std::string_view text) {
    const auto value = parse_uint64(port);
    // The range is tested before the cast to int, and a leading "+" is refused separately. The
    // caller passes only non-empty text, so front() has a character to read.
    if (!value || *value > 65535 || port.front() == '+') throw bad_address("Port out of range 0-65535", text);
    return static_cast<int>(*value);
}

}  // namespace

SchemeSplit split_scheme(std::string_view text) {
    if (istarts_with(text, "http://")) return {Scheme::Http, text.substr(7)};
    if (istarts_with(text, "https://")) return {Scheme::Https, text.substr(8)};
    return {Scheme::None, text};
}

std::string without_scheme(std::string_view text) {
    return std::string(split_scheme(text).rest);
}

EndpointParts split_endpoint(std::string_view text) {
    EndpointParts ep;
    const SchemeSplit scheme = split_scheme(text);
    if (scheme.scheme == Scheme::None && has_any_scheme(text))
        throw std::invalid_argument("Not an http or https address: " + std::string(text));
    ep.scheme = scheme.scheme;
    const std::string_view rest = scheme.rest;
    const size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (end != std::string_view::npos && rest[end] == '/') {
        const size_t path_end = rest.find_first_of("?#", end);
        // substr takes a length, not an end: "h/a?b" has end 1 and path_end 3, giving "/a".
        // Without "?" or "#", npos as the length takes everything left.
        ep.path = rest.substr(end, path_end == std::string_view::npos ? path_end : path_end - end);
    }
    // The last "@" counts, so user information may itself contain one.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view port;  // empty: none written ("host:" names none either, as URLs allow)
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) throw bad_address("No closing ']'", text);
        // For "[::1]:8080" close is 4, the host "::1" and the text after it ":8080".
        ep.host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw bad_address("Unexpected text after ']'", text);
        if (!after.empty()) port = after.substr(1);
    } else {
        // The first colon ends the host, so an IPv6 literal must come in brackets.
        const size_t colon = authority.find(':');
        ep.host = authority.substr(0, colon);
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    if (!port.empty()) ep.port = parse_port(port, text);
    return ep;
}

std::string bracketed_host(const std::string& host) {
    // A host from split_endpoint() contains a colon only if it was written in brackets, so this
    // test restores them where they belong.
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

}  // namespace tev
