/*
 * Sorts an exception that reached the entry point into a message and an exit code. cli_main passes
 * the captured pointer, which is rethrown here so that a chain of handlers can pick the first
 * matching type. Expected failures get a short message or none, while the rest go to
 * report_exception. Handlers are tried from top to bottom, so a narrower type has to stand above a
 * base it derives from.
 */
#include "cli/failures.hpp"

#include <cerrno>
#include <cstdio>
#include <new>
#include <system_error>

#include "cli/commands.hpp"
#include "cli/crash_report.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/interrupt.hpp"
#include "common/log.hpp"
#include "common/net_errors.hpp"
#include "common/strformat.hpp"

namespace tev {

namespace {

constexpr const char* kOutOfMemory =
    "tevcli: the process has exceeded the memory available to it.\n"
    "This usually occurs when syncing more than 750,000 files on a 32-bit build.\n"
    "Sync several smaller subtrees instead, or use a 64-bit build on a 64-bit operating system\n"
    "with more than 8 GB of RAM.\n";

// The category is compared as well as the number, because the same value in another library's
// category means something else. Both standard categories count, since an errno value can be
// thrown under either; gpg.cpp uses the generic one.
bool is_errno(const std::system_error& e, int code) {
    const auto& cat = e.code().category();
    return (cat == std::system_category() || cat == std::generic_category()) && e.code().value() == code;
}

// A bad option or an unusable local file: the user's to fix.
int parameter_problem(const std::exception& ex) {
    log::error(sformat("Parameter problem: %s", ex.what()));
    return EX_USAGE;
}

// A transfer or request that failed after its retries: worth running again later.
int temporary_error(const std::exception& ex) {
    log::error(sformat("S3 Temporary Error: %s.  Please try again later.", ex.what()));
    return EX_TEMPFAIL;
}

}  // namespace

int exit_code_for_failure(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const ParameterError& ex) {
        return parameter_problem(ex);
    } catch (const InvalidFileError& ex) {
        return parameter_problem(ex);
    } catch (const S3DownloadError& ex) {
        return temporary_error(ex);
    } catch (const S3UploadError& ex) {
        return temporary_error(ex);
    } catch (const S3RequestError& ex) {
        return temporary_error(ex);
    } catch (const S3Error& ex) {
        log::error(sformat("Tevra error: %s", ex.what()));
        // The exit code comes from the error object itself, so it varies with the error.
        return ex.get_error_code();
    } catch (const S3SSLError& ex) {
        // A TLS failure is one of our own types here, so it must be told apart before the general row.
        log::error(sformat("SSL certificate verification failure: %s", ex.what()));
        return EX_ACCESSDENIED;
    } catch (const S3Exception&) {
        report_exception(e);
        return EX_SOFTWARE;
    } catch (const ExitRequest& ex) {
        return ex.code();
    } catch (const Interrupted&) {
        // Same words and exit code as exit_interrupted in entry.cpp, so an orderly unwind and a
        // forced end look alike to the caller.
        std::fputs("See ya!\n", stderr);
        return interrupt::exit_code();
    } catch (const ResolveError& ex) {
        log::error(ex.what());
        log::error(
            "Connection Error: Error resolving a server hostname.\n"
            "Please check the servers address specified in 'host_base', 'host_bucket', 'cloudfront_host', "
            "'website_endpoint'");
        return EX_IOERR;
    } catch (const std::system_error& ex) {
        if (is_errno(ex, ECONNREFUSED) || is_errno(ex, EHOSTUNREACH)) {
            log::error(sformat("Could not connect to server: %s", ex.what()));
            return EX_CONNECTIONREFUSED;
        }
        // SIGPIPE is ignored at start-up, so a reader that quits early shows up here as an error.
        // It ends the run without a crash report.
        if (is_errno(ex, EPIPE)) return EX_IOERR;
        report_exception(e);
        return EX_IOERR;
    } catch (const std::bad_alloc&) {
        // A fixed string is written directly, as formatting a message could need the memory that
        // has just run out.
        std::fputs(kOutOfMemory, stderr);
        return EX_OSERR;
    } catch (...) {
        report_exception(e);
        return EX_GENERAL;
    }
}

}  // namespace tev
