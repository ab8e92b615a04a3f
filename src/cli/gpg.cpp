/*
 * Runs the configured GPG command lines to encrypt or decrypt a file, with the result going to a
 * temporary file. A template from the configuration is split into words, its placeholders are
 * filled in, and the words are run as a child process that reads the passphrase from standard
 * input. TempFile owns each output until it is released or moved on, so an early return or an
 * exception deletes it.
 */
#include "cli/gpg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/tmpfile.hpp"
#include "config/config.hpp"

namespace tev {

namespace {

// GPG's chatter is a few lines; more than this is not worth keeping for the debug log.
constexpr size_t kMaxOutput = 1 << 20;

// Splitting happens before the placeholders are filled in, so a file name with spaces stays one
// argument. Quotes in a template have no special meaning here.
std::vector<std::string> template_words(const std::string& text) {
    return split(text, ' ');
}

}  // namespace

// live_ is built from name_ because the parameter has already been moved from; this relies on
// name_ being declared before live_.
TempFile::TempFile(std::string name) : name_(std::move(name)), live_(name_) {}

TempFile::~TempFile() {
    remove();
}

TempFile::TempFile(TempFile&& other) noexcept : name_(std::move(other.name_)), live_(std::move(other.live_)) {
    // A moved-from string may still hold text; clearing it keeps the other object's destructor
    // from deleting the file that now belongs to this one.
    other.name_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this test, a self-assignment would delete the object's own file.
    if (this != &other) {
        remove();
        name_ = std::move(other.name_);
        live_ = std::move(other.live_);
        other.name_.clear();
    }
    return *this;
}

// Leaves the name empty, so the destructor deletes nothing and the caller becomes responsible for
// the file.
std::string TempFile::release() {
    live_.release();
    return std::exchange(name_, {});
}

// Can be called repeatedly: after the first call the name is empty and unlink is skipped.
void TempFile::remove() {
    live_.release();
    if (!name_.empty()) ::unlink(name_.c_str());
    name_.clear();
}

// Fills in each "%(name)s" from values. In "--out=%(output_file)s", open is 6 and close is 19, so
// the name is the 11 characters from 8, and the scan goes on at 21.
std::vector<std::string> resolve_list(const std::vector<std::string>& words,
                                      const std::map<std::string, std::string>& values) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& word : words) {
        // One pass: a filled-in value (a file name) is never searched for placeholders again.
        std::string filled;
        size_t pos = 0;
        while (pos < word.size()) {
            const size_t open = word.find("%(", pos);
            const size_t close = open == std::string::npos ? open : word.find(")s", open + 2);
            // An opening without its ")s" ends the scan, and the rest of the word is copied
            // unchanged below.
            if (close == std::string::npos) break;
            auto it = values.find(word.substr(open + 2, close - open - 2));
            filled += word.substr(pos, open - pos);
            // An unknown name stays in the word as written, markers included.
            filled += it == values.end() ? word.substr(open, close + 2 - open) : it->second;
            pos = close + 2;
        }
        filled += word.substr(std::min(pos, word.size()));
        out.push_back(std::move(filled));
    }
    return out;
}

// Returns the child's exit code, and throws std::system_error when the child can't be started. The
// passphrase travels through a pipe, so it appears neither in the argument list nor in the logged
// command.
int gpg_command(const std::vector<std::string>& command, const std::string& passphrase) {
    log::debug("GPG command: " + join(command, ' '));
    if (command.empty() || command[0].empty())
        throw std::system_error(ENOENT, std::generic_category(), "GPG command is empty");
    std::vector<char*> argv;
    // These pointers refer to the strings in command, which must stay unchanged until the exec.
    for (const auto& w : command) argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
    if (::pipe2(out, O_CLOEXEC) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        ::close(in[0]);
        ::close(in[1]);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
    // The child reports a failed exec through this pipe; it closes on a successful one.
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        for (int fd : {in[0], in[1], out[0], out[1]}) ::close(fd);
        throw std::system_error(err, std::generic_category(), "pipe");
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // Every other descriptor goes, except the exec-status pipe, which closes itself on exec.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != status_pipe[1]) ::close(fd);
        ::execvp(argv[0], argv.data());
        const int err = errno;
        // Reached only when the exec failed; the parent reads this errno value and throws it as
        // its own error.
        ssize_t n = ::write(status_pipe[1], &err, sizeof err);
        (void)n;
        // Unlike exit, this skips the exit handlers and the stdio buffers copied from the parent,
        // which would otherwise be flushed twice.
        _exit(127);
    }
    const int fork_errno = errno;
    // The parent must drop its copies of the child's ends, or the reads below would never see end
    // of file.
    for (int fd : {in[0], out[1], status_pipe[1]}) ::close(fd);
    if (pid < 0) {
        for (int fd : {in[1], out[0], status_pipe[0]}) ::close(fd);
        throw std::system_error(fork_errno, std::generic_category(), "fork");
    }
    int exec_errno = 0;
    // Blocks until the exec is decided: a successful one closes the pipe and gives 0 bytes, a
    // failed one delivers a whole int.
    const ssize_t got = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
    ::close(status_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        ::close(in[1]);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        throw std::system_error(exec_errno, std::generic_category(), command[0]);
    }

    // A program that stopped reading early gets EPIPE, not a signal: its exit code tells the story.
    const std::string line = passphrase + "\n";
    // Closing the pipe after the write gives the child end of file once it has read the passphrase
    // line.
    ssize_t n = ::write(in[1], line.data(), line.size());
    (void)n;
    ::close(in[1]);

    std::string output;
    try {
        char buf[4096];
        for (;;) {
            pollfd p{out[0], POLLIN, 0};
            interrupt::poll(&p, 1, -1);
            const ssize_t r = ::read(out[0], buf, sizeof buf);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            // Output past the limit is still read but dropped, since a full pipe would stall the
            // child. The size is tested before appending, so the text can exceed the limit by less
            // than one buffer.
            if (output.size() < kMaxOutput) output.append(buf, static_cast<size_t>(r));
        }
    } catch (...) {
        ::kill(pid, SIGTERM);
        ::close(out[0]);
        ::waitpid(pid, nullptr, 0);
        throw;
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (log::enabled(log::DEBUG)) {
        log::debug("GPG output:");
        for (const auto& l : split(output, '\n'))
            if (!l.empty()) log::debug("GPG: " + l);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child ended by a signal gives 128 plus its number, as in a shell: signal 9 becomes 137.
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// A failing exit code is returned in the result, not thrown, so the caller has to check code
// before using the file.
GpgEncrypted gpg_encrypt(const std::string& filename) {
    const Config& cfg = Config::instance();
    GpgEncrypted r;
    r.file = TempFile(mktmpfile());
    r.marker = kGpgMarker;
    log::info(sformat("Encrypting file %s to %s...", filename.c_str(), r.file.name().c_str()));
    // Descriptor 0 is where gpg_command supplies the passphrase.
    const auto command = resolve_list(template_words(cfg.gpg_encrypt), {{"gpg_command", cfg.gpg_command},
                                                                        {"passphrase_fd", "0"},
                                                                        {"input_file", filename},
                                                                        {"output_file", r.file.name()}});
    r.code = gpg_command(command, cfg.gpg_passphrase);
    return r;
}

GpgDecrypted gpg_decrypt(const std::string& filename, const std::string& /*marker*/, bool in_place) {
    const Config& cfg = Config::instance();
    TempFile out(mktmpfile(filename));
    log::info(sformat("Decrypting file %s to %s...", filename.c_str(), out.name().c_str()));
    const auto command = resolve_list(template_words(cfg.gpg_decrypt), {{"gpg_command", cfg.gpg_command},
                                                                        {"passphrase_fd", "0"},
                                                                        {"input_file", filename},
                                                                        {"output_file", out.name()}});
    GpgDecrypted r;
    r.code = gpg_command(command, cfg.gpg_passphrase);
    // On failure the result names the untouched input, and the destructor of out deletes the
    // partial output.
    if (r.code != 0) {
        // What gpg wrote before it failed is no use, and may be plaintext that failed its check.
        r.file = filename;
        return r;
    }
    if (!in_place) {
        r.file = out.release();
        return r;
    }
    // The plaintext takes the place and the permission bits (never set-id bits) of the file the download
    // made; they are set through a descriptor of our own temporary file, never through a link.
    struct stat st {};
    if (::stat(filename.c_str(), &st) == 0) {
        const int fd = ::open(out.name().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        // A mode of 0104755 is cut to 0755 here. err ends up as 0 or as the errno of whichever
        // call failed, taken before close can change it.
        const int err = fd < 0 ? errno : ::fchmod(fd, st.st_mode & 0777) == 0 ? 0 : errno;
        if (fd >= 0) ::close(fd);
        // Thrown before the rename, so the encrypted file is still in place and the plaintext is
        // deleted with out.
        if (err != 0) throw std::system_error(err, std::generic_category(), out.name());
    }
    log::debug(sformat("Renaming %s to %s", out.name().c_str(), filename.c_str()));
    // rename replaces the encrypted file in one step: no moment without either file.
    if (::rename(out.name().c_str(), filename.c_str()) != 0)
        throw std::system_error(errno, std::generic_category(), filename);
    // The temporary name no longer exists after the rename, so out must give it up.
    out.release();
    r.file = filename;
    return r;
}

}  // namespace tev
