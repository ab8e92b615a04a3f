#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tev {

// Fresh names tried in a row before giving up on creating a temporary file: a taken name is a rare
// collision, five in a row is someone filling the directory on purpose.
inline constexpr int kTmpNameAttempts = 5;

// A random string of `length` characters from a-z, A-Z and 0-9.
std::string rndstr(size_t length);

// Default name prefix of temporary files: $TMP (read at program start, "/tmp" when unset) + "/tmpfile-".
const std::string& default_tmpfile_prefix();

// Creates a new entry named prefix + rndstr(randchars). `create` makes the entry private by itself (an
// explicit mode such as 0600 or 0700) and returns 0, or the errno of its failure; it must fail with
// EEXIST when the name is taken (exclusive creation). A taken name is retried with a new one, up to five
// names in all; then std::system_error (file_exists). Any other failure is thrown as std::system_error at
// once. The process-wide file-creation mask is never touched, so any thread may call this.
std::string mktmpsomething(const std::string& prefix, size_t randchars,
                           const std::function<int(const std::string&)>& create);

// Whether a file name is one of this program's temporary files beside a download's target
// (".tevcli." + letters and digits + ".tmp"): a transfer in progress or left by a killed run, never a
// file of the user's. Local walks skip them.
bool is_own_tmpname(std::string_view name);
// A fresh name of that shape, with 16 random letters and digits.
std::string new_own_tmpname();

// A temporary file that an exit without unwinding (a second signal, or a run still busy after the
// grace) must still remove: registered by path while this object lives.
class LiveTmpName {
  public:
    LiveTmpName() = default;
    explicit LiveTmpName(const std::string& path);
    ~LiveTmpName() { release(); }
    LiveTmpName(LiveTmpName&& other) noexcept : slot_(other.slot_) { other.slot_ = -1; }
    LiveTmpName& operator=(LiveTmpName&& other) noexcept;
    LiveTmpName(const LiveTmpName&) = delete;
    LiveTmpName& operator=(const LiveTmpName&) = delete;
    // The file is no longer temporary (renamed into place, removed, or handed over).
    void release() noexcept;

  private:
    int slot_ = -1;
};
// Removes every registered file; async-signal-safe, for the handler that ends the process at once.
void remove_live_tmps_now() noexcept;

// Creates a new, empty file readable and writable by its owner only, and returns its name.
std::string mktmpfile(const std::string& prefix = default_tmpfile_prefix(), size_t randchars = 20);

}  // namespace tev
