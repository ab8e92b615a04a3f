#include "client/retry_rules.hpp"

#include <cerrno>
#include <new>
#include <system_error>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "common/net_errors.hpp"
#include "transport/http_errors.hpp"
#include "transport/socket.hpp"

namespace tev {

std::string retryable_failure_text(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const S3SSLError&) {
        throw;
    } catch (const ParameterError&) {
        // Settings and local files do not mend by asking the service again.
        throw;
    } catch (const InvalidFileError&) {
        throw;
    } catch (const SocketTimeout& e) {
        return e.what();
    } catch (const std::system_error& e) {
        // Refused connections, resets, broken pipes and the like are not retried; only time-outs are.
        int err = e.code().value();
        if (err != 0 && err != ETIMEDOUT) throw;
        return e.what();
    } catch (const ResolveError&) {
        throw;
    } catch (const Interrupted&) {
        throw;
    } catch (const BodyTooLarge&) {
        // Asking again would bring the same endless answer.
        throw;
    } catch (const std::bad_alloc&) {
        // Memory does not come back by asking again.
        throw;
    } catch (const std::exception& e) {
        // No error number: the server closed without answering, a malformed answer, a short read.
        return e.what();
    }
}

bool transient_status(int status) {
    return status == 429 || (status >= 500 && status != 501 && status != 507);
}

}  // namespace tev
