#pragma once

// The three directions of sync, each run by the sync engine, and the supervisor of several upload
// destinations. The command handler reads the arguments and picks one.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "sync/engine.hpp"

namespace tev {

class Tevra;
class RemoteList;
class UploadedKeys;

// Objects (a prefix, a bucket, several sources) to a local file or directory; a directory destination
// ends with "/".
int sync_to_local(Tevra& s3, const std::vector<std::string>& sources, const std::string& destination);

// Objects to a storage directory dest_base (ending with "/").
int sync_between_stores(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base);

// Local sources to one storage destination. The objects written go to `written`, also when
// --stop-on-error ends the run early.
int sync_to_store(Tevra& s3, const std::vector<std::string>& sources, const std::string& dest_base,
                  UploadedKeys& written);
// ParameterError unless dest names the store.
void check_store_destination(const std::string& dest);

// The exit code of a failure that ended a child, reported as the command's own failures are.
using FailureCode = std::function<int(std::exception_ptr)>;
// Local sources to several storage destinations at once, one child process each; the first failing
// child's code, else EX_OK.
int sync_to_stores(Tevra& s3, const std::vector<std::string>& sources, const std::vector<std::string>& dests,
                   const FailureCode& failure_code);

}  // namespace tev
