/*
 * Runs the interactive setup dialogue and writes the result to the configuration file.
 * run_configure loops over asking, showing, testing and confirming until the user agrees to save
 * or gives up. The answers go straight into the shared Config instance, so each new round offers
 * the previous answers as defaults, and save writes out what that instance holds. End of input and
 * Ctrl-C become Aborted, which travels up from any prompt to run_configure and skips the save.
 */
#include "cli/configure.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "cli/gpg.hpp"
#include "client/tevra.hpp"
#include "common/endpoint.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/strings.hpp"
#include "common/tmpfile.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "signing/checksums.hpp"
#include "transfer/output.hpp"

namespace tev {

namespace {

// End of input or Ctrl-C: the dialogue ends without saving.
struct Aborted {};

// A test that did not pass; its message is logged as "Test failed: %s".
class TestFailed : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct Question {
    // The option name under which Config reads and updates the value, so it must match a Config
    // option exactly.
    const char* key;
    const char* label;
    const char* help;  // null: none
};

constexpr Question kQuestions[] = {
    {"access_key", "Access Key",
     "Access key and Secret key are your identifiers for Corvane Tevra. Leave them empty for using the env "
     "variables."},
    {"secret_key", "Secret Key", nullptr},
    {"host_base", "S3 Endpoint",
     "Use \"s3.tevra.corvane.com\" for Corvane Tevra, or the host[:port] of your own cluster."},
    {"use_https", "Use HTTPS protocol",
     "When using secure HTTPS protocol all communication with Tevra servers is protected\n"
     "from 3rd party eavesdropping. This method is slower than plain HTTP,\n"
     "and the endpoint must accept HTTPS."},
    {"use_remote_copy", "Use Copy The Obj To Another Tevra Cluster",
     "You can copy the obj to Another cluster, note only suppert copy to the another cluster "},
};

// Answers to these keys are read as yes or no and stored as "True" or "False" instead of being
// kept as typed.
bool is_truth_key(const std::string& key) {
    return key == "use_https" || key == "use_remote_copy";
}

// Looks at the first letter only. An empty answer is not a yes, so prompts where Enter means yes
// must test for that themselves.
bool yes(const std::string& answer) {
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void say(const std::string& text) {
    output(text);
}

// Writes the question without a line end, so the answer is typed beside it.
void prompt(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Without a line end, a buffered stdout could hold the question back while the program already
    // waits for the answer.
    std::fflush(stdout);
}

// One line from standard input, without its line end. End of input before any character, or Ctrl-C,
// aborts.
std::string read_line() {
    std::string line;
    for (;;) {
        // Waiting in interrupt::poll is what lets Ctrl-C end the wait. The input is then read one
        // byte at a time with read, not through stdio, whose buffer could hold lines that poll
        // would not see.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        try {
            interrupt::poll(&p, 1, -1);
        } catch (const Interrupted&) {
            throw Aborted{};
        }
        char c;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Covers end of input and read errors alike. Text typed before the end still counts as a
        // line; with no text the dialogue is aborted, as it would otherwise take the end of input
        // for Enter.
        if (n <= 0) {
            if (line.empty()) throw Aborted{};
            break;
        }
        if (c == '\n') break;
        line += c;
    }
    // Lines ending in CR LF would otherwise leave a stray carriage return in the stored value.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string ask(const std::string& question) {
    prompt(question);
    return read_line();
}

// An option without a text form reads as empty, the same as one that is not set.
std::string text_of(const Config& cfg, const std::string& key) {
    return cfg.option_text(key).value_or("");
}

// A value as a question shows it: Yes/No for truth values, secrets masked.
std::string shown_default(const Config& cfg, const std::string& key) {
    const std::string v = text_of(cfg, key);
    if (is_truth_key(key) || key == "crr_use_https") return v == "True" ? "Yes" : "No";
    if (key == "secret_key" || key == "secret_key_crr") return log::mask_secret(v);
    return v;
}

void ask_remote_cluster(Config& cfg) {
    struct Crr {
        const char* key;
        const char* question;
    };
    static constexpr Crr kCrr[] = {{"access_key_crr", " the remote cluster access key"},
                                   {"secret_key_crr", " the remote cluster secret key"},
                                   {"endpoint_crr", " the remote cluster endpoint"}};
    for (const auto& q : kCrr) {
        say("");
        std::string answer = ask(std::string(q.question) + "[" + shown_default(cfg, q.key) + "]:");
        // Stripped before the comparison, so retyping the stored endpoint with a scheme in front
        // is not taken for a change.
        if (std::string(q.key) == "endpoint_crr") answer = without_scheme(answer);
        if (!answer.empty() && answer != text_of(cfg, q.key)) cfg.update_option(q.key, answer);
    }
    say("");
    const std::string https = ask(" use the https[" + shown_default(cfg, "crr_use_https") + "]:");
    // Enter keeps the current value; any answer that does not begin with y turns HTTPS off.
    if (!https.empty()) cfg.update_option("crr_use_https", yes(https) ? "True" : "False");
}

void ask_questions(Config& cfg) {
    say("");
    say("Enter new values or accept defaults in brackets with Enter.");
    say("Refer to user manual for detailed description of all options.");
    for (const auto& q : kQuestions) {
        const std::string key = q.key;
        if (q.help) {
            say("");
            say(q.help);
        }
        const std::string current = shown_default(cfg, key);
        // The bracketed default appears only when a value is set. The check uses the raw text,
        // since shown_default gives "No" even for an unset truth value.
        const std::string answer =
            ask(std::string(q.label) + (text_of(cfg, key).empty() ? "" : " [" + current + "]") + ": ");
        // Runs before the answer itself is stored, so cfg.use_remote_copy still holds the old
        // value here. The remote questions follow on a yes, or on Enter when copying was already
        // on.
        if (key == "use_remote_copy" && (yes(answer) || (answer.empty() && cfg.use_remote_copy)))
            ask_remote_cluster(cfg);
        if (!answer.empty())
            cfg.update_option(key, is_truth_key(key) ? (yes(answer) ? "True" : "False") : answer);
        // Done even when the answer was empty, so a scheme in an endpoint loaded earlier is
        // removed as well.
        if (key == "host_base") cfg.host_base = without_scheme(cfg.host_base);
    }
}

// Reads everything back from cfg, so it shows what would be saved and not what was typed. Both
// secret keys are masked.
void show_settings(const Config& cfg) {
    say("");
    say("New settings:");
    for (const auto& q : kQuestions) {
        const std::string key = q.key;
        std::string v = text_of(cfg, key);
        if (key == "secret_key") v = log::mask_secret(v);
        say(sformat("  %s: %s", q.label, v.c_str()));
    }
    if (cfg.use_remote_copy) {
        say("    the remote cluster access key: " + cfg.access_key_crr);
        say("    the remote cluster secret key: " + log::mask_secret(cfg.secret_key_crr));
        say("    the remote cluster endpoint: " + cfg.endpoint_crr);
        say(std::string("    the remote cluster use the https: ") + (cfg.crr_use_https ? "True" : "False"));
    }
}

// Returning normally means the keys worked; any failure leaves as an exception for run_tests to
// report. Only the first argument is used, as the bucket to try in place of listing all of them.
void test_keys(Config& cfg, const std::vector<std::string>& args) {
    Tevra s3(cfg);
    if (args.empty()) {
        say("Please wait, attempting to list all buckets...");
        s3.list_all_buckets();
        return;
    }
    say("Please wait, attempting to list bucket: " + args[0]);
    std::shared_ptr<const S3Uri> uri;
    // A parse failure leaves uri null, so text that cannot be parsed and a URI of the wrong kind
    // end in the same message below.
    try {
        uri = S3Uri::parse(args[0]);
    } catch (const std::exception&) {
    }
    if (!uri || uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket())
        throw TestFailed("Invalid bucket uri: " + args[0]);
    s3.bucket_list(uri->as<S3UriS3>().bucket(), "", std::nullopt, {}, 1);
}

void test_gpg(const Config& cfg) {
    say("");
    say("Now verifying that encryption works...");
    // Encryption is optional: with the program or the passphrase missing, the check is skipped and
    // the test as a whole still passes.
    if (cfg.gpg_command.empty() || cfg.gpg_passphrase.empty()) {
        say("Not configured. Never mind.");
        return;
    }
    struct stat st {};
    if (::stat(cfg.gpg_command.c_str(), &st) != 0) throw TestFailed("GPG program not found");
    TempFile sample(mktmpfile());
    {
        std::FILE* f = std::fopen(sample.name().c_str(), "wb");
        if (!f) throw std::system_error(errno, std::generic_category(), sample.name());
        static const char kSample[] =
            "tevcli encryption self-test: the quick brown fox jumps over the lazy dog\n";
        // One is taken off the size to leave out the string's terminating null byte.
        const bool ok = std::fwrite(kSample, 1, sizeof kSample - 1, f) == sizeof kSample - 1;
        // fclose comes first in the condition so that the file is closed even after a failed
        // write. It also reports data that could not be flushed.
        if (std::fclose(f) != 0 || !ok) throw std::system_error(EIO, std::generic_category(), sample.name());
    }
    GpgEncrypted enc = gpg_encrypt(sample.name());
    const GpgDecrypted dec = gpg_decrypt(enc.file.name(), enc.marker, false);
    // The decrypted file is taken over for cleanup only when decryption succeeded; otherwise the
    // holder gets an empty name.
    TempFile decrypted(dec.code == 0 ? dec.file : std::string());
    const std::string md5_sample = hash_file_md5(sample.name());
    const std::string md5_enc = hash_file_md5(enc.file.name());
    const std::string md5_dec = dec.code == 0 ? hash_file_md5(decrypted.name()) : std::string();
    // Two things must hold: decryption gives back the sample, and the encrypted file differs from
    // it. The second catches a program that merely copies its input. After a failed decryption
    // md5_dec is empty and cannot match.
    if (md5_sample == md5_dec && md5_sample != md5_enc) {
        say("Success. Encryption and decryption worked fine :-)");
        return;
    }
    throw TestFailed("Encryption verification error.");
}

// True when the tests passed; failures are logged here.
bool run_tests(Config& cfg, const std::vector<std::string>& args) {
    // Aborted and an interrupt must get out of here to end the dialogue, while other standard
    // exceptions are logged and become false, which lets the user retry. S3Error has its own
    // handler because its code can lead to an extra hint.
    try {
        test_keys(cfg, args);
        say("Success. Your access key and secret key worked fine :-)");
        test_gpg(cfg);
        return true;
    } catch (const Aborted&) {
        throw;
    } catch (const S3Error& e) {
        log::error(sformat("Test failed: %s", e.what()));
        if (e.code == "AccessDenied")
            log::error("Are you sure your keys have s3:ListAllMyBuckets permissions?");
    } catch (const Interrupted&) {
        throw Aborted{};
    } catch (const std::exception& e) {
        log::error(sformat("Test failed: %s", e.what()));
    }
    return false;
}

std::string find_gpg() {
    const char* path = std::getenv("PATH");
    for (const std::string& dir : split(path ? path : "", ':')) {
        // An empty entry in PATH stands for the current directory, so "/usr/bin:" also looks at
        // "./gpg". The first executable match wins.
        const std::string candidate = (dir.empty() ? "." : dir) + "/gpg";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

void take_proxy_from_environment(Config& cfg) {
    const char* proxy = std::getenv("http_proxy");
    // A proxy already in the configuration takes precedence over the environment.
    if (!cfg.proxy_host.empty() || !proxy) return;
    // A proxy is spoken to in plain HTTP: one named with https, without a port, or unusable is left out.
    EndpointParts ep;
    try {
        ep = split_endpoint(proxy);
    } catch (const std::invalid_argument&) {
        return;
    }
    // The port has to be present, since it is dereferenced below.
    if (ep.scheme == Scheme::Https || ep.host.empty() || !ep.port) return;
    cfg.update_option("proxy_host", ep.host);
    cfg.update_option("proxy_port", std::to_string(*ep.port));
}

// Writes the configuration into a private temporary file beside the old one and renames it over:
// an interrupted or failed save leaves the old file as it was.
int save(Config& cfg, const std::string& config_file) {
    cfg.host_bucket = cfg.host_base + "%(bucket)";
    std::ostringstream dump;
    cfg.dump_config(dump, Config::DumpScope::Saved);
    const std::string text = dump.str();

    // A link is followed, so the file it points to is what gets replaced.
    char resolved[PATH_MAX];
    // If the path cannot be resolved, for example because the file does not exist yet, the name is
    // used as given.
    const std::string target = ::realpath(config_file.c_str(), resolved) ? resolved : config_file;
    std::string tmp;
    try {
        // Created next to the target because rename cannot replace a file across file systems.
        TempFile file(mktmpfile(target + ".new-", 8));
        std::FILE* f = std::fopen(file.name().c_str(), "wb");
        if (!f) throw std::system_error(errno, std::generic_category(), target);
        // The order matters: fflush hands the stdio buffer to the system, then fsync pushes it to
        // the disk. Both must succeed before the rename, or a crash could leave an incomplete file
        // under the real name.
        const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() &&
                             std::fflush(f) == 0 && ::fsync(fileno(f)) == 0;
        // Saved at once because fclose may overwrite errno. The error thrown below is the write's
        // if writing failed, otherwise the close's.
        const int err = errno;
        if (std::fclose(f) != 0 || !written)
            throw std::system_error(written ? errno : err, std::generic_category());
        if (::rename(file.name().c_str(), target.c_str()) != 0)
            throw std::system_error(errno, std::generic_category());
        // Given up only after the rename, when the temporary name no longer exists. On any earlier
        // failure TempFile still owns the file.
        file.release();
    } catch (const std::system_error& e) {
        log::error(
            sformat("Writing config file failed: %s: %s", config_file.c_str(), e.code().message().c_str()));
        return EX_IOERR;
    }
    say(sformat("Configuration saved to '%s'", config_file.c_str()));
    return EX_OK;
}

}  // namespace

int run_configure(const std::string& config_file, const std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    // Defaults found on the system are filled in before the first question, so they are part of
    // what gets tested and saved.
    if (cfg.gpg_command.empty()) cfg.gpg_command = find_gpg();
    take_proxy_from_environment(cfg);
    cfg.ak_sk_crypted = true;
    try {
        for (;;) {
            ask_questions(cfg);
            show_settings(cfg);
            say("");
            bool tested = true;
            const std::string test = ask("Test access with supplied credentials? [Y/n] ");
            // Declining the test leaves tested true, so the dialogue goes straight to the save
            // question.
            if (test.empty() || yes(test)) tested = run_tests(cfg, args);
            if (!tested) {
                say("");
                const std::string retry = ask("Retry configuration? [Y/n] ");
                // Enter means another round. Answering no still leads to the save question, so
                // settings that failed their test can be saved on purpose.
                if (retry.empty() || yes(retry)) continue;
            }
            say("");
            // Here Enter means no: writing the file takes an explicit yes.
            if (yes(ask("Save settings? [y/N] "))) break;
            const std::string retry = ask("Retry configuration? [Y/n] ");
            // Only an answer starting with n gives up; anything else starts again with the values
            // just entered as defaults.
            if (!retry.empty() && (retry[0] == 'n' || retry[0] == 'N')) throw Aborted{};
        }
    } catch (const Aborted&) {
        // The abort may have come from Ctrl-C, so the recorded interrupt is cleared before going
        // on. The file is untouched and the result counts as success, but the answers given so far
        // remain in the Config instance.
        interrupt::clear();
        say("");
        say("Configuration aborted. Changes were NOT saved.");
        return EX_OK;
    }
    return save(cfg, config_file);
}

}  // namespace tev
