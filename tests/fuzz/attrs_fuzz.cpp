/*
 * Feeds arbitrary bytes to the attribute header parser and checks that accepted input survives a
 * format and re-parse.
 */
#include "common/attrs.hpp"
#include "fuzz_common.hpp"

using namespace tev;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string value = fuzz::as_string(data, size);
    std::map<std::string, std::string> parsed;
    try {
        parsed = parse_attrs_header(value);
    } catch (const AttrsHeaderError&) {
        // Rejection is fine only here: thrown by the re-parse below, it would go uncaught.
        return 0;
    }
    // What was read must come back unchanged through the writer.
    if (parse_attrs_header(format_attrs_header(parsed)) != parsed) fuzz::fail();
    return 0;
}
