#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.hpp"

namespace tev {

class Config;

// tevcli_CONFIG when set and not empty, else ".tevraCfg" in the home directory (empty when there is none).
std::string default_config_path();

// Encodes standard output and standard error in `encoding` from now on, and decodes arguments from it.
// Throws ParameterError for a character set the system does not know.
void use_terminal_encoding(const std::string& encoding);

// Checks and stores --add-header values (NAME:VALUE) in extra_headers: the name trimmed and lower-cased,
// the value trimmed, a later entry replacing an earlier one. Throws ParameterError.
void apply_add_headers(Config& cfg, const std::vector<std::string>& values);

// --check-md5 (true) puts "md5" into sync_checks and preserve_attrs_list where missing; --no-check-md5
// (false) takes it out of both.
void apply_check_md5(Config& cfg, bool check);

// Multipart part size bounds in MiB. Throws ParameterError.
void check_chunk_size(int64_t chunk_size_mb);

// Applies the options to the loaded configuration: headers, md5 toggling, configuration keys, the
// special destinations, the part size check, the upload id and the list options. Value failures come
// out as ParameterError.
void apply_options(Config& cfg, const ParsedOptions& opts);

}  // namespace tev
