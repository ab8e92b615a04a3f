/*
 * Hands out HTTP and HTTPS connections and keeps idle ones for reuse. A caller takes a connection
 * with get() or multi_get(), which look for a live idle one under the pool key and otherwise
 * connect anew, and then gives it up through put() or close(). While handed out, a connection
 * belongs to the caller and is not in the pool. One semaphore guards the pool and a separate mutex
 * guards the replaceable clock. Host names that the TLS handshake could not match, such as dotted
 * bucket names, are checked here after connecting.
 */
#include "transport/conn_man.hpp"

#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <semaphore>
#include <vector>

#include "common/bucket_name.hpp"
#include "common/endpoint.hpp"
#include "common/epoch.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "transport/tls_context.hpp"

namespace tev {

namespace {

// Domain suffixes of the Amazon S3 public and China-region endpoints, whose wildcard certificates
// are accepted for dotted bucket names.
constexpr std::string_view kS3DomainSuffix = ".amazonaws.com";
// Needs its own test: a name ending in .amazonaws.com.cn does not end in .amazonaws.com.
constexpr std::string_view kS3ChinaDomainSuffix = ".amazonaws.com.cn";

// Collects the DNS entries of the certificate's subjectAltName extension, skipping other kinds
// such as IP addresses. Without the extension the list is empty.
std::vector<std::string> dns_names(X509* cert) {
    std::vector<std::string> names;
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    if (!sans) return names;
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
        const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
        if (gn->type != GEN_DNS) continue;
        const ASN1_IA5STRING* s = gn->d.dNSName;
        // Built with the explicit length, so a zero byte inside an entry stays part of the name
        // and cannot cut it short in later comparisons.
        names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    // X509_get_ext_d2i returned an allocated copy that belongs to this function.
    GENERAL_NAMES_free(sans);
    return names;
}

// conn_pool_sem guards conn_pool and clock_lock guards clock. get_impl() reads the clock while
// holding the semaphore, so code holding clock_lock must not wait for the semaphore.
struct PoolState {
    std::map<std::string, std::vector<std::unique_ptr<PooledConnection>>> conn_pool;
    std::binary_semaphore conn_pool_sem{1};
    std::mutex clock_lock;
    std::function<double()> clock;
};

PoolState& state() {
    static PoolState* s = new PoolState();  // idle connections live until the process ends
    return *s;
}

// Holds the semaphore for a scope, also when an exception leaves it. It is not recursive: a second
// guard on the same thread would block forever.
class SemGuard {
  public:
    explicit SemGuard(std::binary_semaphore& s) : s_(s) { s_.acquire(); }
    ~SemGuard() { s_.release(); }

  private:
    std::binary_semaphore& s_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// PooledConnection

PooledConnection::PooledConnection(std::string id_, const std::string& host_string, bool ssl_,
                                   const TransportSettings& settings)
    : id(std::move(id_)), ssl(ssl_), connection_pooling(settings.connection_pooling) {
    // The host string has no scheme: the connection's is given apart.
    const EndpointParts ep = split_endpoint(host_string);
    // Lower case gives the bucket template and certificate comparisons one form to work with.
    hostname = to_lower(ep.host);
    port = ep.port;
    // Trailing slashes are dropped, so "/a/b//" is kept as "/a/b"; a path of "/" alone counts as
    // none.
    if (!ep.path.empty() && ep.path != "/") {
        std::string p = ep.path;
        while (!p.empty() && p.back() == '/') p.pop_back();
        path = p;
        log::debug(sformat("endpoint path set to %s", p.c_str()));
    }

    double timeout = settings.socket_timeout;
    bool proxy = !settings.proxy_host.empty();
    int proxy_port = settings.proxy_port;
    if (ssl) {
        const TlsContext& tls = shared_tls_context(settings.tls);
        bool check_hostname = tls.check_hostname;
        // The template may carry a port; the host name here has none.
        auto [bucket, found] =
            getBucketFromHostname(to_lower(split_endpoint(settings.host_bucket).host), hostname);
        // A certificate wildcard stands for one label: "*.s3.amazonaws.com" covers
        // "bucket.s3.amazonaws.com" but not "my.bucket.s3.amazonaws.com". The handshake check
        // would refuse the latter, so it is turned off and match_hostname() decides in get_impl().
        if (check_hostname && found && bucket.find('.') != std::string::npos) {
            // Wildcard certificates cannot cover a dotted bucket host; the pool checks it after connecting.
            log::debug(sformat("Bucket '%s' has dots in its name: host name checked after connecting",
                               bucket.c_str()));
            check_hostname = false;
        }
        if (proxy) {
            c = std::make_unique<HttpConnection>(settings.proxy_host, proxy_port, tls.ctx, check_hostname,
                                                 timeout);
            // The connection goes to the proxy, while the tunnel names the real host and port. The
            // plain HTTP case below uses the proxy without a tunnel.
            c->set_tunnel(hostname, port.value_or(443));
        } else {
            c = std::make_unique<HttpConnection>(hostname, port.value_or(443), tls.ctx, check_hostname,
                                                 timeout);
        }
    } else if (proxy) {
        c = std::make_unique<HttpConnection>(settings.proxy_host, proxy_port, nullptr, false, timeout);
    } else {
        c = std::make_unique<HttpConnection>(hostname, port.value_or(80), nullptr, false, timeout);
    }
    // Taken from the same replaceable clock that get_impl() compares it with.
    last_used_time = ConnMan::now();
}

bool PooledConnection::cert_matches_host(X509* cert, const std::string& host) {
    // The OpenSSL checks return 1 for a match, 0 for none and a negative value on error; comparing
    // with 1 treats an error as no match.
    if (is_ip_literal(host)) return X509_check_ip_asc(cert, host.c_str(), 0) == 1;
    return X509_check_host(cert, host.c_str(), host.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) ==
           1;
}

bool PooledConnection::forgive_wildcard_cert(X509* cert, const std::string& host_in,
                                             const TransportSettings& settings) {
    log::debug("checking SSL subjectAltName as forgiving wildcard cert");
    std::string host = to_lower(host_in);
    std::string location = to_lower(settings.bucket_location);
    std::string tmpl_host = to_lower(split_endpoint(settings.host_bucket).host);
    // For a template with the bucket placeholder followed by ".s3.example.com", wildcard becomes
    // "*.s3.example.com" and suffix ".s3.example.com". A certificate for that wildcard then also
    // serves "a.b.s3.example.com", which the strict check refuses.
    const std::string wildcard =
        replace_all(replace_all(tmpl_host, kBucketPlaceholder, "*"), "%(location)s", location);
    const std::string suffix =
        replace_all(replace_all(tmpl_host, kBucketPlaceholder, ""), "%(location)s", location);
    for (const std::string& raw : dns_names(cert)) {
        std::string name = to_lower(raw);
        if (name.rfind("*.s3", 0) == 0 && name.ends_with(kS3DomainSuffix) && host.ends_with(kS3DomainSuffix))
            return true;
        if (name.ends_with(kS3ChinaDomainSuffix) && host.ends_with(kS3ChinaDomainSuffix)) return true;
        if (name == wildcard && host.ends_with(suffix)) return true;
    }
    return false;
}

void PooledConnection::match_hostname(const TransportSettings& settings) const {
    X509Ptr cert = c->peer_certificate();
    if (!cert) return;
    // Certificates carry international names in their ASCII form, so the host is converted before
    // comparing.
    std::string host = idna_encode(hostname);
    if (cert_matches_host(cert.get(), host)) return;
    // Tried only after the strict match failed; if this fails too, the error lists the names the
    // certificate does carry.
    if (forgive_wildcard_cert(cert.get(), host, settings)) return;
    std::vector<std::string> names = dns_names(cert.get());
    std::string listed;
    for (const auto& n : names) listed += (listed.empty() ? "'" : ", '") + n + "'";
    if (names.size() == 1)
        throw S3SSLCertificateError(sformat("hostname '%s' doesn't match %s", host.c_str(), listed.c_str()));
    if (names.empty())
        throw S3SSLCertificateError(sformat("hostname '%s' doesn't match the certificate", host.c_str()));
    throw S3SSLCertificateError(
        sformat("hostname '%s' doesn't match either of %s", host.c_str(), listed.c_str()));
}

// ---------------------------------------------------------------------------------------------------
// ConnMan

double ConnMan::now() {
    {
        // A set clock is called with the lock held, so it must not call now() or set_clock()
        // itself.
        std::lock_guard<std::mutex> lock(state().clock_lock);
        if (state().clock) return state().clock();
    }
    return epoch_now();
}

// An empty function brings back the real time, since now() tests whether a clock is set.
void ConnMan::set_clock(std::function<double()> clock) {
    std::lock_guard<std::mutex> lock(state().clock_lock);
    state().clock = std::move(clock);
}

std::string ConnMan::pool_key(const std::string& hostname, bool ssl, bool per_thread,
                              const TransportSettings& settings) {
    std::string key = !settings.proxy_host.empty()
                          ? sformat("proxy://%s:%d", settings.proxy_host.c_str(), settings.proxy_port)
                          : (ssl ? "https://" : "http://") + hostname;
    if (per_thread) key += sformat("#%lu", (unsigned long)pthread_self());
    return key;
}

size_t ConnMan::idle_count(const std::string& key) {
    SemGuard g(state().conn_pool_sem);
    // find() rather than [] keeps a mere query from adding an empty entry.
    auto it = state().conn_pool.find(key);
    return it == state().conn_pool.end() ? 0 : it->second.size();
}

// Affects idle connections only; one that is handed out can still be put back afterwards.
void ConnMan::clear() {
    SemGuard g(state().conn_pool_sem);
    state().conn_pool.clear();
}

std::unique_ptr<PooledConnection> ConnMan::get(const std::string& hostname, const TransportSettings& settings,
                                               std::optional<bool> ssl) {
    return get_impl(hostname, settings, ssl, false);
}

std::unique_ptr<PooledConnection> ConnMan::multi_get(const std::string& hostname,
                                                     const TransportSettings& settings,
                                                     std::optional<bool> ssl) {
    // The per-thread key means a thread finds only connections first opened through multi_get() on
    // that same thread.
    return get_impl(hostname, settings, ssl, true);
}

std::unique_ptr<PooledConnection> ConnMan::get_impl(const std::string& hostname,
                                                    const TransportSettings& settings,
                                                    std::optional<bool> ssl, bool per_thread) {
    bool use_ssl = ssl.value_or(settings.use_https);
    std::string key = pool_key(hostname, use_ssl, per_thread, settings);
    std::unique_ptr<PooledConnection> conn;
    {
        // The semaphore covers the search but not the connect below, so a slow server does not
        // hold up other threads.
        SemGuard g(state().conn_pool_sem);
        auto& stack = state().conn_pool[key];
        while (!stack.empty()) {
            // The most recently returned connection is tried first, as it is the least likely to
            // have expired.
            conn = std::move(stack.back());
            stack.pop_back();
            double t = now();
            // With a maximum age of 30 and a last use at 100, time 120 is fresh and 130 is not. A
            // time of 90, after the clock was set back, also counts as expired.
            bool fresh = t >= conn->last_used_time && t - conn->last_used_time < settings.connection_max_age;
            // An idle connection that turned readable was closed (or garbled) by the server.
            if (fresh && conn->c->is_reusable() && !conn->c->wait_readable(0)) {
                log::debug(
                    sformat("ConnMan.get(): re-using connection: %s#%d", conn->id.c_str(), conn->counter));
                break;
            }
            log::debug("ConnMan.get(): closing expired connection");
            conn->c->close();
            // Leaves conn null when the stack runs out, which is what makes the code below open a
            // new connection.
            conn.reset();
        }
    }
    if (!conn) {
        log::debug(
            sformat("ConnMan.get(): creating new connection: %s%s", key.c_str(), per_thread ? " multi" : ""));
        conn = std::make_unique<PooledConnection>(key, hostname, use_ssl, settings);
        conn->c->connect();
        // Has to follow connect(), since the peer certificate is known only then. If the name does
        // not match, the exception destroys the connection before it can reach the pool.
        if (use_ssl && settings.tls.check_ssl_certificate && settings.tls.check_ssl_hostname)
            conn->match_hostname(settings);
    }
    // Counts each handout including the first; put() compares it with conn_max_counter.
    conn->counter += 1;
    return conn;
}

// Takes ownership, so every early return below also destroys the connection.
void ConnMan::put(std::unique_ptr<PooledConnection> conn) {
    if (!conn) return;
    if (conn->id.rfind("proxy://", 0) == 0) {
        log::debug("ConnMan.put(): closing proxy connection (keep-alive not yet supported)");
        conn->c->close();
        return;
    }
    if (conn->counter >= conn_max_counter) {
        log::debug("ConnMan.put(): closing over-used connection");
        conn->c->close();
        return;
    }
    if (!conn->connection_pooling) {
        log::debug("ConnMan.put(): closing connection (connection pooling disabled)");
        conn->c->close();
        return;
    }
    if (!conn->c->is_reusable()) {
        // Closed by the server's answer, or left with unread body bytes.
        log::debug("ConnMan.put(): closing connection that cannot be reused");
        conn->c->close();
        return;
    }
    // Age is counted from the return to the pool, so time spent in use does not make a connection
    // expire.
    conn->last_used_time = now();
    log::debug(
        sformat("ConnMan.put(): connection put back to pool (%s#%d)", conn->id.c_str(), conn->counter));
    SemGuard g(state().conn_pool_sem);
    // The id is the key under which the connection was created, so a per-thread connection goes
    // back to its own stack whichever thread returns it.
    state().conn_pool[conn->id].push_back(std::move(conn));
}

// For a connection that is not to be reused: it skips the pool and is destroyed on return. Null is
// accepted.
void ConnMan::close(std::unique_ptr<PooledConnection> conn) {
    if (conn && conn->c) conn->c->close();
}

}  // namespace tev
