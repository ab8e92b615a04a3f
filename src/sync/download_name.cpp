/*
 * Checks an object name before it becomes a local path, by splitting it at each slash and looking
 * at the components in one pass. A NUL byte, a leading slash or a ".." refuses at once, while the
 * other findings are collected in flags and judged after the loop.
 */
#include "sync/download_name.hpp"

#include "common/strformat.hpp"
#include "common/text.hpp"

namespace tev {

std::optional<std::string> refuse_download_name(std::string_view name) {
    const std::string shown = log_safe(name);
    auto refuse = [&](const char* why) {
        return sformat("Refusing to download '%s': %s", shown.c_str(), why);
    };
    if (name.find('\0') != std::string_view::npos) return refuse("the object name holds a NUL byte");
    if (!name.empty() && name.front() == '/')
        return refuse("the object name is absolute and would be written outside the destination");
    bool names_something = false, dot = false, empty = false;
    size_t start = 0;
    // The bound is inclusive so that the empty part after a final slash is seen too: "dir/" gives
    // "dir" and then "" with end equal to the size, which is allowed.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (part == "..")
            return refuse(
                "the object name has a '..' component and would be written outside the destination");
        if (part == ".") dot = true;
        // Only the last component may be empty: "dir/" is a directory placeholder.
        if (part.empty() && end != name.size()) empty = true;
        if (!part.empty() && part != ".") names_something = true;
        start = end + 1;
    }
    // Tested before the dot flag, so "." or "./" is refused for naming no file.
    if (!names_something) return refuse("the object name names no file below the destination");
    // "a/./b" and "a//b" would land on "a/b", which is another object's name.
    if (dot) return refuse("the object name has a '.' component and would be written under another name");
    if (empty)
        return refuse("the object name has an empty component and would be written under another name");
    return std::nullopt;
}

}  // namespace tev
