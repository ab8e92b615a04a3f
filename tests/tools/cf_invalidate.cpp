// Test driver for the CDN invalidation that an upload sync runs: reads uploaded keys (one per line) from
// standard input and invalidates them under the destination, as the sync would.
//   cf_invalidate CONFIG DESTINATION [DEFAULT_INDEX] < keys

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cdn/cloudfront.hpp"
#include "cli/failures.hpp"
#include "client/role_source.hpp"
#include "client/tevra.hpp"
#include "common/log.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: cf_invalidate CONFIG DESTINATION [DEFAULT_INDEX] < keys\n");
        return 2;
    }
    try {
        tev::install_role_fetcher();
        tev::Config& cfg = tev::Config::instance();
        cfg.load(argv[1], std::nullopt, std::nullopt, std::nullopt);
        tev::log::set_level(static_cast<int>(cfg.verbosity));
        std::vector<std::string> keys;
        for (std::string line; std::getline(std::cin, line);) keys.push_back(line);
        std::optional<std::string> index;
        if (argc > 3) index = argv[3];
        tev::Tevra s3(cfg);
        tev::invalidate_uploaded_paths(s3, *tev::S3Uri::parse(argv[2]), keys, index,
                                       [](const std::string& line) { std::puts(line.c_str()); });
        return 0;
    } catch (...) {
        return tev::exit_code_for_failure(std::current_exception());
    }
}
