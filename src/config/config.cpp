#include "config/config.hpp"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>

namespace tev {

std::string default_encoding() {
    // The locale's preferred encoding; the C locale reports ANSI_X3.4-1968, which we take as given.
    std::setlocale(LC_CTYPE, "");
    const char* cs = nl_langinfo(CODESET);
    return (cs && *cs) ? cs : "UTF-8";
}

bool stdout_is_terminal() { return isatty(STDOUT_FILENO) == 1; }

}  // namespace tev
