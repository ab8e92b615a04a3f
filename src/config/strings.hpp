#pragma once

#include <cctype>
#include <string>
#include <string_view>

// Small text helpers shared by the configuration readers.
namespace tev::cfgtext {

inline std::string lower(std::string_view s) {
    std::string r(s);
    for (auto& c : r) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return r;
}

// Without surrounding blanks and line ends.
inline std::string trim(std::string_view s) {
    constexpr std::string_view kBlanks = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(kBlanks);
    if (b == std::string_view::npos) return {};
    return std::string(s.substr(b, s.find_last_not_of(kBlanks) - b + 1));
}

}  // namespace tev::cfgtext
