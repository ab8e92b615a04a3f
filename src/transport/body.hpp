#pragma once

#include <time.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signing/digest.hpp"

namespace tev {

// Bodies are streamed in blocks of this size in both directions.
constexpr size_t kBodyBlock = 64 * 1024;

// A request body that can be read from any offset, so a retry or a second part sends the same bytes
// again without holding them in memory. Readers share no position.
class BodySource {
  public:
    virtual ~BodySource() = default;
    virtual uint64_t size() const = 0;
    // Reads up to n bytes at offset (0 <= offset <= size()); returns fewer only at the end of the body.
    virtual size_t read_at(uint64_t offset, char* buf, size_t n) = 0;
};

// InvalidFileError for a source that ended before its announced size.
[[noreturn]] void throw_short_source();

// The byte range [offset, offset + length) of a file (to its end when no length is given), read with
// pread. Throws std::system_error (with errno) when the file cannot be opened or read, and
// InvalidFileError when it became shorter than the range while it was being sent.
// The file a listing saw under a name: what an upload of that name must send, whatever is there now.
struct ListedFile {
    uint64_t dev = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    bool through_links = false;  // the listing followed symbolic links to reach it
};

class FileSource : public BodySource {
  public:
    explicit FileSource(const std::string& path, uint64_t offset = 0,
                        std::optional<uint64_t> length = std::nullopt);
    // Opens the file `listed` names, not following a link in its last component unless the listing did,
    // and checks that it is that file (regular, same device, inode and size). InvalidFileError otherwise.
    FileSource(const std::string& path, const ListedFile& listed);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    uint64_t size() const override { return length_; }
    size_t read_at(uint64_t offset, char* buf, size_t n) override;
    // True when the file's size or modification time is no longer what it was when it was opened: it
    // was written meanwhile, so what was read may mix old and new content. Also true when fstat fails.
    bool changed_since_open() const;

  private:
    void open_at(int flags);

    std::string path_;
    int fd_ = -1;
    uint64_t offset_;
    uint64_t length_;
    int64_t opened_size_ = 0;
    struct timespec opened_mtime_ {};
};

// Where a response body goes, piece by piece.
class BodySink {
  public:
    virtual ~BodySink() = default;
    virtual void write(const char* data, size_t n) = 0;
};

// Collects a small body (XML answers, errors) in memory; more than cap bytes throws BodyTooLarge
// (transport/http_errors.hpp), so a misbehaving server cannot fill the memory.
class MemorySink : public BodySink {
  public:
    explicit MemorySink(size_t cap) : cap_(cap) {}
    void write(const char* data, size_t n) override;
    // Room for an announced length (within the cap), so the body is not copied as it grows.
    void reserve(uint64_t n) {
        if (n <= cap_) data_.reserve(static_cast<size_t>(n));
    }
    const std::string& data() const { return data_; }
    std::string take() { return std::move(data_); }

  private:
    size_t cap_;
    std::string data_;
};

// Writes a body to a descriptor the caller owns, keeping a running MD5 of what was written.
// Throws std::system_error (with errno, e.g. ENOSPC) when a write fails.
//
// The body is received straight into buffer() and committed; write() copies into it. In the background
// mode a thread of its own digests what was written while the next pieces arrive, so a large download
// costs the receiving thread no more than receiving and writing; a few pieces circulate between the two.
class FileSink : public BodySink {
  public:
    // md5 may carry the digest of bytes already in the file (a resumed download).
    explicit FileSink(int fd, Digest md5 = Digest(DigestKind::MD5), size_t piece = kBodyBlock,
                      bool background = false);
    ~FileSink() override;
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Room for the next piece: piece_size() bytes, valid until commit().
    char* buffer();
    size_t piece_size() const { return piece_; }
    // Writes the first n bytes of buffer() to the file and digests them.
    void commit(size_t n);
    void write(const char* data, size_t n) override;

    uint64_t bytes_written() const { return written_; }
    // The digest of everything committed (waits for the background digesting to catch up).
    Digest md5();
    std::string md5_hex() { return md5().hexdigest(); }

  private:
    static constexpr size_t kRing = 32;
    // The digesting thread is woken for this many pieces at once (or for md5()), not for each one.
    static constexpr size_t kWakeBatch = 8;
    void digest_pieces();

    int fd_;
    size_t piece_;
    uint64_t written_ = 0;
    std::vector<std::unique_ptr<char[]>> slots_;
    size_t fill_ = 0;  // the slot buffer() hands out
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<size_t> lengths_;  // committed pieces not yet digested, in ring order from digest_slot_
    size_t digest_slot_ = 0;
    bool stop_ = false;
    // Who sleeps on changed_: the other side signals only then, not for every piece.
    bool hasher_waiting_ = false;
    bool receiver_waiting_ = false;
    bool flush_ = false;  // md5() waits for everything committed
    Digest md5_;
    std::thread hasher_;
};

}  // namespace tev
