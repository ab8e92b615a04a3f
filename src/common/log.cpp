/*
 * Filters messages by level and writes them to standard error as plain text or as JSON objects,
 * with helpers for hiding secrets. The level and the output mode are process-wide atomics,
 * readable from any thread without the lock. Each line is fully composed first, and the mutex is
 * held just while it is written and flushed.
 */
#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/json_line.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/text.hpp"

namespace tev::log {

namespace {
std::atomic<int> g_level{WARNING};
std::atomic<bool> g_json{false};
std::mutex g_mutex;
}  // namespace

void set_level(int lvl) {
    g_level.store(lvl);
}
int level() {
    return g_level.load();
}
bool enabled(int lvl) {
    return lvl >= g_level.load();
}

std::string level_name(int lvl) {
    switch (lvl) {
        case CRITICAL:
            return "CRITICAL";
        case ERROR:
            return "ERROR";
        case WARNING:
            return "WARNING";
        case INFO:
            return "INFO";
        case DEBUG:
            return "DEBUG";
        case NOTSET:
            return "NOTSET";
        default:
            return sformat("Level %d", lvl);
    }
}

namespace {

void emit(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace

// The level is tested here as well as in the debug and info helpers, so direct callers are
// filtered too.
void write(int lvl, const std::string& message) {
    if (!enabled(lvl)) return;
    if (g_json) {
        // ASCII only: the object reads back the same whatever the terminal's encoding.
        emit(JsonLine().str("type", to_lower(level_name(lvl))).str("message", message).take() + "\n");
        return;
    }
    emit(level_name(lvl) + ": " + encode_for_terminal(message) + "\n");
}

void set_json(bool on) {
    g_json = on;
}

// Goes straight to emit(), so the exit object appears even when the level silences every message.
void exit_code(int code) {
    if (g_json && code != 0) emit(JsonLine().str("type", "exit").num("exit_code", code).take() + "\n");
}

// Up to three characters become asterisks, since two leading and one trailing would reveal them
// all; this also keeps size() - 3 from wrapping. An eight-character "abcdefgh" shows as
// "ab...5_chars...h".
std::string mask_secret(const std::string& value) {
    if (value.size() <= 3) return value.empty() ? value : std::string(value.size(), '*');
    return value.substr(0, 2) + sformat("...%zu_chars...", value.size() - 3) + value.back();
}

// The match is exact and case-sensitive, so a new secret setting has to be added here by name.
bool is_secret_key(const std::string& key) {
    return key == "access_key" || key == "secret_key" || key == "gpg_passphrase" || key == "access_token" ||
           key == "access_key_crr" || key == "secret_key_crr";
}

}  // namespace tev::log
