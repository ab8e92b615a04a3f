#pragma once

#include <string>

namespace tev {

// The TLS-relevant settings.
struct TlsSettings {
    std::string ca_certs_file;         // empty: the system's trust store
    std::string ssl_client_cert_file;  // empty: no client certificate
    std::string ssl_client_key_file;
    bool check_ssl_certificate = true;
    bool check_ssl_hostname = true;
};

// Everything the transport needs from the configuration, handed in by the caller (the client builds it
// with transport_settings_from), so nothing below the client reads the configuration singleton.
struct TransportSettings {
    bool use_https = true;
    std::string proxy_host;  // empty: no proxy
    int proxy_port = 3128;
    bool connection_pooling = true;
    double connection_max_age = 5;  // seconds an idle connection may wait in the pool
    double socket_timeout = 300;    // seconds for every connect, read and write
    // The bucket host template and location, for the wildcard-certificate allowance of dotted buckets.
    std::string host_bucket;
    std::string bucket_location = "US";
    TlsSettings tls;
};

}  // namespace tev
