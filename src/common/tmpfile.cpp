#include "common/tmpfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <system_error>

#include "common/log.hpp"
#include "common/strformat.hpp"

namespace tev {

namespace {

std::string tmp_prefix_from_env() {
    const char* tmp = std::getenv("TMP");
    return std::string(tmp ? tmp : "/tmp") + "/tmpfile-";
}

}  // namespace

std::string rndstr(size_t length) {
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 gen{std::random_device{}()};
    std::uniform_int_distribution<size_t> pick(0, sizeof(alphabet) - 2);
    std::string out(length, '\0');
    for (auto& c : out) c = alphabet[pick(gen)];
    return out;
}

const std::string& default_tmpfile_prefix() {
    static const std::string prefix = tmp_prefix_from_env();
    return prefix;
}

namespace {
// Read TMP at start-up, so that later changes of the environment do not move temporary files.
[[maybe_unused]] const bool g_prefix_read = !default_tmpfile_prefix().empty();
}  // namespace

namespace {
constexpr std::string_view kOwnTmpPrefix = ".tevcli.", kOwnTmpSuffix = ".tmp";
}  // namespace

std::string new_own_tmpname() {
    return std::string(kOwnTmpPrefix) + rndstr(16) + std::string(kOwnTmpSuffix);
}

bool is_own_tmpname(std::string_view name) {
    constexpr std::string_view prefix = kOwnTmpPrefix, suffix = kOwnTmpSuffix;
    if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
        return false;
    const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    return std::all_of(middle.begin(), middle.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

namespace {
// Temporary files alive at once: one per file being encrypted, decrypted or downloaded (one per worker),
// plus the configuration self-test's three. A file past this many is still removed by unwinding.
std::array<std::atomic<char*>, 256> g_live_files{};
// Set before the removal walks the slots: from then on a released name is never freed, since the
// walk may be reading it (both sides are sequentially consistent, so one of them sees the other).
std::atomic<bool> g_removing_now{false};
}  // namespace

LiveTmpName::LiveTmpName(const std::string& path) {
    char* copy = ::strdup(path.c_str());
    if (!copy) return;
    for (size_t i = 0; i < g_live_files.size(); ++i) {
        char* expected = nullptr;
        if (g_live_files[i].compare_exchange_strong(expected, copy)) {
            slot_ = static_cast<int>(i);
            return;
        }
    }
    std::free(copy);
}

LiveTmpName& LiveTmpName::operator=(LiveTmpName&& other) noexcept {
    if (this != &other) {
        release();
        slot_ = other.slot_;
        other.slot_ = -1;
    }
    return *this;
}

void LiveTmpName::release() noexcept {
    if (slot_ < 0) return;
    char* name = g_live_files[static_cast<size_t>(slot_)].exchange(nullptr);
    if (!g_removing_now.load()) std::free(name);
    slot_ = -1;
}

void remove_live_tmps_now() noexcept {
    g_removing_now.store(true);
    for (auto& slot : g_live_files) {
        if (char* name = slot.load()) ::unlink(name);
    }
}

std::string mktmpsomething(const std::string& prefix, size_t randchars,
                           const std::function<int(const std::string&)>& create) {
    for (int attempt = 0; attempt < kTmpNameAttempts; ++attempt) {
        std::string name = prefix + rndstr(randchars);
        const int err = create(name);
        if (err == 0) return name;
        if (err != EEXIST) throw std::system_error(err, std::generic_category(), name);
        log::debug(sformat("Temporary name '%s' already exists, trying another", name.c_str()));
    }
    throw std::system_error(
        std::make_error_code(std::errc::file_exists),
        sformat("Can not create a temporary file with prefix '%s': %d names in a row already existed",
                prefix.c_str(), kTmpNameAttempts));
}

std::string mktmpfile(const std::string& prefix, size_t randchars) {
    return mktmpsomething(prefix, randchars, [](const std::string& name) {
        // O_EXCL: never hand out a name someone else created (or planted as a link) first.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        // The mask may have taken bits away; the owner must still read and write it. fchmod ignores it.
        const int err = ::fchmod(fd, 0600) == 0 ? 0 : errno;
        ::close(fd);
        if (err != 0) ::unlink(name.c_str());
        return err;
    });
}

}  // namespace tev
