#pragma once

// The three directions of sync and the server-side copies they share.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/sorted_dict.hpp"

namespace tev {

class Config;
class Tevra;
class UploadedKeys;

int cmd_sync_local2remote(std::vector<std::string>& args);
int cmd_sync_remote2local(std::vector<std::string>& args);
int cmd_sync_remote2remote(std::vector<std::string>& args);

// One copy within the store.
struct CopyItem {
    std::string from_name;  // names for the result line
    std::string name;
    std::string src_uri;
    std::string dst_uri;
    int64_t size = 0;
    SortedDict<std::string> headers{true};
};

struct RemoteCopyResult {
    int64_t bytes = 0;
    std::vector<size_t> failed;  // positions of the copies that failed, in order
};

// The copies make(k) describes (made in the main thread, in order), labelled "[n of count]"; a failed
// copy is warned about and returned for a transfer from its source. Each copy made is added to
// `uploaded` when given.
RemoteCopyResult remote_copy(Tevra& s3, size_t count, const std::function<CopyItem(size_t k)>& make,
                             UploadedKeys* uploaded = nullptr);

// The batch delete of the run's candidates; the number the service confirmed deleted (0 when
// --max-delete refused).
class RemoteList;
int64_t sync_remote_deletes(Tevra& s3, const RemoteList& candidates, int& rc);

}  // namespace tev
