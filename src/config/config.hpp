#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "common/sorted_dict.hpp"

namespace tev {

// The service's public endpoint, the default of host_base and the templates built on it.
inline constexpr const char* kDefaultHost = "s3.tevra.corvane.com";

std::string default_encoding();
bool stdout_is_terminal();

// A field that may hold nothing, a truth value, or (when given a non-truth word) the text itself.
struct OptionalFlag {
    std::optional<bool> value;
    std::string text;  // set only when a non-truth word was given
    bool has_value() const { return value.has_value() || !text.empty(); }
    bool is_true() const { return value.value_or(false); }
};

// The process-wide configuration. Keys come from config_keys.def; every Part reads them by name.
class Config {
public:
    // The one configuration object of the process.
    static Config& instance();
    // Loading sequence: defaults, file, command-line key pair and token, environment or role.
    // Throws std::invalid_argument for value failures and std::system_error for unreachable
    // credential sources.
    void load(const std::string& path, const std::optional<std::string>& cli_access_key,
              const std::optional<std::string>& cli_secret_key, const std::optional<std::string>& cli_access_token);

    // Key names, sorted.
    static const std::vector<std::string>& option_list();
    // Sets one key (or acl_public, acl_public_write, crr_copy, enable) from text, with the
    // conversions of the file format; no value changes nothing. Throws std::invalid_argument.
    void update_option(const std::string& key, const std::optional<std::string>& value);
    void read_config_file(const std::string& path);
    // Writes every key in the file format; reading the result back gives the same values.
    void dump_config(std::ostream& out) const;

#define TEV_KEY_TEXT(name, def) std::string name = def;
#define TEV_KEY_INT(name, def) int64_t name = def;
#define TEV_KEY_BOOL(name, def) bool name = def;
#include "config/config_keys.def"
#undef TEV_KEY_TEXT
#undef TEV_KEY_INT
#undef TEV_KEY_BOOL

    // Working fields: filled by the program, never read from the file nor dumped.
    SortedDict<std::string> extra_headers{true};
    std::vector<std::string> remove_headers;
    std::vector<std::string> preserve_attrs_list{"uname", "uid", "gname", "gid", "atime",
                                                 "mtime", "ctime", "mode",  "md5"};
    std::vector<std::string> sync_checks{"size", "md5"};
    std::vector<std::string> additional_destinations;
    std::vector<std::string> files_from;
    OptionalFlag acl_public;
    OptionalFlag acl_public_write;
    OptionalFlag crr_copy;
    OptionalFlag enable;
    std::vector<std::string> files_read;  // configuration files read, in order
};

}  // namespace tev
