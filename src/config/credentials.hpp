#pragma once

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace tev {

class Config;

// The three credential keys, read together so that a role's renewal never shows a mix.
struct Credentials {
    std::string access_key;
    std::string secret_key;
    std::string access_token;
};

// Where role credentials come from and how to ask for them.
struct RoleRequest {
    enum class Source { Sts, InstanceMetadata };
    Source source = Source::InstanceMetadata;
    // Base URL without a trailing slash: "https://sts.amazonaws.com" or "http://169.254.169.254".
    std::string endpoint;
    // STS only: query parameters in sending order, not yet percent-encoded.
    std::vector<std::pair<std::string, std::string>> sts_params;
    int timeout_seconds = 2;
    // The configuration that asks: its TLS settings reach the service. Not owned; none: the defaults.
    const Config* config = nullptr;
};

// Credentials as a role source answered them; expiration is the source's own (not moved early).
struct RoleCredentials {
    std::string access_key;
    std::string secret_key;
    std::string token;
    std::optional<std::chrono::system_clock::time_point> expiration;
    std::optional<std::chrono::system_clock::time_point> last_update;
};

// Performs the exchange with STS or the instance metadata service. Throws std::system_error for
// transport failures and bad statuses, std::invalid_argument for answers that cannot be parsed.
using RoleFetcher = std::function<RoleCredentials(const RoleRequest&)>;

// The network layer registers its fetcher here; without one, role sources are unavailable.
void set_role_fetcher(RoleFetcher fetcher);
bool has_role_fetcher();

// No role source can be asked: none registered, or the only candidate is switched off.
class RoleSourceUnavailable : public std::system_error {
  public:
    explicit RoleSourceUnavailable(const std::string& what)
        : std::system_error(ENOKEY, std::generic_category(), what) {}
};

// Default addresses of the role services, overridable from the environment like the AWS SDKs do.
inline constexpr const char* kMetadataEndpoint = "http://169.254.169.254";
inline constexpr const char* kStsGlobalEndpoint = "https://sts.amazonaws.com";

// True when AWS_EC2_METADATA_DISABLED is "true" (any case).
bool metadata_disabled();
// AWS_EC2_METADATA_SERVICE_ENDPOINT, else the link-local default; no trailing slash.
std::string metadata_endpoint();
// AWS_ENDPOINT_URL_STS, else the regional endpoint when AWS_STS_REGIONAL_ENDPOINTS is "regional"
// (region from AWS_REGION, else bucket_location), else the global one; no trailing slash.
std::string sts_endpoint(const std::string& bucket_location);

// The request role_config() would make now. Throws std::system_error when AWS_ROLE_ARN is unset
// and the metadata source is disabled, or when the web identity token file cannot be read.
RoleRequest build_role_request(const Config& cfg);

// Where each attempt's credentials come from: made from the loaded configuration and handed to the
// clients, it keeps a snapshot of its own and renews a role's temporary token within 15 minutes of its
// expiry, so the configuration is never written after start-up. Safe to share between threads.
class CredentialSource {
  public:
    explicit CredentialSource(const Config& cfg);
    // Keys and token of one moment, renewed first when the token is due. A failed renewal warns and
    // keeps the snapshot held.
    Credentials for_attempt();

  private:
    void renew_if_due();

    const Config& cfg_;  // what the role request is made of
    std::mutex refresh_mutex_;
    std::shared_mutex mutex_;
    Credentials current_;
    const bool refresh_allowed_;
    std::optional<std::chrono::system_clock::time_point> expiration_;
    std::optional<std::chrono::system_clock::time_point> last_update_;
};

}  // namespace tev
