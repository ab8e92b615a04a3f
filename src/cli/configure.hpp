#pragma once

#include <string>
#include <vector>

namespace tev {

// The --configure dialogue: asks for the keys and the endpoint, optionally tests them (listing all
// buckets, or the bucket named by the first argument) and the GPG round trip, and saves the whole
// configuration to config_file. Returns the exit code: 0, also when the user aborts; EX_IOERR when
// the file cannot be written.
int run_configure(const std::string& config_file, const std::vector<std::string>& args);

}  // namespace tev
