#pragma once

#include <string>

#include "config/credentials.hpp"

namespace tev {

// Fetches role credentials from STS or the instance metadata service over a short-lived connection
// of its own (outside the pool). Throws std::system_error (EIO) for unreachable services and refused
// requests, std::invalid_argument for a metadata answer that is not JSON, and std::runtime_error for
// an answer that lacks an expected field. No message ever quotes a key or token.
RoleCredentials fetch_role_credentials(const RoleRequest& request);

// Registers fetch_role_credentials as the configuration's role source.
void install_role_fetcher();

}  // namespace tev
