#pragma once

// The local side of a download sync: entries written below the destination through its descriptor,
// never through a name that could meanwhile lead elsewhere.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/destination_dir.hpp"
#include "common/response.hpp"
#include "sync/engine.hpp"
#include "transfer/local_download.hpp"

namespace tev {

class Config;
class Tevra;

// One entry of the plan as a local write.
struct Download {
    std::string name;  // relative
    std::string uri;
    std::string target;
    std::string rel;  // the target below the destination root
    bool is_dir = false;
    bool failed_dir = false;  // the directory holding the target could not be made
    std::optional<int64_t> timestamp;
    std::optional<int64_t> size;  // as listed
};

// The directory entry opened (made) below the destination, with its metadata when attributes are kept;
// false after a reported failure, left in out.
bool open_directory(Tevra& s3, const DestinationDir& dest, const Download& d, UniqueFd& dir_fd,
                    std::optional<Response>& response, TransferOutcome& out);

// The object into a temporary file renamed over the target when complete; false after a reported
// failure, left in out. A local write failure the run cannot go on after is thrown.
bool fetch_file(Tevra& s3, const DestinationDir& dest, const Download& d, const std::string& label,
                mode_t umask_bits, std::optional<LocalDownload>& file, std::optional<Response>& response,
                TransferOutcome& out);

// Mode, times and owner of the entry in place (through its open descriptor); false after a reported
// failure.
bool restore_entry(const Config& cfg, const Download& d, int fd, const Response* response);

// A copy of a local file below the destination, made through a temporary file, with its permission bits
// and times; neither side is reached through a link.
void copy_local_file(const DestinationDir& dest, const std::string& from_rel, const std::string& to_rel);

// One local entry to delete.
struct LocalDeletion {
    std::string path;
    int64_t size = 0;
    bool is_dir = false;
};
// The `count` candidates, handed out by next() last name first, so that contents come before their
// directory.
using LocalDeletions = std::function<bool(LocalDeletion& entry)>;

// Local deletions; the number deleted and their bytes. Each candidate is removed below the destination
// without passing a link: one listed through a link (follow_symlinks) is an error of its own and rc
// becomes EX_PARTIAL.
Deleted delete_local_entries(const Config& cfg, const DestinationDir& dest,
                             const std::function<std::string(const std::string&)>& rel_of, size_t count,
                             const LocalDeletions& next, const LineWriter& print, int& rc);

}  // namespace tev
