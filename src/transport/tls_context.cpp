/*
 * Builds client-side TLS contexts from the settings and lets their connections resume earlier
 * sessions with the same peer. OpenSSL's ex-data ties a SessionCache to the SSL_CTX and a peer key
 * to the SSL, so both are freed with their owner. resume_tls_session has to run before the
 * handshake: it records the key and offers a stored session, and store_session later files new
 * sessions under that key. One process-wide context, guarded by g_ctx_lock, is built on first use
 * and reused until it is reset.
 */
#include "transport/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"

namespace tev {

namespace {

[[noreturn]] void fail(const char* what, const std::string& file) {
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    const char* reason = e ? ERR_reason_error_string(e) : nullptr;
    throw S3SSLError(sformat("%s %s: %s", what, file.c_str(), reason ? reason : "failed"));
}

// The latest session per peer, one cache per context (a session never crosses verification settings).
struct SessionCache {
    std::mutex lock;
    std::map<std::string, SSL_SESSION*> sessions;
    // Drops the one reference held per peer. An SSL keeps its SSL_CTX alive, so this runs only
    // after the context's last connection is gone.
    ~SessionCache() {
        for (auto& [key, session] : sessions) SSL_SESSION_free(session);
    }
};

void free_session_cache(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<SessionCache*>(ptr);
}

int cache_index() {
    static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_cache);
    return index;
}

void free_session_key(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<std::string*>(ptr);
}

int key_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, free_session_key);
    return index;
}

// Keeps the newest session the server gave this connection (TLS 1.3 sends its tickets after the handshake).
int store_session(SSL* ssl, SSL_SESSION* session) {
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
    auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, key_index()));
    // No key means resume_tls_session was not called for this connection; returning 0 leaves the
    // session reference with OpenSSL, which frees it.
    if (!cache || !key) return 0;
    std::lock_guard<std::mutex> lock(cache->lock);
    // A new key gets a null slot here, so only a replaced session is released.
    SSL_SESSION*& slot = cache->sessions[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
    return 1;  // the cache keeps the reference
}

std::mutex g_ctx_lock;
TlsContext g_ctx;
bool g_ctx_set = false;

}  // namespace

TlsContext build_tls_context(const TlsSettings& s) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) fail("Cannot create TLS context", "");
    // Frees ctx when any fail() below throws; release() at the end hands it to the caller.
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> guard(ctx, &SSL_CTX_free);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);

    if (!s.ca_certs_file.empty()) log::debug(sformat("Using ca_certs_file %s", s.ca_certs_file.c_str()));
    if (!s.ssl_client_cert_file.empty())
        log::debug(sformat("Using ssl_client_cert_file %s", s.ssl_client_cert_file.c_str()));
    if (!s.ssl_client_key_file.empty())
        log::debug(sformat("Using ssl_client_key_file %s", s.ssl_client_key_file.c_str()));

    TlsContext result;
    bool verify = s.check_ssl_certificate;
    if (!s.ssl_client_cert_file.empty()) {
        // A client-certificate context leaves the host-name check to the pool's own check.
        if (SSL_CTX_use_certificate_chain_file(ctx, s.ssl_client_cert_file.c_str()) != 1)
            fail("Cannot load client certificate", s.ssl_client_cert_file);
        // Without a separate key file the private key is read from the certificate file, so one
        // PEM file can hold both.
        const std::string& key =
            s.ssl_client_key_file.empty() ? s.ssl_client_cert_file : s.ssl_client_key_file;
        if (SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) != 1)
            fail("Cannot load client key", key);
        if (SSL_CTX_check_private_key(ctx) != 1) fail("Client key does not match", s.ssl_client_cert_file);
        result.check_hostname = false;
    } else if (verify) {
        result.check_hostname = s.check_ssl_hostname;
        if (!s.check_ssl_hostname) log::debug("Disabling SSL certificate hostname checking");
    } else {
        log::debug("Disabling SSL certificate checking");
    }

    if (verify) {
        // A configured CA file replaces the system trust store; the two are not combined.
        if (!s.ca_certs_file.empty()) {
            if (SSL_CTX_load_verify_locations(ctx, s.ca_certs_file.c_str(), nullptr) != 1)
                fail("Cannot load ca_certs_file", s.ca_certs_file);
        } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
            fail("Cannot load the system trust store", "");
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    enable_session_resumption(ctx);
    result.ctx = guard.release();
    return result;
}

void enable_session_resumption(SSL_CTX* ctx) {
    // A second call must not install another cache: it would overwrite the pointer and leak the
    // first with its sessions.
    if (SSL_CTX_get_ex_data(ctx, cache_index())) return;
    SSL_CTX_set_ex_data(ctx, cache_index(), new SessionCache());
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(ctx, store_session);
}

void resume_tls_session(SSL* ssl, const std::string& peer_key) {
    auto* cache = static_cast<SessionCache*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), cache_index()));
    if (!cache) return;
    // The key lives in a per-SSL copy, freed with the SSL.
    SSL_set_ex_data(ssl, key_index(), new std::string(peer_key));
    // Held through SSL_set_session, which takes its own reference; otherwise store_session on
    // another thread could free the session between the lookup and that call.
    std::lock_guard<std::mutex> lock(cache->lock);
    auto it = cache->sessions.find(peer_key);
    if (it != cache->sessions.end()) SSL_set_session(ssl, it->second);
}

const TlsContext& shared_tls_context(const TlsSettings& settings) {
    std::lock_guard<std::mutex> lock(g_ctx_lock);
    // Later callers get the existing context whatever settings they pass. If the build throws, the
    // flag stays false and the next call tries again.
    if (!g_ctx_set) {
        g_ctx = build_tls_context(settings);
        g_ctx_set = true;
    }
    return g_ctx;
}

void reset_shared_tls_context() {
    std::lock_guard<std::mutex> lock(g_ctx_lock);
    // Gives up only this reference: open connections keep the old context and its session cache
    // until they are freed.
    if (g_ctx.ctx) SSL_CTX_free(g_ctx.ctx);
    g_ctx = TlsContext{};
    g_ctx_set = false;
}

}  // namespace tev
