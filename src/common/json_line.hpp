#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tev {

// Appends `bytes` as a JSON string in ASCII only, so the line passes any terminal encoding unchanged:
// other characters become \uXXXX (a surrogate pair above U+FFFF); each byte that is not part of valid
// UTF-8 becomes \udcXX, the lone low surrogate of the "surrogateescape" convention, so a name that is not
// UTF-8 still reads back byte for byte (Python: s.encode("utf-8", "surrogateescape")).
void append_json_string(std::string& out, std::string_view bytes);

// One JSON object built field by field in the order given, for --json output (one object per line).
class JsonLine {
  public:
    JsonLine& str(std::string_view name, std::string_view value);
    // The text, or null when there is none.
    JsonLine& str_or_null(std::string_view name, const std::optional<std::string>& value);
    // The text, or null when it is empty: a field the service left out or sent empty.
    JsonLine& nonempty_or_null(std::string_view name, std::string_view value);
    JsonLine& num(std::string_view name, int64_t value);
    JsonLine& num_or_null(std::string_view name, const std::optional<int64_t>& value);
    // A number with a fraction (seconds), written with up to six significant decimals.
    JsonLine& real(std::string_view name, double value);
    // A number given as its decimal digits (totals past 64 bits).
    JsonLine& digits(std::string_view name, std::string_view decimal);
    JsonLine& boolean(std::string_view name, bool value);
    JsonLine& null(std::string_view name);
    // A value that is already JSON text (an array or object built elsewhere).
    JsonLine& raw(std::string_view name, std::string_view json);

    // The object, "{...}"; the builder is empty again afterwards.
    std::string take();

  private:
    void name(std::string_view name);
    std::string text_;
};

}  // namespace tev
