#pragma once

#include <string>

namespace tev {

// printf-style formatting into a std::string; the program's messages are specified in printf form.
std::string sformat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace tev
