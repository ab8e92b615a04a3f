#include "cli/entry.hpp"

#include <cstdio>

namespace tev {

int cli_main(int, char**) {
    std::fputs("tevcli: not built yet\n", stderr);
    return 70;
}

}  // namespace tev
