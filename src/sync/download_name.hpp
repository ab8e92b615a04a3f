#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tev {

// Why an object's name, relative to what was listed, must not be written below a download destination:
// it is absolute, climbs out through a ".." component, names no file below the destination (empty, or
// only "." components), would land on another name (a "." or an empty component before the last) or
// holds a NUL byte. None when the name is safe. The text names the object and is
// meant for one error line per refused object.
std::optional<std::string> refuse_download_name(std::string_view relative_name);

}  // namespace tev
