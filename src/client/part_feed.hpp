#pragma once

// Reads the parts of a file ahead of the sender on a thread of its own and digests each one as it is
// read, so that when a part has been sent the next one is already in memory with its MD5 and payload hash.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "client/upload.hpp"
#include "signing/digest.hpp"

namespace tev {

class PartFeed {
  public:
    struct Part {
        int seq = 0;
        int64_t offset = 0;
        std::unique_ptr<char[]> data;
        int64_t size = 0;
        std::string md5_hex;
        Digest sha{DigestKind::SHA256};
        std::exception_ptr error;  // the read failed; rethrown by next() in this part's turn
    };

    // Parts of chunk bytes of file (the last one shorter); at most `ahead` parts wait ready, besides
    // the one the caller holds.
    PartFeed(BodySource& file, int64_t chunk, size_t ahead);
    ~PartFeed();
    PartFeed(const PartFeed&) = delete;
    PartFeed& operator=(const PartFeed&) = delete;

    // The next part in order; nullopt after the last. Rethrows a failed read.
    std::optional<Part> next();

  private:
    void run();

    BodySource& file_;
    int64_t chunk_;
    size_t ahead_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Part> ready_;
    bool finished_ = false;  // the reader has queued its last part
    bool stop_ = false;
    std::thread reader_;
};

}  // namespace tev
