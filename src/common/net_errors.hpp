#pragma once

#include <stdexcept>
#include <string>

namespace tev {

// A host name that does not resolve; the text is the resolver's own (gai_strerror).
class ResolveError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

}  // namespace tev
