#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "transport/http_connection.hpp"
#include "transport/transport_settings.hpp"

namespace tev {

// One pooled connection: the HTTP connection plus the endpoint it talks to and the pool's bookkeeping.
class PooledConnection {
  public:
    // Builds an unconnected connection for the host string (host[:port][/base/path]); the pool connects it.
    PooledConnection(std::string id, const std::string& hostname, bool ssl,
                     const TransportSettings& settings);

    std::string id;                   // pool key the connection goes back under
    std::string hostname;             // lower case, without port
    std::optional<int> port;          // from the endpoint string; none: the scheme's default
    std::optional<std::string> path;  // base path put in front of every request path
    bool ssl = false;
    int counter = 0;  // hand-outs so far
    double last_used_time = 0;
    bool connection_pooling = true;  // from the settings it was made with: put() closes it when off
    std::unique_ptr<HttpConnection> c;

    // Host-name check after connecting; throws S3SSLCertificateError on a mismatch that is not forgiven.
    void match_hostname(const TransportSettings& settings) const;
    // Whether the certificate may stand for host although the usual rules say no (wildcard certificates
    // over dotted bucket names).
    static bool forgive_wildcard_cert(X509* cert, const std::string& host, const TransportSettings& settings);
    // The usual rules: DNS subject alternative names (or the common name when there are none), a "*"
    // standing for one whole left-most label; IP literals match IP entries.
    static bool cert_matches_host(X509* cert, const std::string& host);
};

// The process-wide pool of idle connections.
class ConnMan {
  public:
    static constexpr int conn_max_counter = 800;

    // A connected connection for the host string; ssl defaults to settings.use_https. counter is
    // incremented. The first TLS connection builds the process's TLS context from settings.tls.
    static std::unique_ptr<PooledConnection> get(const std::string& hostname,
                                                 const TransportSettings& settings,
                                                 std::optional<bool> ssl = {});
    // The same, drawing from and returning to the calling thread's own stacks.
    static std::unique_ptr<PooledConnection> multi_get(const std::string& hostname,
                                                       const TransportSettings& settings,
                                                       std::optional<bool> ssl = {});
    // Gives a connection back after its response was read completely; the pool keeps or closes it.
    static void put(std::unique_ptr<PooledConnection> conn);
    // Closes a connection after a failure; null is ignored.
    static void close(std::unique_ptr<PooledConnection> conn);

    // The pool key for a host string (proxy and per-thread rules applied).
    static std::string pool_key(const std::string& hostname, bool ssl, bool per_thread,
                                const TransportSettings& settings);
    // Idle connections under a key.
    static size_t idle_count(const std::string& key);
    // Closes and forgets every idle connection.
    static void clear();
    // Clock in seconds since the epoch; replaceable so expiry can be checked without waiting.
    static void set_clock(std::function<double()> clock);
    static double now();

  private:
    static std::unique_ptr<PooledConnection> get_impl(const std::string& hostname,
                                                      const TransportSettings& settings,
                                                      std::optional<bool> ssl, bool per_thread);
};

}  // namespace tev
