#include "cli/entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/configure.hpp"
#include "cli/crash_report.hpp"
#include "cli/failures.hpp"
#include "cli/gpg.hpp"
#include "cli/help.hpp"
#include "cli/options.hpp"
#include "cli/pattern_options.hpp"
#include "cli/startup.hpp"
#include "client/role_source.hpp"
#include "common/build_info.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "config/config.hpp"
#include "sync/patterns.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// Seconds a run may take to unwind after Ctrl-C before it is ended from the signal handler: every wait
// wakes at once, but a long computation (hashing a large file) only notices between blocks.
constexpr unsigned kInterruptGrace = 2;

extern "C" void exit_interrupted(int) {
    remove_live_tmps_now();
    static const char kBye[] = "See ya!\n";
    ssize_t n = ::write(STDERR_FILENO, kBye, sizeof kBye - 1);
    (void)n;
    _exit(interrupt::exit_code());
}

// The first Ctrl-C (or SIGTERM, SIGHUP) wakes every wait so the run unwinds (temporary files removed,
// du's line printed); a second one, or the grace period running out, ends the process at once.
extern "C" void on_interrupt(int sig) {
    if (interrupt::requested()) exit_interrupted(sig);
    interrupt::request(sig);
    ::alarm(kInterruptGrace);
}

void install_signal_handlers() {
    interrupt::init();
    struct sigaction sa {};
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    // Ended by the user, a service manager or a closed terminal: the same orderly end, no file left
    // half-written under a final name. A signal ignored from the start (nohup) stays ignored.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
        sigaction(sig, &sa, nullptr);
    }
    sa.sa_handler = exit_interrupted;
    sigaction(SIGALRM, &sa, nullptr);
    // A closed pipe or socket must come back as EPIPE, not end the process unannounced.
    signal(SIGPIPE, SIG_IGN);
}

std::string program_name(const std::vector<std::string>& argv) {
    if (argv.empty() || argv[0].empty()) return "tevcli";
    size_t slash = argv[0].rfind('/');
    return slash == std::string::npos ? argv[0] : argv[0].substr(slash + 1);
}

// Whole blocks of text (help, dump) go through output() so that a failed write is never a success.
void write_stdout(const std::string& text) {
    if (text.empty()) return;
    output(text.back() == '\n' ? text.substr(0, text.size() - 1) : text);
}

void quiet_stdout() {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        log::warning("Unable to open /dev/null: --quiet disabled.");
        return;
    }
    std::fflush(stdout);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
}

int run(const std::vector<std::string>& argv) {
    Config& cfg = Config::instance();
    const std::string encoding = default_encoding();
    // Until the configuration names one, text goes out in the locale's character set.
    set_terminal_encoding(encoding);
    const std::string default_config = default_config_path();
    const std::string prog = program_name(argv);
    const HelpDefaults help_defaults{default_config, cfg.host_base, cfg.host_bucket, encoding};

    ParsedOptions opts;
    try {
        opts = parse_command_line(argv, default_config);
    } catch (const UsageError& e) {
        std::string text = usage_line(prog) + "\n\n" + prog + ": error: " + e.what() + "\n";
        std::fwrite(text.data(), 1, text.size(), stderr);
        return 2;
    }
    // "--help", "help", "help COMMAND" and "COMMAND --help" need no configuration.
    const bool help_word = !opts.positional.empty() && opts.positional.front() == "help";
    if (opts.help || help_word)
        return show_help(prog, help_defaults,
                         {opts.positional.begin() + (help_word ? 1 : 0), opts.positional.end()});

    const auto verbosity = opts.number("verbosity");
    log::set_level(verbosity ? static_cast<int>(*verbosity) : static_cast<int>(cfg.verbosity));

    if (opts.flag("acl_public_write")) cfg.acl_public_write.value = true;
    if (opts.flag("crr_copy")) cfg.crr_copy.value = true;
    if (opts.flag("signature_v4")) cfg.signature_v4 = true;

    const std::string version_line = std::string("tevcli version ") + build::kVersion;
    if (opts.flag("show_version")) {
        output(version_line);
        return EX_OK;
    }
    log::debug(version_line);

    // A bare run is a usage mistake, told before any configuration is needed: a short pointer on standard
    // error (the full help stays on --help).
    if (opts.positional.empty() && !opts.flag("dump_config") && !opts.flag("run_configure")) {
        const std::string text = short_usage(prog);
        std::fwrite(text.data(), 1, text.size(), stderr);
        return EX_USAGE;
    }

    if (opts.flag("quiet")) quiet_stdout();

    const std::string config_path = opts.text("config").value_or("");
    if (config_path.empty()) {
        log::error("Can't find a config file. Please use --config option.");
        return EX_CONFIG;
    }

    install_role_fetcher();
    try {
        cfg.load(config_path, opts.text("access_key"), opts.text("secret_key"), opts.text("access_token"));
    } catch (const std::invalid_argument& e) {
        throw ParameterError(e.what());
    } catch (const std::system_error& e) {
        if (!opts.flag("run_configure")) {
            log::error(sformat("%s: %s", config_path.c_str(), e.code().message().c_str()));
            log::error("Configuration file not available.");
            log::error("Consider using --configure parameter to create one.");
            return EX_CONFIG;
        }
    }

    if (verbosity) cfg.verbosity = *verbosity;
    log::set_level(static_cast<int>(cfg.verbosity));

    apply_options(cfg, opts);
    use_terminal_encoding(cfg.encoding);
    if (const int rc = compile_pattern_options(opts, configured_patterns())) return rc;
    // The socket time-out needs no step of its own: every new connection reads socket_timeout.

    if (cfg.encrypt && cfg.gpg_passphrase.empty()) {
        log::error("Encryption requested but no passphrase set in config file.");
        log::error("Please re-run 'tevcli --configure' and supply it.");
        return EX_CONFIG;
    }

    if (opts.flag("dump_config")) {
        std::ostringstream dump;
        cfg.dump_config(dump);
        write_stdout(dump.str());
        return EX_OK;
    }

    if (opts.flag("run_configure")) {
        std::vector<std::string> words;
        for (const auto& word : opts.positional) words.push_back(decode_from_terminal(word));
        return run_configure(config_path, words);
    }

    // Arguments arrive in the terminal's character set; inside, text is UTF-8.
    std::vector<std::string> words;
    for (const auto& word : opts.positional) words.push_back(decode_from_terminal(word));
    return dispatch(words);
}

}  // namespace

int cli_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    set_invocation(args);
    install_signal_handlers();
    int rc = EX_OK;
    try {
        rc = run(args);
    } catch (...) {
        rc = exit_code_for_failure(std::current_exception());
    }
    log::exit_code(rc);
    return rc;
}

}  // namespace tev
