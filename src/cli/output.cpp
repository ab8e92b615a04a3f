#include "cli/output.hpp"

#include <cstdio>
#include <mutex>

namespace tev {

namespace {
std::mutex g_output_mutex;
}

void output(const std::string& message) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    std::fwrite(message.data(), 1, message.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace tev
