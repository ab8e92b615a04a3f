/*
 * Table tests for taking apart an endpoint address as a user writes it. split_endpoint yields
 * scheme, host, port and path, or throws std::invalid_argument with a message quoting the whole
 * address. split_scheme and without_scheme look only at the prefix and pass on unchanged what they
 * do not recognise. bracketed_host goes the other way and restores the brackets that
 * split_endpoint takes off an IPv6 literal.
 */
#include "common/endpoint.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

namespace tev {
namespace {

TEST(Endpoint, SplitsTable) {
    struct Case {
        const char* text;
        Scheme scheme;
        const char* host;
        std::optional<int> port;
        const char* path;
    };
    const Case cases[] = {
        {"s3.example.com", Scheme::None, "s3.example.com", std::nullopt, ""},
        {"http://s3.example.com", Scheme::Http, "s3.example.com", std::nullopt, ""},
        {"https://s3.example.com:8443", Scheme::Https, "s3.example.com", 8443, ""},
        {"HTTPS://S3.Example.com", Scheme::Https, "S3.Example.com", std::nullopt, ""},  // the name as written
        {"Http://h:0", Scheme::Http, "h", 0, ""},
        {"localhost:8000/tenant/", Scheme::None, "localhost", 8000, "/tenant/"},
        {"https://h/", Scheme::Https, "h", std::nullopt, "/"},
        {"h/a/b?x=1#f", Scheme::None, "h", std::nullopt, "/a/b"},
        {"h?x=/y", Scheme::None, "h", std::nullopt, ""},
        {"h:", Scheme::None, "h", std::nullopt, ""},
        {"h:65535", Scheme::None, "h", 65535, ""},
        {"[::1]", Scheme::None, "::1", std::nullopt, ""},
        {"[::1]:", Scheme::None, "::1", std::nullopt, ""},
        {"https://[2001:db8::1]:9000/p", Scheme::Https, "2001:db8::1", 9000, "/p"},
        {"http://user:secret@h:81/k", Scheme::Http, "h", 81, "/k"},
        {"%(bucket)s.s3.example.com:8080", Scheme::None, "%(bucket)s.s3.example.com", 8080, ""},
        {"", Scheme::None, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const EndpointParts ep = split_endpoint(c.text);
        EXPECT_EQ(ep.scheme, c.scheme);
        EXPECT_EQ(ep.host, c.host);
        EXPECT_EQ(ep.port, c.port);
        EXPECT_EQ(ep.path, c.path);
    }
}

TEST(Endpoint, RefusesWhatItCannotUse) {
    struct Case {
        const char* text;
        const char* message;
    };
    // A port must consist of digits alone and fit 0-65535, so a sign, a trailing letter and 65536,
    // one past the end, share one message. Brackets have their own two errors: one never closed,
    // and one followed by something other than a port or path.
    const Case cases[] = {
        {"ftp://h", "Not an http or https address: ftp://h"},
        {"s3+tls://h:443", "Not an http or https address: s3+tls://h:443"},
        {"h:65536", "Port out of range 0-65535 in address: h:65536"},
        {"h:80x", "Port out of range 0-65535 in address: h:80x"},
        {"h:+80", "Port out of range 0-65535 in address: h:+80"},
        {"h:-1", "Port out of range 0-65535 in address: h:-1"},
        {"a:b:c", "Port out of range 0-65535 in address: a:b:c"},  // an IPv6 literal needs its brackets
        {"https://[::1:443/", "No closing ']' in address: https://[::1:443/"},
        {"[::1]x:80", "Unexpected text after ']' in address: [::1]x:80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            split_endpoint(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(Endpoint, SchemeAloneTable) {
    struct Case {
        const char* text;
        Scheme scheme;
        const char* rest;
    };
    const Case cases[] = {
        {"https://h:1/p", Scheme::Https, "h:1/p"},
        {"HTTP://h", Scheme::Http, "h"},
        {"http://", Scheme::Http, ""},
        {"h", Scheme::None, "h"},
        // Anything else stays as written.
        {"ftp://h", Scheme::None, "ftp://h"},
        {"httpx://h", Scheme::None, "httpx://h"},
        {"http:/h", Scheme::None, "http:/h"},
        {"%(bucket)s.h", Scheme::None, "%(bucket)s.h"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const SchemeSplit split = split_scheme(c.text);
        EXPECT_EQ(split.scheme, c.scheme);
        EXPECT_EQ(split.rest, c.rest);
        EXPECT_EQ(without_scheme(c.text), c.rest);
    }
}

// With the brackets on, a port can follow without being read as part of the address: "[::1]" and
// ":80" join to "[::1]:80".
TEST(Endpoint, BracketsIpv6LiteralsOnly) {
    EXPECT_EQ(bracketed_host("::1"), "[::1]");
    EXPECT_EQ(bracketed_host("2001:db8::1"), "[2001:db8::1]");
    EXPECT_EQ(bracketed_host("127.0.0.1"), "127.0.0.1");
    EXPECT_EQ(bracketed_host("s3.example.com"), "s3.example.com");
}

}  // namespace
}  // namespace tev
