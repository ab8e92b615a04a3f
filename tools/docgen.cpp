// Writes the manual page and the shell completion from the program's tables; run by the build.
//   tevcli_docgen man OUT README DATE    the manual page (DATE is YYYY-MM-DD)
//   tevcli_docgen bash OUT                the bash completion
//   tevcli_docgen zsh OUT                 the zsh completion
//   tevcli_docgen exit-codes | env-names  the tables, for the documentation check

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "cli/docgen.hpp"

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The whole text is made first, so a failure leaves no half-written file behind for the next build.
void write_file(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        out.close();
        if (!out) throw std::runtime_error("cannot write " + tmp);
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) throw std::runtime_error("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
    namespace dg = tev::docgen;
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "man" && argc == 5) {
            const std::string readme = read_file(argv[3]);
            write_file(argv[2],
                       dg::man_page(dg::readme_examples(readme), argv[4], dg::readme_json_roff(readme)));
        } else if (mode == "bash" && argc == 3) {
            write_file(argv[2], dg::bash_completion());
        } else if (mode == "zsh" && argc == 3) {
            write_file(argv[2], dg::zsh_completion());
        } else if (mode == "exit-codes" && argc == 2) {
            std::cout << dg::exit_codes_markdown();
        } else if (mode == "env-names" && argc == 2) {
            for (const auto& var : dg::environment_table()) std::cout << var.name << "\n";
        } else {
            std::cerr
                << "usage: tevcli_docgen man OUT README DATE | bash OUT | zsh OUT | exit-codes | env-names\n";
            return 64;
        }
    } catch (const std::exception& e) {
        std::cerr << "tevcli_docgen: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
