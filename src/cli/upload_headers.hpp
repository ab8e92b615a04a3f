#pragma once

#include <string>

#include "common/attrs.hpp"
#include "common/file_dict.hpp"
#include "common/sorted_dict.hpp"

namespace tev {

class Config;

AttrSettings attr_settings(const Config& cfg);

// The configured extra headers alone.
SortedDict<std::string> extra_headers_copy(const Config& cfg);

// Per-file headers of an upload: the configured extra headers and the attribute header of the entry.
SortedDict<std::string> headers_for(const Config& cfg, FileDict& list, const std::string& key);

}  // namespace tev
