// Where requests go: virtual-host or path style, learned redirect hosts and regions.

#include <mutex>

#include "client/tevra.hpp"
#include "common/bucket_name.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

std::mutex g_learned_mutex;  // one lock for both learned maps

// The scheme's own port is left out of signed and proxied host names.
std::string without_default_port(std::string host, bool https) {
    const std::string_view default_port = https ? ":443" : ":80";
    // The port goes when it is the one the scheme implies: with https "h:443" becomes "h", while
    // "h:80" keeps its port.
    if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
    return host;
}

}  // namespace

std::optional<std::string> LearnedMap::get(const std::string& bucket) const {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    auto it = map_.find(bucket);
    if (it == map_.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later set or clear on another thread cannot pull
    // the value away from the caller.
    return it->second;
}

void LearnedMap::set(const std::string& bucket, const std::string& value) {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    map_[bucket] = value;
}

void LearnedMap::clear() {
    std::lock_guard<std::mutex> lock(g_learned_mutex);
    map_.clear();
}

LearnedMap& Tevra::region_map() {
    // A function-local static, so every Tevra object in the process shares what one of them
    // learned; the language makes its first use thread-safe.
    static LearnedMap m;
    return m;
}

LearnedMap& Tevra::redir_map() {
    static LearnedMap m;
    return m;
}

bool Tevra::use_path_style(const std::string& bucket) const {
    // A learned host decides before the configured template does. For bucket "b", a learned
    // "b.example.com" starts with "b." and means virtual-host style; a host without that prefix
    // means path style.
    if (auto learned = redir_map().get(bucket)) return learned->rfind(bucket + ".", 0) != 0;
    return !check_bucket_name_dns_support(config.host_bucket, bucket);
}

std::string Tevra::get_hostname(const std::optional<std::string>& bucket, bool via_endpoint) const {
    std::string host;
    // With via_endpoint the learned host is not even looked up, so the request goes to host_base
    // whatever an earlier redirect left behind.
    std::optional<std::string> learned = bucket && !via_endpoint ? redir_map().get(*bucket) : std::nullopt;
    if (via_endpoint) {
        host = to_lower(config.host_base);
    } else if (learned) {
        host = *learned;
    } else if (bucket && check_bucket_name_dns_support(config.host_bucket, *bucket)) {
        host = getHostnameFromBucket(config.host_bucket, *bucket);
    } else {
        host = to_lower(config.host_base);
    }
    return without_default_port(std::move(host), config.use_https);
}

std::string Tevra::request_host(const std::optional<std::string>& bucket, bool via_endpoint) const {
    std::string host = get_hostname(bucket, via_endpoint);
    // Cuts a path off the host. Without a slash find gives npos, the largest size, and min keeps
    // the full length.
    host.resize(std::min(host.size(), host.find('/')));
    // The second trim is needed after the cut: with https, "h:443/x" does not end in the port
    // inside get_hostname, but "h:443" does here.
    return without_default_port(std::move(host), config.use_https);
}

void Tevra::set_hostname(const std::string& bucket, const std::string& host) {
    redir_map().set(bucket, to_lower(host));
}

std::string Tevra::format_uri(const Resource& resource, const std::optional<std::string>& base_path,
                              bool via_endpoint) const {
    std::string path = resource.uri;
    if (resource.bucket && (via_endpoint || use_path_style(*resource.bucket))) {
        // In path style the bucket leads the path: bucket "b" with uri "/k" gives "/b/k". Only the
        // bucket is quoted here; resource.uri is used as it stands.
        path = "/" + s3_quote(*resource.bucket) + resource.uri;
    }
    if (base_path) path = *base_path + path;
    // A plain HTTP proxy needs the absolute URI in the request line. This comes last so that
    // base_path ends up between host and path.
    if (!config.proxy_host.empty() && !config.use_https) {
        path = "http://" + request_host(resource.bucket, via_endpoint) + path;
    }
    return path;
}

}  // namespace tev
