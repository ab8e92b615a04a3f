/*
 * Obtains the access key, secret key and token, and keeps a role's temporary ones fresh. The
 * configuration can take them from environment variables, an AWS credentials file or a role
 * source; keys in the environment win over asking for a role. A role request is built from the
 * environment and passed to the registered fetcher, and the answer is stored with its expiry moved
 * early. CredentialSource then works on its own snapshot and repeats the same exchange when the
 * token is due. A fetcher must be registered before a role is asked for, or the exchange throws.
 */
#include "config/credentials.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/user_names.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

std::mutex g_fetcher_mutex;
RoleFetcher g_fetcher;
// Guards the three credential keys while the configuration is loaded and copied.
std::shared_mutex g_credentials_mutex;
// A copy of the configuration sees the keys and the token state of one moment.
std::mutex g_refresh_mutex;

constexpr const char* kLegacyDocs =
    "https://docs.aws.amazon.com/cli/latest/userguide/cli-configure-files.html";

std::string env_or_empty(const char* name) {
    // getenv returns null for an unset variable, which must not reach the std::string constructor.
    // Callers see unset and empty as the same thing.
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string without_trailing_slash(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

bool is_regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Whole file as text; throws std::system_error with the errno of the failure.
std::string read_file(const std::string& path) {
    std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
    if (!f) throw std::system_error(errno, std::generic_category(), path);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
    if (std::ferror(f.get())) throw std::system_error(errno ? errno : EIO, std::generic_category(), path);
    return out;
}

using IniSections = std::map<std::string, std::map<std::string, std::string>>;

// Thrown by parse_ini for a key line ahead of the first header. A type of its own lets
// aws_credential_file() tell this case, which it retries, from malformed text, which it reports.
struct MissingSectionHeader {};

// INI text: "[section]" headers, "key = value" or "key: value" lines (keys lower-cased), "#" and ";"
// comment lines, indented continuation lines. Errors never quote a line: it may hold a secret.
IniSections parse_ini(const std::string& text) {
    IniSections sections;
    // Both pointers lead into the nested std::map objects, whose elements stay in place when
    // others are inserted, so they remain valid while parsing goes on. A container that moves its
    // elements would break this.
    std::map<std::string, std::string>* current = nullptr;
    std::string* last_value = nullptr;
    size_t pos = 0;
    int lineno = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ++lineno;
        const std::string stripped(trim(line));
        if (stripped.empty() || stripped[0] == '#' || stripped[0] == ';') {
            // A blank line closes the value, so an indented line after it is read as a new key. A
            // comment line leaves the value open for continuation.
            if (stripped.empty()) last_value = nullptr;
            continue;
        }
        if (last_value && (line[0] == ' ' || line[0] == '\t')) {
            *last_value += "\n" + stripped;
            continue;
        }
        if (stripped[0] == '[') {
            // rfind takes the last bracket, so "[a]b]" names the section "a]b", while "[]" is
            // rejected because close is 1. A repeated header reopens the same section and adds to
            // it.
            const size_t close = stripped.rfind(']');
            if (close == std::string::npos || close < 2)
                throw std::invalid_argument(sformat("line %d: malformed section header", lineno));
            current = &sections[stripped.substr(1, close - 1)];
            last_value = nullptr;
            continue;
        }
        if (!current) throw MissingSectionHeader{};
        // The first delimiter of either kind splits the line, so a value may itself contain '=' or
        // ':'. For example, "k = a=b" stores "a=b" under "k".
        const size_t delim = stripped.find_first_of("=:");
        if (delim == std::string::npos || delim == 0)
            throw std::invalid_argument(
                sformat("line %d: expected a section header or a key = value line", lineno));
        const std::string key = to_lower(trim(stripped.substr(0, delim)));
        if (key.empty())
            throw std::invalid_argument(
                sformat("line %d: expected a section header or a key = value line", lineno));
        // A repeated key overwrites its earlier value. Keeping the address of the stored text lets
        // continuation lines append to it.
        last_value = &((*current)[key] = trim(stripped.substr(delim + 1)));
    }
    return sections;
}

const std::string* find_in(const IniSections& ini, const std::string& section, const std::string& key) {
    auto s = ini.find(section);
    if (s == ini.end()) return nullptr;
    // parse_ini stored the keys in lower case, so the name is lowered too: "AWSAccessKeyId" is
    // looked up as "awsaccesskeyid". Section names must match exactly. The returned pointer is
    // valid only as long as ini is.
    auto k = s->second.find(to_lower(key));
    return k == s->second.end() ? nullptr : &k->second;
}

struct EnvironmentKeys {
    std::string access_key, secret_key, token;
};

// Both spellings of each variable; an empty variable counts as unset.
EnvironmentKeys environment_keys() {
    EnvironmentKeys k;
    k.access_key = env_or_empty("AWS_ACCESS_KEY");
    if (k.access_key.empty()) k.access_key = env_or_empty("AWS_ACCESS_KEY_ID");
    k.secret_key = env_or_empty("AWS_SECRET_KEY");
    if (k.secret_key.empty()) k.secret_key = env_or_empty("AWS_SECRET_ACCESS_KEY");
    k.token = env_or_empty("AWS_SESSION_TOKEN");
    if (k.token.empty()) k.token = env_or_empty("AWS_SECURITY_TOKEN");
    return k;
}

// Region names of the legacy bucket locations, which are no STS region.
std::string sts_region(const std::string& location) {
    if (location == "US" || location.empty()) return "us-east-1";
    if (location == "EU") return "eu-west-1";
    return location;
}

}  // namespace

void set_role_fetcher(RoleFetcher fetcher) {
    std::lock_guard<std::mutex> lock(g_fetcher_mutex);
    g_fetcher = std::move(fetcher);
}

bool has_role_fetcher() {
    std::lock_guard<std::mutex> lock(g_fetcher_mutex);
    return static_cast<bool>(g_fetcher);
}

bool metadata_disabled() {
    return to_lower(trim(env_or_empty("AWS_EC2_METADATA_DISABLED"))) == "true";
}

std::string metadata_endpoint() {
    const std::string v(trim(env_or_empty("AWS_EC2_METADATA_SERVICE_ENDPOINT")));
    return without_trailing_slash(v.empty() ? kMetadataEndpoint : v);
}

std::string sts_endpoint(const std::string& bucket_location) {
    const std::string custom(trim(env_or_empty("AWS_ENDPOINT_URL_STS")));
    if (!custom.empty()) return without_trailing_slash(custom);
    if (env_or_empty("AWS_STS_REGIONAL_ENDPOINTS") != "regional") return kStsGlobalEndpoint;
    std::string region = env_or_empty("AWS_REGION");
    if (region.empty()) region = sts_region(bucket_location);
    return "https://sts." + region + ".amazonaws.com";
}

RoleRequest build_role_request(const Config& cfg) {
    RoleRequest req;
    // The request keeps a pointer, so cfg must outlive it.
    req.config = &cfg;
    const std::string role_arn = env_or_empty("AWS_ROLE_ARN");
    // AWS_ROLE_ARN alone picks the source. When it is set, STS is asked and the switch that
    // disables the metadata service has no effect.
    if (role_arn.empty()) {
        if (metadata_disabled())
            throw RoleSourceUnavailable(
                "the instance metadata service is disabled by AWS_EC2_METADATA_DISABLED");
        req.source = RoleRequest::Source::InstanceMetadata;
        req.endpoint = metadata_endpoint();
        return req;
    }
    req.source = RoleRequest::Source::Sts;
    req.endpoint = sts_endpoint(cfg.bucket_location);
    req.sts_params = {{"Action", "AssumeRole"},
                      {"Version", "2011-06-15"},
                      {"RoleArn", role_arn},
                      {"RoleSessionName", "role-session-" + std::to_string(std::time(nullptr))}};
    const std::string token_file = env_or_empty("AWS_WEB_IDENTITY_TOKEN_FILE");
    if (!token_file.empty()) {
        req.sts_params.emplace_back("WebIdentityToken", read_file(token_file));
        // Index 0 is the Action pair placed first in the list above; reordering that list would
        // make this line overwrite another parameter.
        req.sts_params[0].second = "AssumeRoleWithWebIdentity";
    }
    return req;
}

Credentials Config::credentials() const {
    std::shared_lock<std::shared_mutex> lock(g_credentials_mutex);
    return {access_key, secret_key, access_token};
}

Config Config::other_cluster() const {
    // Copied while no refresh runs: keys and token state come from one moment (the refresh's lock order).
    std::unique_lock<std::mutex> refresh(g_refresh_mutex);
    std::shared_lock<std::shared_mutex> lock(g_credentials_mutex);
    Config other(*this);
    lock.unlock();
    refresh.unlock();
    other.access_key = access_key_crr;
    other.secret_key = secret_key_crr;
    // With an empty token, a CredentialSource made from the copy returns the crr keys as they are
    // and never reaches the renewal, which would fetch the identity of this end's role.
    other.access_token.clear();
    other.token_refresh_allowed = false;
    other.token_expiration.reset();
    other.token_last_update.reset();
    other.role_issued_ = {};
    other.host_base = endpoint_crr;
    // No bucket placeholder: every bucket goes path style at the other endpoint.
    other.host_bucket = endpoint_crr + "%(bucket)";
    other.use_https = crr_use_https;
    return other;
}

void Config::set_role_credentials(const std::string& ak, const std::string& sk, const std::string& token) {
    // Assigned as given: text from a remote service must not go through "$NAME" substitution.
    std::unique_lock<std::shared_mutex> lock(g_credentials_mutex);
    access_key = ak;
    secret_key = sk;
    access_token = token;
    // The issued values are remembered in the same locked step, so from_role_source() can decide
    // by comparison and needs no flag reset when a key is later replaced.
    role_issued_ = {ak, sk, token};
}

bool Config::from_role_source(const std::string& key) const {
    std::shared_lock<std::shared_mutex> lock(g_credentials_mutex);
    // A value the user typed over the role's answer is the user's own again.
    if (key == "access_key") return !access_key.empty() && access_key == role_issued_.access_key;
    if (key == "secret_key") return !secret_key.empty() && secret_key == role_issued_.secret_key;
    if (key == "access_token") return !access_token.empty() && access_token == role_issued_.access_token;
    return false;
}

void Config::take_environment_credentials() {
    const EnvironmentKeys env = environment_keys();
    const std::string& ak = env.access_key;
    const std::string& sk = env.secret_key;
    const std::string& token = env.token;

    // Keys in the environment are the user's choice of identity: a role variable beside them must not
    // swap them for another identity's keys.
    if (ak.empty()) {
        // A secret key or token set without an access key is not used here. A failure of the role
        // source passes through to the caller.
        role_config();
        return;
    }
    if (sk.empty())
        throw std::invalid_argument(
            "AWS_ACCESS_KEY environment variable is used but AWS_SECRET_KEY variable is missing");
    update_option("access_key", ak);
    update_option("secret_key", sk);
    if (!token.empty()) {
        update_option("access_token", token);
        // A renewal would ask a role source and replace the user's identity with the role's.
        token_refresh_allowed = false;
    }
}

namespace {

// What a role source answered: the keys, the expiry moved 15 minutes early, the source's last update.
struct RoleGrant {
    Credentials credentials;
    std::optional<Config::TimePoint> expiration;
    std::optional<Config::TimePoint> last_update;
};

RoleGrant ask_role_source(const Config& cfg) {
    RoleFetcher fetcher;
    {
        // The fetcher is copied under the lock and called after its release, so a slow exchange
        // does not block threads that register or query a fetcher.
        std::lock_guard<std::mutex> lock(g_fetcher_mutex);
        fetcher = g_fetcher;
    }
    if (!fetcher) throw RoleSourceUnavailable("no role credentials source is available");
    const RoleRequest req = build_role_request(cfg);
    const RoleCredentials rc = fetcher(req);
    RoleGrant grant;
    grant.credentials = {rc.access_key, rc.secret_key, rc.token};
    // An expiry of 12:00 is recorded as 11:45, so renewal starts while the old token still works.
    // An answer without an expiry leaves the field empty, and renew_if_due() then does nothing.
    if (rc.expiration) grant.expiration = *rc.expiration - std::chrono::minutes(15);
    if (req.source == RoleRequest::Source::Sts)
        grant.last_update = std::chrono::system_clock::now();
    else
        grant.last_update = rc.last_update;
    return grant;
}

}  // namespace

void Config::role_config() {
    // The source is asked before anything is assigned, so when it throws, the keys and token state
    // keep their former values.
    const RoleGrant grant = ask_role_source(*this);
    const Credentials& c = grant.credentials;
    set_role_credentials(c.access_key, c.secret_key, c.access_token);
    token_expiration = grant.expiration;
    token_last_update = grant.last_update;
}

// Keys and token state are copied, but cfg itself is held by reference for later role requests and
// must outlive this object.
CredentialSource::CredentialSource(const Config& cfg)
    : cfg_(cfg),
      current_(cfg.credentials()),
      refresh_allowed_(cfg.token_refresh_allowed),
      expiration_(cfg.token_expiration),
      last_update_(cfg.token_last_update) {}

Credentials CredentialSource::for_attempt() {
    {
        // Keys without a token need no renewal and return here without waiting on refresh_mutex_.
        // The block releases the shared lock before renew_if_due(), which locks the same mutex
        // exclusively and would otherwise wait for its own thread.
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (current_.access_token.empty()) return current_;
    }
    renew_if_due();
    std::shared_lock<std::shared_mutex> lock(mutex_);
    return current_;
}

void CredentialSource::renew_if_due() {
    // Held through the whole exchange: when several threads find the token due, one asks while the
    // others wait and then check the new expiry. This mutex also guards expiration_ and
    // last_update_, while mutex_ guards current_.
    std::lock_guard<std::mutex> lock(refresh_mutex_);
    if (!refresh_allowed_ || !expiration_) return;
    const auto now = std::chrono::system_clock::now();
    // The token is kept while its early expiry lies ahead and its last update is known and not in
    // the future. A missing last update, or one later than the local clock, counts as due.
    if (now < *expiration_ && last_update_ && *last_update_ <= now) return;
    try {
        RoleGrant grant = ask_role_source(cfg_);
        std::unique_lock<std::shared_mutex> write(mutex_);
        current_ = std::move(grant.credentials);
        expiration_ = grant.expiration;
        last_update_ = grant.last_update;
    } catch (const std::exception& e) {
        // The error stops here because the old token may still work during the 15 minutes taken
        // off its expiry. expiration_ is unchanged, so the next attempt asks again.
        log::warning("Could not refresh role");
        log::debug(log_safe(e.what()));
    }
}

void Config::aws_credential_file() {
    std::string path = env_or_empty("AWS_CREDENTIAL_FILE");
    // A variable that is unset or names no regular file falls back to the file in the home
    // directory. If that is absent too, the configuration stays as it is.
    if (!is_regular_file(path)) {
        path = home_directory() + "/.aws/credentials";
        if (!is_regular_file(path)) return;
    }
    log::debug(sformat("Reading AWS credentials from %s", path.c_str()));

    std::string text;
    try {
        text = read_file(path);
    } catch (const std::system_error& e) {
        log::warning(sformat("Errno %d accessing credentials file %s", e.code().value(), path.c_str()));
        return;
    }

    IniSections ini;
    try {
        try {
            ini = parse_ini(text);
        } catch (const MissingSectionHeader&) {
            // Text that starts with keys and has no header is read as the default profile. With
            // the added header in front, MissingSectionHeader cannot be thrown a second time.
            ini = parse_ini("[default]\n" + text);
        }
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(
            sformat("Error reading aws_credential_file (%s): %s", path.c_str(), e.what()));
    }

    std::string profile = env_or_empty("AWS_PROFILE");
    if (profile.empty()) profile = "default";
    log::debug(sformat("Using AWS profile '%s'", profile.c_str()));
    if (ini.find(profile) == ini.end()) {
        log::warning(sformat("Couldn't find AWS Profile '%s' in the credentials file '%s'", profile.c_str(),
                             path.c_str()));
        return;
    }

    struct Lookup {
        const char* name;
        const char* legacy;
        const char* target;
    };
    // A null legacy name makes the token optional: its absence causes no warning and no fallback.
    static constexpr Lookup kLookups[] = {
        {"aws_access_key_id", "AWSAccessKeyId", "access_key"},
        {"aws_secret_access_key", "AWSSecretKey", "secret_key"},
        {"aws_session_token", nullptr, "access_token"},
    };
    for (const auto& l : kLookups) {
        const std::string* value = find_in(ini, profile, l.name);
        if (value) {
            log::debug(sformat(
                "Found the configuration option '%s' for the AWS Profile '%s' in the credentials file %s",
                l.name, profile.c_str(), path.c_str()));
        } else if (l.legacy) {
            log::warning(
                sformat("Couldn't find key '%s' for the AWS Profile '%s' in the credentials file '%s'",
                        l.name, profile.c_str(), path.c_str()));
            // The legacy name is looked up in "default" whatever profile was chosen.
            value = find_in(ini, "default", l.legacy);
            if (value)
                log::warning(
                    sformat("Legacy configuration key '%s' used, please use the standardized config format "
                            "as described here: %s",
                            l.legacy, kLegacyDocs));
        }
        // An empty entry leaves the key unchanged. Since an empty entry under the standard name
        // still counts as found, the legacy name is not tried for it.
        if (value && !value->empty()) update_option(l.target, *value);
    }
}

}  // namespace tev
