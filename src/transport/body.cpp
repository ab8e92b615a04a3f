#include "transport/body.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "common/strformat.hpp"
#include "transport/http_errors.hpp"

namespace tev {

FileSource::FileSource(const std::string& path, uint64_t offset, std::optional<uint64_t> length)
    : path_(path), offset_(offset) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) throw std::system_error(errno, std::generic_category(), path);
    if (length) {
        length_ = *length;
        return;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        int err = errno;
        ::close(fd_);
        throw std::system_error(err, std::generic_category(), path);
    }
    uint64_t file_size = static_cast<uint64_t>(st.st_size);
    length_ = file_size > offset ? file_size - offset : 0;
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

size_t FileSource::read_at(uint64_t offset, char* buf, size_t n) {
    if (offset >= length_) return 0;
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
    if (n > cap_ - data_.size()) throw BodyTooLarge(cap_);
    data_.append(data, n);
}

void FileSink::write(const char* data, size_t n) {
    md5_.update(data, n);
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
}

}  // namespace tev
