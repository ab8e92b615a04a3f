/*
 * Turns an unexpected exception into a text report on standard error. The command line is stored
 * beforehand through set_invocation; report_exception later joins it with the exception's class
 * and text, the current stack and a few facts about the runtime. Credentials are masked only while
 * the report is formatted, so the stored words stay raw. The details stand between two banners, so
 * a user can see which lines to copy.
 */
#include "cli/crash_report.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <gnu/libc-version.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "common/build_info.hpp"
#include "common/errors.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace tev {

namespace {

// Holds the words unmasked, credentials included: pass them through mask_invocation before
// printing. While it is empty, invocation_name falls back to a fixed name.
std::vector<std::string> g_invocation;

constexpr const char* kRule = "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";  // 41
constexpr const char* kProjectUrl = "https://tevcli.corvane.com";
constexpr const char* kIssuesUrl = "https://tevcli.corvane.com/issues";
constexpr const char* kReportAddress = "tevcli-bugs@corvane.com";

const char* const kSecretOptions[] = {"access_key", "secret_key", "access_token"};

// True when name is a prefix of a secret option, so "sec" matches secret_key, and "access" matches
// too. An empty name would be a prefix of all of them, hence the early return.
bool names_secret_option(const std::string& name) {
    if (name.empty()) return false;
    for (const char* opt : kSecretOptions)
        if (std::string(opt).compare(0, name.size(), name) == 0) return true;
    return false;
}

// The demangler returns a malloc'd buffer, so it is released with free. If demangling fails, the
// mangled name is used. Only the part after the last "::" is kept: "tev::UsageError" gives
// "UsageError".
std::string demangled(const char* mangled) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                std::free);
    std::string full = (status == 0 && name) ? name.get() : mangled;
    size_t pos = full.rfind("::");
    return pos == std::string::npos ? full : full.substr(pos + 2);
}

std::string banner(const std::string& which_lines, const std::string& msg) {
    std::string b = "\n";
    b += std::string(kRule) + "\n";
    b += "    An unexpected error has occurred.\n";
    b += "  Please try reproducing the error using\n";
    b += "  the latest tevcli release found at:\n";
    b += std::string("    ") + kProjectUrl + "\n";
    b += "  and have a look at the known issues list:\n";
    b += std::string("    ") + kIssuesUrl + "\n";
    b += "  If the error persists, please report the\n";
    b += "  " + which_lines + " (removing any private\n";
    b += "  info as necessary) to:\n";
    b += std::string("   ") + kReportAddress + "\n";
    if (!msg.empty()) b += "\n" + msg + "\n";
    b += std::string(kRule) + "\n\n";
    return b;
}

// Lists at most 64 frames, those live at the time of this call. backtrace_symbols allocates one
// block for the array and its strings, so a single free releases both; if it returns null, each
// frame prints as "?".
std::string current_stack() {
    void* frames[64];
    int n = backtrace(frames, 64);
    std::unique_ptr<char*, void (*)(void*)> symbols(backtrace_symbols(frames, n), std::free);
    std::string out = "Traceback (most recent call first):\n";
    for (int i = 0; i < n; ++i) out += std::string("  ") + (symbols ? symbols.get()[i] : "?") + "\n";
    return out;
}

}  // namespace

void set_invocation(const std::vector<std::string>& argv) {
    g_invocation = argv;
}

std::string invocation_name() {
    if (g_invocation.empty() || g_invocation[0].empty()) return "tevcli";
    const std::string& a0 = g_invocation[0];
    const size_t slash = a0.rfind('/');
    return slash == std::string::npos ? a0 : a0.substr(slash + 1);
}

std::vector<std::string> mask_invocation(const std::vector<std::string>& argv) {
    std::vector<std::string> out = argv;
    for (size_t i = 1; i < out.size(); ++i) {
        const std::string& w = out[i];
        if (w == "--") break;  // the rest are positional words
        if (w.size() <= 2 || w.compare(0, 2, "--") != 0) continue;
        size_t eq = w.find('=');
        // For "--secret_key=abc" the equals sign is at index 12, so the 10 characters from index 2
        // give "secret_key".
        if (!names_secret_option(w.substr(2, eq == std::string::npos ? std::string::npos : eq - 2))) continue;
        if (eq != std::string::npos) {
            out[i] = w.substr(0, eq + 1) + log::mask_secret(w.substr(eq + 1));
        } else if (i + 1 < out.size()) {
            // The next word is the value whatever it looks like; skipping it keeps a value such as
            // "--" from ending the scan early.
            out[i + 1] = log::mask_secret(out[i + 1]);
            ++i;
        }
    }
    return out;
}

// Rethrows to recover the type, so e must not be null.
std::string failure_class_name(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const S3Exception& s3) {
        return s3.class_name();
    } catch (const std::exception& ex) {
        return demangled(typeid(ex).name());
    } catch (...) {
        // Reached for types outside std::exception: a thrown int is reported as "int".
        const std::type_info* t = abi::__cxa_current_exception_type();
        return t ? demangled(t->name()) : "unknown";
    }
}

std::string failure_text(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "";
    }
}

std::string format_crash_report(const std::exception_ptr& e, const std::string& msg,
                                const std::vector<std::string>& argv, const std::string& trace) {
    std::string out = banner("following lines", msg);
    std::string invoked;
    for (const auto& w : mask_invocation(argv)) invoked += (invoked.empty() ? "" : " ") + w;
    out += "Invoked as: " + invoked + "\n";
    out += "Problem: " + failure_class_name(e) + ": " + failure_text(e) + "\n";
    out += std::string("tevcli:   ") + build::kVersion + "\n";
    out += std::string("C++ runtime: glibc ") + gnu_get_libc_version() + ", compiler " + __VERSION__ + "\n";
    // getenv returns null for an unset variable, which must not reach the string concatenation.
    const char* lang = std::getenv("LANG");
    out += std::string("environment LANG=") + (lang ? lang : "NOTSET") + "\n";
    out += "\n" + trace;
    out += banner("above lines", "");
    return out;
}

void report_exception(const std::exception_ptr& e, const std::string& msg) {
    std::string report = encode_for_terminal(format_crash_report(e, msg, g_invocation, current_stack()));
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
}

}  // namespace tev
