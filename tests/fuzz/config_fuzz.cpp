#include <sstream>

#include "config/config.hpp"
#include "config/config_file.hpp"
#include "fuzz_common.hpp"

using namespace tev;

namespace {

// One key of each conversion the setter knows.
const char* const kKeys[] = {"verbosity",  "limitrate",   "recursive",        "multipart_chunk_size_mb",
                             "host_base",  "host_bucket", "cloudfront_host",  "acl_public",
                             "enable",     "crr_copy",    "acl_public_write", "access_key",
                             "proxy_port", "add_headers", "expiry_date",      "limit"};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_logs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::istringstream in(fuzz::as_string(data, size));
    ConfigParser parser(in, "fuzz.cfg");

    Config config;
    for (const char* key : kKeys) {
        auto value = parser.get(key);
        try {
            config.update_option(key, value);
        } catch (const std::invalid_argument&) {
        }
        (void)config.option_text(key);
    }
    // Every line's value also goes to a key picked by its length, to reach each conversion.
    for (const auto& [key, value] : parser.values()) {
        const char* target = kKeys[key.size() % std::size(kKeys)];
        try {
            config.update_option(target, value);
        } catch (const std::invalid_argument&) {
        }
    }
    // A line without a value leaves that key as it was.
    config.update_option("verbosity", std::nullopt);
    log::set_level(log::CRITICAL + 10);
    return 0;
}
