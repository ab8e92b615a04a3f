/*
 * Fills, validates and prints the settings held by Config. Most keys are rows of one table
 * generated from config/config_keys.def, and reading, setting, listing and dumping all go through
 * that table, so they agree on names and types. Text from a file goes through read_config_file
 * into update_option, which converts it by the row's kind; option_text turns the field back into
 * text for ConfigDumper. load runs the whole sequence: file, decryption of stored keys,
 * command-line keys, then environment credentials if there is still no access key. That order
 * matters, because each step looks at what the earlier ones left behind.
 */
#include "config/config.hpp"

#include <langinfo.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/endpoint.hpp"
#include "common/integers.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "config/config_file.hpp"
#include "config/credentials.hpp"
#include "config/scramble.hpp"

namespace tev {

// Changes the LC_CTYPE locale of the whole process as a side effect. The setlocale call has to
// come first: a C program starts in the "C" locale, and nl_langinfo would describe that one
// instead of the user's.
std::string default_encoding() {
    // The locale's preferred encoding; the C locale reports ANSI_X3.4-1968, which we take as given.
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    return (cs && *cs) ? cs : "UTF-8";
}

bool stdout_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

namespace {

// Whole numbers in the file may have blanks around them, as the usual int() conversion allows.
std::optional<int64_t> parse_whole_number(std::string_view text) {
    return parse_int64(trim(text));
}

// Reads a number with an optional k or m suffix in either case: "10k" gives 10 * 1024 = 10240 and
// "2M" gives 2 * 1048576 = 2097152. The suffix must be the very last character, since blanks are
// trimmed only after it has been removed. None for a malformed number or when the product
// overflows int64_t.
std::optional<int64_t> parse_limitrate(std::string_view text) {
    int64_t mult = 1;
    if (!text.empty()) {
        const char last = text.back();
        if (last == 'k' || last == 'K') mult = 1024;
        if (last == 'm' || last == 'M') mult = 1048576;
        if (mult != 1) text.remove_suffix(1);
    }
    auto n = parse_whole_number(text);
    if (!n) return std::nullopt;
    int64_t out = 0;
    if (__builtin_mul_overflow(*n, mult, &out)) return std::nullopt;
    return out;
}

enum class Kind { Text, Int, Bool };

// Links a key's name to its Config field. Just one of the three member pointers is set, the one
// that matches `kind`; the others are null, so code must switch on `kind` before using one.
struct KeyRow {
    const char* name;
    const char* description;
    Kind kind;
    std::string Config::*text;
    int64_t Config::*number;
    bool Config::*flag;
};

// The .def file is included inside the initializer, where each of its entries expands to one row.
// The key name doubles as the field name, so a new entry needs a Config field of the same name and
// matching type.
const KeyRow kKeyRows[] = {
#define TEV_KEY_TEXT(n, d, about) {#n, about, Kind::Text, &Config::n, nullptr, nullptr},
#define TEV_KEY_INT(n, d, about) {#n, about, Kind::Int, nullptr, &Config::n, nullptr},
#define TEV_KEY_BOOL(n, d, about) {#n, about, Kind::Bool, nullptr, nullptr, &Config::n},
#include "config/config_keys.def"
#undef TEV_KEY_TEXT
#undef TEV_KEY_INT
#undef TEV_KEY_BOOL
};

// The index is built once, on the first call, and points into kKeyRows, so the returned pointers
// stay valid for the life of the program. Null for a key without a row.
const KeyRow* find_row(const std::string& key) {
    static const std::map<std::string, const KeyRow*> index = [] {
        std::map<std::string, const KeyRow*> m;
        for (const auto& row : kKeyRows) m.emplace(row.name, &row);
        return m;
    }();
    auto it = index.find(key);
    return it == index.end() ? nullptr : it->second;
}

// Keys whose field is an OptionalFlag, holding either a yes/no or some other text. That type fits
// none of the member pointers in KeyRow, so these keys cannot be table rows: option_list,
// option_text and the dump do not know them, and update_option must test for them before its table
// lookup.
OptionalFlag Config::*no_value_field(const std::string& key) {
    if (key == "acl_public") return &Config::acl_public;
    if (key == "acl_public_write") return &Config::acl_public_write;
    if (key == "crr_copy") return &Config::crr_copy;
    if (key == "enable") return &Config::enable;
    return nullptr;
}

// Shared by the dump, which encrypts these keys, and load, which decrypts them, so both sides
// cover the same set. Each must be a Text row, because load uses the row's text pointer without a
// check.
constexpr const char* kCredentialKeys[] = {"access_key", "secret_key", "access_key_crr", "secret_key_crr"};

bool is_credential_key(const std::string& key) {
    return std::find_if(std::begin(kCredentialKeys), std::end(kCredentialKeys),
                        [&](const char* k) { return key == k; }) != std::end(kCredentialKeys);
}

// Lines "key = value" after a "[default]" header: the format of --dump-config and --configure.
class ConfigDumper {
  public:
    explicit ConfigDumper(std::ostream& out) : out_(out) {}

    void dump(const Config& cfg, Config::DumpScope scope) {
        // A freshly built Config shows what detection yields now. In the Saved scope, a detected
        // key that still has that value is left out, so a later load keeps whatever is detected
        // then instead of a frozen copy.
        const Config detected;
        out_ << "[default]\n";
        for (const auto& key : Config::option_list()) {
            if (scope == Config::DumpScope::Saved && Config::detected_at_start(key) &&
                cfg.option_text(key) == detected.option_text(key))
                continue;
            std::string value = cfg.option_text(key).value_or("");
            // Values that came from a role source are blanked before the encryption step, which
            // skips empty values; the key still appears in the output, with nothing after "=".
            if (cfg.from_role_source(key)) value.clear();
            if (cfg.ak_sk_crypted && is_credential_key(key) && !value.empty()) value = aes_encrypt(value);
            // The reader strips one pair of surrounding quotes, so a quoted text needs another pair.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = '"' + value + '"';
            // The reader skips lines that begin with "#", so the description costs no round trip.
            out_ << "# " << Config::key_description(key) << '\n' << key << " = " << value << '\n';
        }
        out_.flush();
    }

  private:
    std::ostream& out_;
};

}  // namespace

bool is_bool_true(std::string_view value) {
    const std::string v = to_lower(value);
    return v == "true" || v == "yes" || v == "on" || v == "1";
}

bool is_bool_false(std::string_view value) {
    const std::string v = to_lower(value);
    return v == "false" || v == "no" || v == "off" || v == "0";
}

bool is_bool(std::string_view value) {
    return is_bool_true(value) || is_bool_false(value);
}

// Matches exact upper-case names only, unlike the yes/no words: "DEBUG" is found, "debug" is not.
std::optional<int> log_level_from_name(std::string_view name) {
    static const std::pair<std::string_view, int> kLevels[] = {
        {"CRITICAL", log::CRITICAL}, {"FATAL", log::CRITICAL}, {"ERROR", log::ERROR},
        {"WARNING", log::WARNING},   {"WARN", log::WARNING},   {"INFO", log::INFO},
        {"DEBUG", log::DEBUG},       {"NOTSET", log::NOTSET},
    };
    for (const auto& [n, level] : kLevels)
        if (n == name) return level;
    return std::nullopt;
}

std::string printable_option_value(const std::string& key, const std::string& value) {
    return log::is_secret_key(key) ? log::mask_secret(value) : value;
}

Config& Config::instance() {
    static Config config;
    return config;
}

// Sorted by name, which fixes both the order of lines in a dump and the order in which
// read_config_file applies keys.
const std::vector<std::string>& Config::option_list() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
        for (const auto& row : kKeyRows) v.emplace_back(row.name);
        std::sort(v.begin(), v.end());
        return v;
    }();
    return names;
}

std::string_view Config::key_description(const std::string& key) {
    const KeyRow* row = find_row(key);
    return row ? row->description : "";
}

// Sets one option from text. No value means no change, and so does an environment reference that
// is unset or circular. Unknown keys and unacceptable values throw std::invalid_argument before
// the field is written, so a failed call keeps the old setting.
void Config::update_option(const std::string& key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string v = *value;
    // "$NAME" stands for an environment variable; a variable that names itself again ends the chase.
    std::set<std::string> seen;
    // With A set to "$B" and B set to "5", the value "$A" resolves to "$B" and then to "5". A
    // variable that is set but empty ends the loop and passes on an empty text.
    while (!v.empty() && v[0] == '$') {
        const std::string name = v.substr(1);
        if (!seen.insert(name).second) return;
        const char* env = std::getenv(name.c_str());
        if (!env) return;
        v = env;
    }

    if (auto field = no_value_field(key)) {
        OptionalFlag& f = this->*field;
        if (is_bool(v)) {
            f.value = is_bool_true(v);
            f.text.clear();
        } else {
            // The value is reset so that a flag never keeps an old yes/no beside its new text; the
            // branch above clears the text for the same reason.
            f.value.reset();
            f.text = v;
        }
        return;
    }

    const KeyRow* row = find_row(key);
    if (!row) throw std::invalid_argument(sformat("Config: unknown option '%s'", key.c_str()));

    if (key == "verbosity") {
        // Tried as a number first, then as a level name, so both "10" and "DEBUG" are accepted.
        auto level = parse_whole_number(v);
        if (!level) {
            auto named = log_level_from_name(v);
            if (!named)
                throw std::invalid_argument(sformat("Config: verbosity level '%s' is not valid", v.c_str()));
            level = *named;
        }
        verbosity = *level;
        return;
    }
    if (key == "limitrate") {
        auto rate = parse_limitrate(v);
        if (!rate)
            throw std::invalid_argument(
                sformat("Config: value of option %s must have suffix m, k, or nothing, not '%s'", key.c_str(),
                        v.c_str()));
        limitrate = *rate;
        return;
    }

    switch (row->kind) {
        case Kind::Bool:
            // An empty text is neither true nor false, so it is rejected here too.
            if (!is_bool(v))
                throw std::invalid_argument(sformat(
                    "Config: value of option '%s' must be Yes or No, not '%s'", key.c_str(), v.c_str()));
            this->*(row->flag) = is_bool_true(v);
            break;
        case Kind::Int: {
            auto n = parse_whole_number(v);
            if (!n)
                throw std::invalid_argument(sformat(
                    "Config: value of option '%s' must be an integer, not '%s'", key.c_str(), v.c_str()));
            this->*(row->number) = *n;
            break;
        }
        case Kind::Text:
            if (key == "host_base" || key == "host_bucket" || key == "cloudfront_host") v = without_scheme(v);
            this->*(row->text) = v;
            break;
    }
}

// The inverse of update_option for table keys: "True" and "False" are accepted back because the
// yes/no test ignores case.
std::optional<std::string> Config::option_text(const std::string& key) const {
    const KeyRow* row = find_row(key);
    if (!row) return std::nullopt;
    switch (row->kind) {
        case Kind::Bool:
            return this->*(row->flag) ? "True" : "False";
        case Kind::Int: {
            const int64_t n = this->*(row->number);
            if (key == "verbosity") {
                const std::string name = log::level_name(static_cast<int>(n));
                // The name is used only if log_level_from_name would read it back; other levels
                // are written as numbers. The range test guards against the narrowing cast above:
                // 4294967296 would wrap to 0 and could pick up that level's name.
                if (n >= INT32_MIN && n <= INT32_MAX && log_level_from_name(name)) return name;
            }
            return std::to_string(n);
        }
        case Kind::Text:
            return this->*(row->text);
    }
    return std::nullopt;
}

// Applies the keys one after another, so an exception midway leaves the earlier ones set and the
// path missing from files_read.
void Config::read_config_file(const std::string& path) {
    const ConfigParser parser(path);
    for (const auto& key : option_list()) {
        if (auto value = parser.get(key)) update_option(key, std::string(trim(*value)));
    }
    // acl_public is not in option_list, so the loop above never reaches it. A blank entry is
    // skipped, as it would otherwise be stored as an empty text.
    if (auto acl = parser.get("acl_public"); acl && !trim(*acl).empty())
        update_option("acl_public", std::string(trim(*acl)));
    if (auto headers = parser.get("add_headers"); headers && !headers->empty()) {
        size_t start = 0;
        // "X-A: 1,X-B:2" sets x-a to "1" and x-b to "2". Commas always separate entries, so a
        // header value cannot contain one, and a trailing comma leaves an empty piece that throws
        // for lack of a colon. Only the first colon splits, so values may contain more.
        while (true) {
            const size_t comma = headers->find(',', start);
            const std::string piece =
                headers->substr(start, comma == std::string::npos ? comma : comma - start);
            const size_t colon = piece.find(':');
            if (colon == std::string::npos)
                throw std::invalid_argument(
                    sformat("Config: add_headers entry '%s' must have the form name:value", piece.c_str()));
            const std::string name = to_lower(trim(piece.substr(0, colon)));
            const std::string value(trim(piece.substr(colon + 1)));
            if (!is_http_token(name) || !unsendable_header_chars(value).empty())
                throw std::invalid_argument(sformat(
                    "Config: add_headers entry '%s' cannot be sent as a header", log_safe(piece).c_str()));
            extra_headers.set(name, value);
            if (comma == std::string::npos) break;
            start = comma + 1;
        }
    }
    files_read.push_back(path);
}

void Config::dump_config(std::ostream& out, DumpScope scope) const {
    ConfigDumper(out).dump(*this, scope);
}

// Decides from the source text of the default in config_keys.def, not from its value: #def turns
// the expression into a string, and one ending in "()", such as default_encoding(), counts as
// detected. A default written as a call with arguments would not.
bool Config::detected_at_start(const std::string& key) {
#define TEV_KEY_TEXT(name, def, about) \
    if (key == #name) return std::string_view(#def).ends_with("()");
#define TEV_KEY_INT TEV_KEY_TEXT
#define TEV_KEY_BOOL TEV_KEY_TEXT
#include "config/config_keys.def"
#undef TEV_KEY_TEXT
#undef TEV_KEY_INT
#undef TEV_KEY_BOOL
    return false;
}

// Only std::system_error from reading the file is tolerated; a bad value in it throws
// std::invalid_argument straight to the caller.
void Config::load(const std::string& path, const std::optional<std::string>& cli_access_key,
                  const std::optional<std::string>& cli_secret_key,
                  const std::optional<std::string>& cli_access_token) {
    int file_errno = 0;
    try {
        read_config_file(path);
    } catch (const std::system_error& e) {
        // An unreadable file is tolerated here; its error is kept for the case that no key turns up.
        file_errno = e.code().value();
        if (std::getenv("AWS_CREDENTIAL_FILE") || std::getenv("AWS_PROFILE")) aws_credential_file();
    }

    // Must run before the command-line keys are applied, since those arrive in plain form and
    // would be garbled by decryption. Empty keys are skipped.
    if (file_errno == 0 && ak_sk_crypted) {
        for (const char* key : kCredentialKeys) {
            const KeyRow* row = find_row(key);
            std::string& value = this->*(row->text);
            if (!value.empty()) value = aes_decrypt(value);
        }
    }

    // The pair replaces the configured keys only when both halves are given; one alone is ignored.
    // The flag is cleared because the keys now held did not come from the encrypted file.
    if (cli_access_key && !cli_access_key->empty() && cli_secret_key && !cli_secret_key->empty()) {
        access_key = *cli_access_key;
        secret_key = *cli_secret_key;
        ak_sk_crypted = false;
    }
    if (cli_access_token && !cli_access_token->empty()) {
        access_token = *cli_access_token;
        token_refresh_allowed = false;
    }

    if (access_key.empty()) {
        const char* missing =
            "No access key found: set access_key and secret_key in the configuration file (tevcli "
            "--configure), "
            "or AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY in the environment";
        try {
            take_environment_credentials();
        } catch (const RoleSourceUnavailable& e) {
            log::debug(sformat("Role credentials: %s", log_safe(e.what()).c_str()));
            // Reports the file's own error if reading it failed, otherwise ENOKEY, so the error
            // code tells a missing file from a file without keys.
            throw std::system_error(file_errno ? file_errno : ENOKEY, std::generic_category(), missing);
        } catch (const std::system_error& e) {
            // With no configuration file the missing file is the news, not the role service's answer.
            if (file_errno == 0) {
                log::error(log_safe(e.what()));
                throw;
            }
            log::debug(sformat("Role credentials: %s", log_safe(e.what()).c_str()));
            throw std::system_error(file_errno, std::generic_category(), missing);
        }
    }

    if (!kms_key.empty() && server_side_encryption)
        log::warning(
            "Cannot have server_side_encryption (S3 SSE) and KMS_key set (S3 KMS). KMS encryption will be "
            "used. "
            "Please set server_side_encryption to False");
    // A settings conflict is the user's to fix: report it as a parameter problem, not as a crash.
    if (!kms_key.empty() && signature_v2)
        throw std::invalid_argument("KMS encryption requires signature v4. Please set signature_v2 to False");
}

}  // namespace tev
