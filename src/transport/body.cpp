/*
 * Moves request and response bodies between files, memory and the connection without holding large
 * ones in memory. A FileSource fixes its length when it is opened and serves reads by position, so
 * a retry can start again at any offset. A FileSink writes each committed piece to its descriptor
 * first and then digests it, either at once or on a second thread. In that background mode the two
 * threads share a ring of slots: a committed length is queued under the mutex, and its slot
 * becomes free again when the digest has consumed it.
 */
#include "transport/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "transport/http_errors.hpp"

namespace tev {

void throw_short_source() {
    throw InvalidFileError("File smaller than expected. Was the file truncated?");
}

void FileSource::open_at(int flags) {
    fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | flags);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path_);
}

FileSource::FileSource(const std::string& path, uint64_t offset, std::optional<uint64_t> length)
    : path_(path), offset_(offset) {
    open_at(0);
    struct stat st;
    // A throwing constructor does not run the destructor, so the descriptor is closed here, and
    // errno is saved first because close() may change it.
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), path);
    }
    opened_size_ = static_cast<int64_t>(st.st_size);
    opened_mtime_ = st.st_mtim;
    // A given length is not compared with the file size here; a file too short for it shows up in
    // read_at().
    if (length) {
        length_ = *length;
        return;
    }
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    // A 100-byte file opened at offset 30 gives 70; at offset 100 or beyond it gives 0 instead of
    // wrapping around.
    length_ = file_size > offset ? file_size - offset : 0;
}

// Between the listing and the upload, anyone who can write into the tree can put a link (or another
// file) where the listed file was; following it would send a file from outside the tree.
FileSource::FileSource(const std::string& path, const ListedFile& listed) : path_(path), offset_(0) {
    try {
        // O_NOFOLLOW covers the last path component only. A directory swapped further up is caught
        // by the device and inode comparison below.
        open_at(listed.through_links ? 0 : O_NOFOLLOW);
    } catch (const std::system_error& e) {
        if (e.code().value() != ELOOP) throw;
        throw InvalidFileError("it was replaced by a symbolic link after it was listed");
    }
    struct stat st;
    // The status comes from the open descriptor, not the path, so it describes the very file that
    // will be read. If fstat fails, && stops before st is looked at.
    const bool same = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == listed.dev &&
                      st.st_ino == listed.inode && st.st_size == listed.size;
    if (!same) {
        ::close(fd_);
        fd_ = -1;
        throw InvalidFileError("it is no longer the file that was listed (replaced, or its size changed)");
    }
    opened_size_ = static_cast<int64_t>(st.st_size);
    opened_mtime_ = st.st_mtim;
    length_ = static_cast<uint64_t>(st.st_size);
}

bool FileSource::changed_since_open() const {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return true;
    return static_cast<int64_t>(st.st_size) != opened_size_ || st.st_mtim.tv_sec != opened_mtime_.tv_sec ||
           st.st_mtim.tv_nsec != opened_mtime_.tv_nsec;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read_at(uint64_t offset, char* buf, size_t n) {
    if (offset >= length_) return 0;
    // Limits the read to the range: with length_ 100, offset 90 and n 64, 10 bytes are read. pread
    // may return less than asked, hence the loop.
    n = static_cast<size_t>(std::min<uint64_t>(n, length_ - offset));
    size_t have = 0;
    while (have < n) {
        ssize_t got = ::pread(fd_, buf + have, n - have, static_cast<off_t>(offset_ + offset + have));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), path_);
        }
        // The announced length is already on the wire: a shorter file cannot be sent correctly.
        if (got == 0)
            throw InvalidFileError(sformat("%s: file shrank while it was being sent", path_.c_str()));
        have += static_cast<size_t>(got);
    }
    return have;
}

void MemorySink::write(const char* data, size_t n) {
    // data_ never grows past cap_, so the subtraction cannot wrap. With a cap of 10 and 7 bytes
    // held, 3 more fit and 4 throw, leaving the held bytes as they were.
    if (n > cap_ - data_.size()) throw BodyTooLarge(cap_);
    data_.append(data, n);
}

// A piece of at least 1 byte keeps write() from looping forever on empty steps.
FileSink::FileSink(int fd, Digest md5, size_t piece, bool background)
    : fd_(fd), piece_(std::max<size_t>(piece, 1)), md5_(std::move(md5)) {
    // Not zero-filled: only committed bytes are read.
    slots_.emplace_back(new char[piece_]);
    // Without the thread one slot is enough, because commit() has digested it before it returns.
    if (!background) return;
    while (slots_.size() < kRing) slots_.emplace_back(new char[piece_]);
    // Started last: from here on slots_ is not resized, so both threads may read it without the
    // lock.
    hasher_ = std::thread([this] { digest_pieces(); });
}

FileSink::~FileSink() {
    if (!hasher_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Pieces still queued are dropped undigested, so md5() has to be called before destruction
        // if the digest matters.
        stop_ = true;
    }
    changed_.notify_all();
    hasher_.join();
}

char* FileSink::buffer() {
    if (hasher_.joinable()) {
        // The slot is free once fewer than all slots wait for the digest.
        std::unique_lock<std::mutex> lock(mutex_);
        // A length leaves the queue only after its slot was digested, so a full queue means that
        // even the oldest slot is still in use.
        if (lengths_.size() == slots_.size()) {
            receiver_waiting_ = true;
            changed_.wait(lock, [this] { return lengths_.size() < slots_.size(); });
            receiver_waiting_ = false;
        }
    }
    return slots_[fill_].get();
}

// n must not exceed piece_size(). Bytes reach the file before the digest, and a failed write
// leaves both written_ and the digest without this piece.
void FileSink::commit(size_t n) {
    const char* data = slots_[fill_].get();
    size_t done = 0;
    while (done < n) {
        ssize_t put = ::write(fd_, data + done, n - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        done += static_cast<size_t>(put);
    }
    written_ += n;
    if (!hasher_.joinable()) {
        md5_.update(data, n);
        return;
    }
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lengths_.push_back(n);
        // Seven queued pieces let a sleeping digest thread sleep on; the eighth wakes it. A
        // smaller rest waits for md5().
        wake = hasher_waiting_ && lengths_.size() >= kWakeBatch;
    }
    if (wake) changed_.notify_all();
    // Only the receiving thread uses fill_, so it moves outside the lock.
    fill_ = (fill_ + 1) % slots_.size();
}

void FileSink::write(const char* data, size_t n) {
    while (n > 0) {
        // With 65536-byte pieces, 150000 bytes go out as 65536, 65536 and 18928.
        const size_t k = std::min(n, piece_);
        std::memcpy(buffer(), data, k);
        commit(k);
        data += k;
        n -= k;
    }
}

Digest FileSink::md5() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!lengths_.empty()) {
        // Lets the digest thread wake for fewer than kWakeBatch pieces; otherwise a short tail
        // would leave both sides asleep.
        flush_ = true;
        if (hasher_waiting_) changed_.notify_all();
        receiver_waiting_ = true;
        changed_.wait(lock, [this] { return lengths_.empty(); });
        receiver_waiting_ = false;
        flush_ = false;
    }
    // With the lock held and the queue empty, the digest thread is not inside update(), so md5_
    // can be read. Without a thread the queue is always empty and this is reached at once.
    return md5_;
}

void FileSink::digest_pieces() {
    std::unique_lock<std::mutex> lock(mutex_);
    auto worth_waking = [this] {
        return stop_ || lengths_.size() >= kWakeBatch || (flush_ && !lengths_.empty());
    };
    for (;;) {
        if (!worth_waking()) {
            hasher_waiting_ = true;
            changed_.wait(lock, worth_waking);
            hasher_waiting_ = false;
        }
        while (!stop_ && !lengths_.empty()) {
            const size_t n = lengths_.front();
            const char* data = slots_[digest_slot_].get();
            // Digesting runs unlocked so that the receiver can go on committing. The length stays
            // queued meanwhile, which keeps buffer() from handing this slot out.
            lock.unlock();
            md5_.update(data, n);
            lock.lock();
            lengths_.pop_front();
            digest_slot_ = (digest_slot_ + 1) % slots_.size();
            if (receiver_waiting_) changed_.notify_all();
        }
        if (stop_) return;
    }
}

}  // namespace tev
