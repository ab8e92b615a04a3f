#pragma once

// The three directions of sync: each handler reads its arguments and runs the sync engine with its
// direction.

#include <string>
#include <vector>

#include "sync/engine.hpp"

namespace tev {

class Tevra;
class RemoteList;

int cmd_sync_local2remote(std::vector<std::string>& args);
int cmd_sync_remote2local(std::vector<std::string>& args);
int cmd_sync_remote2remote(std::vector<std::string>& args);

// The batch delete of the run's candidates in the store; the number the service confirmed deleted (0
// when --max-delete refused).
Deleted sync_remote_deletes(Tevra& s3, const RemoteList& candidates, int& rc);

}  // namespace tev
