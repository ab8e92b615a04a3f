#pragma once

#include <openssl/types.h>

#include <string>

#include "transport/transport_settings.hpp"

namespace tev {

// A TLS context and whether connections made with it let the library check the host name.
struct TlsContext {
    SSL_CTX* ctx = nullptr;
    bool check_hostname = false;
};

// Builds a new context from the settings (the caller owns ctx). Throws S3SSLError when a file cannot
// be loaded.
TlsContext build_tls_context(const TlsSettings& settings);

// Lets connections made with ctx resume the latest TLS session of the same peer, so a new pooled
// connection to a known host skips the full handshake. build_tls_context does this already.
void enable_session_resumption(SSL_CTX* ctx);
// Offers the session last stored under peer_key (if any) and stores the new sessions of this
// connection under it. Called by Socket::start_tls before the handshake.
void resume_tls_session(SSL* ssl, const std::string& peer_key);

// The process's one context, built from the first caller's settings and then shared read-only.
const TlsContext& shared_tls_context(const TlsSettings& settings);
// Drops the shared context so the next TLS connection builds it again from the current settings
// (tests, and a configuration that changed its TLS keys). Not safe while other threads connect.
void reset_shared_tls_context();

}  // namespace tev
