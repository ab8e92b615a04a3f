#pragma once

#include <string>

namespace tev {

// What the main thread needs to report one finished concurrent upload.
struct ConfigCurrentPutThread {
    std::string uri_final;       // destination URI
    std::string full_name;       // local file actually sent (the encrypted copy with GPG)
    std::string full_name_orig;  // local file named by the user
    std::string seq_label;       // "[%d of %d]"
};

// What the main thread needs to report one finished concurrent download.
struct ConfigCurrentGetThread {
    std::string uri;          // source object
    std::string destination;  // local path
    bool is_dir_obj = false;  // the object stands for a directory
    std::string seq_label;
};

// One part of a concurrent multipart upload.
struct ConfigCurrentMultipartThread {
    std::string source;
    std::string destination;
    std::string seq_label;
};

}  // namespace tev
