#include "common/exit_codes.hpp"

namespace tev {

int ExitScoreboard::rc() const {
    if (success_ > 0) {
        if (failed_ > 0) return EX_PARTIAL;
        if (notfound_ > 0) return EX_GENERAL;
        return EX_OK;
    }
    if (failed_ > 0) return EX_GENERAL;
    if (notfound_ > 0) return EX_NOTFOUND;
    return EX_GENERAL;
}

}  // namespace tev
