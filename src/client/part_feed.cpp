/*
 * Reads a file part by part on a background thread and hands the parts out in order, each with its
 * digests. The reader and next() share a bounded queue under one mutex, and one condition variable
 * wakes either side. A failed read travels through the queue as a part, so the good parts before
 * it are delivered first.
 */
#include "client/part_feed.hpp"

#include <algorithm>
#include <system_error>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "signing/checksums.hpp"

namespace tev {

// Both limits are raised to at least 1: a chunk of 0 would never advance the offset, and a queue
// of 0 would never let the reader start.
PartFeed::PartFeed(BodySource& file, int64_t chunk, size_t ahead)
    : file_(file), chunk_(std::max<int64_t>(chunk, 1)), ahead_(std::max<size_t>(ahead, 1)) {
    reader_ = std::thread([this] { run(); });
}

PartFeed::~PartFeed() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    // The reader uses this object's members, so it must end before they are destroyed; a part
    // being read is finished first.
    reader_.join();
}

void PartFeed::run() {
    const int64_t total = static_cast<int64_t>(file_.size());
    int seq = 1;
    // A file of 25 bytes with a chunk of 10 gives parts of 10, 10 and 5 bytes.
    for (int64_t offset = 0; offset < total; offset += chunk_, ++seq) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stop_ || ready_.size() < ahead_; });
            if (stop_) return;
        }
        Part part;
        part.seq = seq;
        part.offset = offset;
        part.size = std::min(chunk_, total - offset);
        try {
            // Not zero-filled: every byte is read into it before use.
            part.data.reset(new char[static_cast<size_t>(part.size)]);
            Digest md5(DigestKind::MD5);
            const ReadAt read = [&](uint64_t pos, char* buf, size_t n) {
                try {
                    return file_.read_at(static_cast<uint64_t>(offset) + pos, buf, n);
                } catch (const std::system_error& e) {
                    throw InvalidFileError(e.code().message());
                }
            };
            const auto want = static_cast<uint64_t>(part.size);
            if (digest_reads(read, want, kBodyBlock, {&md5, &part.sha}, part.data.get()) < want)
                throw_short_source();
            part.md5_hex = md5.hexdigest();
        } catch (...) {
            part.data.reset();
            part.error = std::current_exception();
        }
        const bool failed = static_cast<bool>(part.error);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready_.push_back(std::move(part));
            if (failed) finished_ = true;
        }
        changed_.notify_all();
        if (failed) return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finished_ = true;
    }
    changed_.notify_all();
}

std::optional<PartFeed::Part> PartFeed::next() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A slow disk must not delay Ctrl-C by a whole part.
    while (!changed_.wait_for(lock, std::chrono::milliseconds(100),
                              [this] { return !ready_.empty() || finished_; }))
        interrupt::check();
    // The wait ended with nothing queued, so the reader has finished. An empty file ends here at
    // once.
    if (ready_.empty()) return std::nullopt;
    Part part = std::move(ready_.front());
    ready_.pop_front();
    lock.unlock();
    changed_.notify_all();
    if (part.error) std::rethrow_exception(part.error);
    return part;
}

}  // namespace tev
