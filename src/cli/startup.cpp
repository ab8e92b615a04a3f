/*
 * Carries parsed command-line options over into a Config and refuses values that cannot be used,
 * with ParameterError. In apply_options, headers, lists and the md5 choice come first, then the
 * keys of Config::option_list that were given, then settings that must override or check the
 * result of that loop. An error partway leaves the earlier changes in the Config. The final steps
 * also switch output and log modes that are kept outside the Config.
 */
#include "cli/startup.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"
#include "common/user_names.hpp"
#include "config/config.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// Bounds of a multipart part.
constexpr int64_t kMinChunkSizeMb = 5;
constexpr int64_t kMaxChunkSizeMb = 5120;

// The ranges are spelled out, so the answer does not depend on the locale, and bytes outside ASCII
// are refused.
bool header_name_char(char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("-.!#$%&*+^_|").find(c) != std::string_view::npos;
}

// update_option with its value failures turned into a parameter problem.
void update(Config& cfg, const std::string& key, const std::optional<std::string>& value) {
    // Only std::invalid_argument is translated; other exceptions pass through unchanged.
    try {
        cfg.update_option(key, value);
    } catch (const std::invalid_argument& e) {
        throw ParameterError(e.what());
    }
}

}  // namespace

std::string default_config_path() {
    const char* env = std::getenv("tevcli_CONFIG");
    // A variable that is set but empty counts as unset.
    if (env && *env) return env;
    std::string home = home_directory();
    // An empty result tells the caller that no home directory was found.
    if (home.empty()) return "";
    if (home.back() != '/') home += '/';
    return home + ".tevraCfg";
}

void use_terminal_encoding(const std::string& encoding) {
    if (!set_terminal_encoding(encoding))
        throw ParameterError(sformat("Unknown encoding: %s", encoding.c_str()));
}

void apply_add_headers(Config& cfg, const std::vector<std::string>& values) {
    for (const auto& hdr : values) {
        // The first colon splits the header, so a value may hold more of them: "x-a: b:c" gives
        // the name "x-a" and the value "b:c".
        size_t colon = hdr.find(':');
        if (colon == std::string::npos)
            throw ParameterError(sformat("Invalid header format: %s", hdr.c_str()));
        const std::string name = hdr.substr(0, colon);
        std::string rest;
        // Collects every refused character rather than stopping at the first, with blanks spelled
        // out to be visible: the name "a b(c" reports "<space>(".
        for (char c : name) {
            if (header_name_char(c)) continue;
            if (c == ' ')
                rest += "<space>";
            else if (c == '\t')
                rest += "<tab>";
            else
                rest += c;
        }
        if (!rest.empty())
            throw ParameterError(
                sformat("Invalid character(s) in header name '%s': \"%s\"", name.c_str(), rest.c_str()));
        // What could never be sent is refused here, before any request is made.
        if (name.empty()) throw ParameterError(sformat("Invalid header format: %s", log_safe(hdr).c_str()));
        // Lower case makes "X-Foo" and "x-foo" reach the Config under the same key.
        const std::string key = to_lower(trim(name));
        std::string value(trim(std::string_view(hdr).substr(colon + 1)));
        if (const std::string bad = unsendable_header_chars(value); !bad.empty())
            throw ParameterError(sformat("Invalid character(s) in header value of '%s': \"%s\"", name.c_str(),
                                         log_safe(bad).c_str()));
        cfg.extra_headers.set(key, value);
    }
}

void apply_check_md5(Config& cfg, bool check) {
    // Both lists get the same treatment. Adding is skipped when "md5" is already there, so
    // repeated calls make no duplicates, while removal drops every occurrence.
    for (auto* list : {&cfg.sync_checks, &cfg.preserve_attrs_list}) {
        auto it = std::find(list->begin(), list->end(), "md5");
        if (check && it == list->end()) list->push_back("md5");
        if (!check) list->erase(std::remove(list->begin(), list->end(), "md5"), list->end());
    }
}

// Both bounds are inclusive: 5 and 5120 pass, 4 and 5121 throw.
void check_chunk_size(int64_t mb) {
    if (mb < kMinChunkSizeMb)
        throw ParameterError(sformat(
            "Chunk size %lld MB is too small, must be >= %lld MB. Please adjust --multipart-chunk-size-mb",
            static_cast<long long>(mb), static_cast<long long>(kMinChunkSizeMb)));
    if (mb > kMaxChunkSizeMb)
        throw ParameterError(sformat(
            "Chunk size %lld MB is too large, must be <= %lld MB. Please adjust --multipart-chunk-size-mb",
            static_cast<long long>(mb), static_cast<long long>(kMaxChunkSizeMb)));
}

void apply_options(Config& cfg, const ParsedOptions& opts) {
    apply_add_headers(cfg, opts.list("add_header"));

    // The has() guards keep the lists already in the Config when the option was not given.
    if (opts.has("remove_headers")) cfg.remove_headers = opts.list("remove_headers");
    if (opts.has("acl_grants")) cfg.acl_grants = opts.list("acl_grants");
    if (opts.has("acl_revokes")) cfg.acl_revokes = opts.list("acl_revokes");

    // Three states: true adds md5, false removes it, and an option not given leaves both lists
    // alone.
    if (auto md5 = opts.opt_flag("check_md5")) apply_check_md5(cfg, *md5);

    for (const auto& key : Config::option_list()) {
        // Destinations that are not Config keys are never looked up here, and keys not given keep
        // their present value.
        auto value = opts.config_text(key);
        if (!value) continue;
        // Masking affects the debug line only; the update below receives the real value.
        const std::string shown = log::is_secret_key(key) ? log::mask_secret(*value) : *value;
        log::debug(sformat("Updating Config.Config %s -> %s", key.c_str(), shown.c_str()));
        update(cfg, key, value);
    }

    update(cfg, "enable", opts.config_text("enable"));
    // Tests has() rather than flag(), so an explicit False is passed on too.
    if (opts.has("acl_public")) update(cfg, "acl_public", opts.config_text("acl_public"));
    // Set before loading as well; loading may have started over from the defaults.
    if (opts.flag("acl_public_write")) update(cfg, "acl_public_write", "True");
    if (opts.flag("crr_copy")) update(cfg, "crr_copy", "True");

    // Checks the Config rather than the option, after the loop, so a size that was already set
    // there is held to the same bounds.
    check_chunk_size(cfg.multipart_chunk_size_mb);
    // A meter the file asks for draws only on a terminal (a pipe or a log would fill with carriage
    // returns); --progress on the command line draws anywhere.
    if (!opts.has("progress_meter") && !stdout_is_terminal()) cfg.progress_meter = false;

    // An upload id implies continuing that upload, so no separate option is needed.
    if (auto id = opts.text("upload_id")) {
        cfg.upload_id = *id;
        cfg.put_continue = true;
    }

    if (opts.has("additional_destinations"))
        cfg.additional_destinations = opts.list("additional_destinations");
    if (opts.has("files_from")) cfg.files_from = opts.list("files_from");
    // Called with false as well, so a mode left on by an earlier call is switched off.
    set_json_lines(opts.flag("json_output"));
    log::set_json(opts.flag("json_output"));
    // One JSON object a line: no meter frames between them.
    if (opts.flag("json_output")) cfg.progress_meter = false;
    // Read from the Config after the loop, so it reflects the final setting whether or not the
    // option was given.
    set_dry_run_results(cfg.dry_run);
}

}  // namespace tev
