#pragma once

namespace tev {

// Runs one command line from start-up to the exit code, mapping every failure.
int cli_main(int argc, char** argv);

}  // namespace tev
