/*
 * Passes the command line to cli_main and returns its result as the exit status.
 */
#include "cli/entry.hpp"

int main(int argc, char** argv) {
    return tev::cli_main(argc, argv);
}
