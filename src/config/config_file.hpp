#pragma once

#include <istream>
#include <map>
#include <optional>
#include <string>

namespace tev {

// Reads a configuration file into a name-to-text map. Every section is read and section names are
// ignored; values are taken literally (no substitution, no trailing comments).
class ConfigParser {
  public:
    // Throws std::system_error with the errno of the failed open or read.
    explicit ConfigParser(const std::string& path);
    // Parses already opened text; `name` appears in the invalid-line warning.
    ConfigParser(std::istream& in, const std::string& name);

    std::optional<std::string> get(const std::string& key) const;
    const std::map<std::string, std::string>& values() const { return values_; }

  private:
    void parse_line(std::string line, const std::string& name);

    std::map<std::string, std::string> values_;
};

}  // namespace tev
