#pragma once

#include <string>

namespace tev::log {

// Levels as the configuration file and -v/-d name them.
enum Level : int { NOTSET = 0, DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40, CRITICAL = 50 };

void set_level(int level);
int level();
bool enabled(int level);

// Writes "LEVEL: message" to standard error, one whole line at a time (thread-safe).
void write(int level, const std::string& message);
// --json: each message goes out as {"type": "warning", "message": ...} (the level in lower case), and
// exit_code() writes {"type": "exit", "exit_code": N} for a run that ends with a failure. Set at start-up.
void set_json(bool on);
void exit_code(int code);

inline void debug(const std::string& m) {
    if (enabled(DEBUG)) write(DEBUG, m);
}
inline void info(const std::string& m) {
    if (enabled(INFO)) write(INFO, m);
}
inline void warning(const std::string& m) {
    write(WARNING, m);
}
inline void error(const std::string& m) {
    write(ERROR, m);
}

// Name of a level ("DEBUG", "INFO", ...), or "Level %d" for others.
std::string level_name(int level);

// Shows a secret as its first two characters, "...N_chars..." and its last character.
std::string mask_secret(const std::string& value);
// True for the keys whose values are never shown in full.
bool is_secret_key(const std::string& key);

}  // namespace tev::log
