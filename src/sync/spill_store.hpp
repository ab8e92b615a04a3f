#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tev {

// What the list of a recursive transfer holds in memory before it spills: it is read back in the order
// written, so a small budget costs only the writes.
inline constexpr size_t kTransferListBudget = size_t{16} << 20;

// Records a streamed comparison keeps until it can decide them: byte strings held in memory up to a
// budget and, beyond it, written in runs to a private temporary file, then read back in key order (or
// in the order they were added). The file has no name once it is open (it is created mode 0600 with the
// temporary-file helpers and unlinked at once, registered for removal until then), so no path of the
// program, a signal included, can leave it behind.
class SpillStore {
  public:
    static constexpr size_t kWholeRecord = SIZE_MAX;

    // key_bytes: records (each at least that long) are read back ordered by their first key_bytes bytes
    // (memcmp; equal keys in the order added); kWholeRecord: by all their bytes, a record that begins
    // another first; 0: in the order added. budget: bytes of records held in
    // memory before a run is written. tmp_prefix: what the temporary file's name starts with.
    SpillStore(size_t key_bytes, size_t budget, std::string tmp_prefix);
    ~SpillStore();
    SpillStore(const SpillStore&) = delete;
    SpillStore& operator=(const SpillStore&) = delete;

    // Throws std::system_error when a run cannot be written.
    void add(std::string_view record);
    // Ends the adding; records can then be read.
    void finish();
    uint64_t size() const { return count_; }
    bool spilled() const { return fd_ >= 0; }

    // One pass over the records; several can run at once. A record's view stays valid until the next
    // call of next(). Throws std::system_error when the file cannot be read.
    class Reader {
      public:
        explicit Reader(const SpillStore& store);
        ~Reader();
        Reader(Reader&&) noexcept;
        Reader& operator=(Reader&&) noexcept;
        bool next(std::string_view& record);

      private:
        struct Run;
        bool pop(std::string_view& record);
        bool later(size_t a, size_t b) const;
        const SpillStore* store_;
        std::vector<std::unique_ptr<Run>> runs_;
        std::vector<size_t> heap_;  // runs with a current record, the least key on top
        size_t last_ = SIZE_MAX;    // the run whose record was handed out last, advanced on the next call
        size_t seq_ = 0;            // unkeyed: the run read now
    };
    Reader read() const { return Reader(*this); }

  private:
    struct FileRun {
        uint64_t offset;
        uint64_t bytes;
    };
    void spill();
    void sort_memory();
    void open_file();
    void write_all(const char* data, size_t n);

    size_t key_bytes_;
    size_t budget_;
    std::string tmp_prefix_;
    std::string buf_;  // [length u32][bytes] per record
    struct Slot {
        uint64_t prefix;  // the key's first 8 bytes, big-endian: most comparisons end here
        uint64_t off;     // where the record starts in buf_
    };
    std::vector<Slot> offs_;  // keyed: the records of buf_, in key order after sorting
    std::vector<FileRun> runs_;
    uint64_t file_end_ = 0;
    uint64_t count_ = 0;
    int fd_ = -1;
    bool finished_ = false;
};

}  // namespace tev
