#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sorted_dict.hpp"
#include "config/credentials.hpp"

namespace tev {

// The service's public endpoint, the default of host_base and the templates built on it.
inline constexpr const char* kDefaultHost = "s3.tevra.corvane.com";

std::string default_encoding();
bool stdout_is_terminal();

// Truth words: "true", "yes", "on", "1" and "false", "no", "off", "0", any case.
bool is_bool_true(std::string_view value);
bool is_bool_false(std::string_view value);
bool is_bool(std::string_view value);
inline bool is_bool_true(bool value) {
    return value;
}
inline bool is_bool_false(bool value) {
    return !value;
}
inline bool is_bool(bool) {
    return true;
}
// Without these a string literal would pick the bool overloads.
inline bool is_bool_true(const char* value) {
    return is_bool_true(std::string_view(value));
}
inline bool is_bool_false(const char* value) {
    return is_bool_false(std::string_view(value));
}
inline bool is_bool(const char* value) {
    return is_bool(std::string_view(value));
}

// Log level of a capitalised level name (CRITICAL and FATAL 50 ... NOTSET 0); none for other text.
std::optional<int> log_level_from_name(std::string_view name);

// The value as a debug line may show it: secret-bearing keys masked, others unchanged.
std::string printable_option_value(const std::string& key, const std::string& value);

// A field that may hold nothing, a truth value, or (when given a non-truth word) the text itself.
struct OptionalFlag {
    std::optional<bool> value;
    std::string text;  // set only when a non-truth word was given
    bool has_value() const { return value.has_value() || !text.empty(); }
    bool is_true() const { return value.value_or(false); }
};

// The process-wide configuration. Keys come from config_keys.def; every subsystem reads them by name.
class Config {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The one configuration object of the process.
    static Config& instance();
    // Loading sequence: defaults, file, command-line key pair and token, environment or role.
    // Throws std::invalid_argument for value failures, std::system_error for unreachable or missing
    // credential sources (code: the configuration file's errno when it could not be read, else the
    // source's error or ENOKEY), and std::runtime_error when kms_key is combined with signature_v2.
    void load(const std::string& path, const std::optional<std::string>& cli_access_key,
              const std::optional<std::string>& cli_secret_key,
              const std::optional<std::string>& cli_access_token);

    // Key names, sorted.
    static const std::vector<std::string>& option_list();
    // The one-line description of a key, from the key table; empty for a name that is no key.
    static std::string_view key_description(const std::string& key);
    // Sets one key (or acl_public, acl_public_write, crr_copy, enable) from text, with the
    // conversions of the file format; no value changes nothing. Throws std::invalid_argument.
    void update_option(const std::string& key, const std::optional<std::string>& value);
    // Throws std::system_error (with the file's errno) when the file cannot be opened or read.
    void read_config_file(const std::string& path);
    // What a dump holds: every key (--dump-config), or what --configure saves, which leaves out a key
    // detected at start-up while it holds what was detected, so that a file written on a terminal does
    // not carry that terminal's meter or character set to every later run.
    enum class DumpScope { Every, Saved };
    // Writes the keys in the file format; reading the result back gives the same values. With
    // ak_sk_crypted true the four credential keys are written scrambled.
    void dump_config(std::ostream& out, DumpScope scope = DumpScope::Every) const;
    // True for a key whose default the program detects when it starts (the meter, the encoding).
    static bool detected_at_start(const std::string& key);
    // A key's value in the dump's text form ("True", "15", "INFO", the text); none for other names.
    std::optional<std::string> option_text(const std::string& key) const;

    // Credential sources (credentials.cpp), read at start-up. role_config throws std::system_error when
    // no role source yields credentials. Renewing a role's token later is CredentialSource's job.
    void role_config();
    void aws_credential_file();
    // access_key, secret_key and access_token as one consistent snapshot.
    Credentials credentials() const;
    // The other end of a cross-cluster copy: this configuration with the crr keys, endpoint and scheme,
    // every bucket path style there. The token and its refresh belong to this end's identity only.
    Config other_cluster() const;
    // True while the key holds what a role source (STS, instance metadata) issued: such temporary
    // secrets are never written to a file.
    bool from_role_source(const std::string& key) const;

#define TEV_KEY_TEXT(name, def, about) std::string name = def;
#define TEV_KEY_INT(name, def, about) int64_t name = def;
#define TEV_KEY_BOOL(name, def, about) bool name = def;
#include "config/config_keys.def"
#undef TEV_KEY_TEXT
#undef TEV_KEY_INT
#undef TEV_KEY_BOOL

    // Working fields: filled by the program, never read from the file nor dumped.
    SortedDict<std::string> extra_headers{true};
    std::vector<std::string> remove_headers;
    // --acl-grant / --acl-revoke forms "PERMISSION:GRANTEE", in command-line order.
    std::vector<std::string> acl_grants;
    std::vector<std::string> acl_revokes;
    std::vector<std::string> preserve_attrs_list{"uname", "uid",   "gname", "gid", "atime",
                                                 "mtime", "ctime", "mode",  "md5"};
    std::vector<std::string> sync_checks{"size", "md5"};
    std::vector<std::string> additional_destinations;
    std::vector<std::string> files_from;
    OptionalFlag acl_public;
    OptionalFlag acl_public_write;
    OptionalFlag crr_copy;
    OptionalFlag enable;
    std::vector<std::string> files_read;  // configuration files read, in order

    // Role token state: refresh is switched off for tokens given by the user; expiration (already
    // moved 15 minutes early) and last update are set only by the role sources.
    bool token_refresh_allowed = true;
    std::optional<TimePoint> token_expiration;
    std::optional<TimePoint> token_last_update;

  private:
    void take_environment_credentials();
    void set_role_credentials(const std::string& access_key, const std::string& secret_key,
                              const std::string& token);
    Credentials role_issued_;
};

}  // namespace tev
