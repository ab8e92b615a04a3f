/*
 * Copies the connection part of the configuration into a plain settings struct, field by field and
 * by value, numbers cast to the struct's types. Nothing is checked or defaulted here, and a later
 * change to the configuration does not reach settings already made.
 */
#include "client/transport_from_config.hpp"

#include "config/config.hpp"

namespace tev {

TransportSettings transport_settings_from(const Config& cfg) {
    TransportSettings s;
    s.use_https = cfg.use_https;
    s.proxy_host = cfg.proxy_host;
    s.proxy_port = static_cast<int>(cfg.proxy_port);
    s.connection_pooling = cfg.connection_pooling;
    s.connection_max_age = static_cast<double>(cfg.connection_max_age);
    s.socket_timeout = static_cast<double>(cfg.socket_timeout);
    s.host_bucket = cfg.host_bucket;
    s.bucket_location = cfg.bucket_location;
    s.tls.ca_certs_file = cfg.ca_certs_file;
    s.tls.ssl_client_cert_file = cfg.ssl_client_cert_file;
    s.tls.ssl_client_key_file = cfg.ssl_client_key_file;
    s.tls.check_ssl_certificate = cfg.check_ssl_certificate;
    s.tls.check_ssl_hostname = cfg.check_ssl_hostname;
    return s;
}

}  // namespace tev
