// Runs of records: sorted in memory, written one after another to one unnamed file, merged on reading.

#include "sync/spill_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/tmpfile.hpp"

namespace tev {

namespace {

constexpr size_t kIoChunk = 1 << 16;
constexpr size_t kFirstReserve = size_t{64} << 20;

uint32_t length_at(const char* p) {
    uint32_t n;
    std::memcpy(&n, p, 4);
    return n;
}

}  // namespace

SpillStore::SpillStore(size_t key_bytes, size_t budget, std::string tmp_prefix)
    : key_bytes_(key_bytes), budget_(budget), tmp_prefix_(std::move(tmp_prefix)) {}

SpillStore::~SpillStore() {
    if (fd_ >= 0) ::close(fd_);
}

void SpillStore::add(std::string_view record) {
    const size_t held = buf_.size() + offs_.size() * sizeof(Slot);
    if (held > 0 && held + record.size() + 4 > budget_) spill();
    // Grown once, not by doubling: no copies and no fresh pages while it fills.
    if (buf_.capacity() < std::min(budget_, kFirstReserve)) buf_.reserve(std::min(budget_, kFirstReserve));
    if (key_bytes_) {
        uint64_t prefix = 0;
        const size_t known = std::min(key_bytes_, record.size());
        for (size_t i = 0; i < 8; ++i)
            prefix = prefix << 8 | (i < known ? static_cast<unsigned char>(record[i]) : 0);
        offs_.push_back({prefix, buf_.size()});
    }
    const auto n = static_cast<uint32_t>(record.size());
    buf_.append(reinterpret_cast<const char*>(&n), 4);
    buf_.append(record);
    ++count_;
}

void SpillStore::finish() {
    if (finished_) return;
    finished_ = true;
    if (key_bytes_) sort_memory();
}

// Ties go by position, so equal keys stay in the order added.
void SpillStore::sort_memory() {
    const char* base = buf_.data();
    if (key_bytes_ == kWholeRecord) {
        auto record = [base](const Slot& s) {
            uint32_t n = 0;
            std::memcpy(&n, base + s.off, 4);
            return std::string_view(base + s.off + 4, n);
        };
        std::sort(offs_.begin(), offs_.end(), [&record](const Slot& a, const Slot& b) {
            if (a.prefix != b.prefix) return a.prefix < b.prefix;
            const int c = record(a).compare(record(b));
            return c != 0 ? c < 0 : a.off < b.off;
        });
        return;
    }
    const size_t rest = key_bytes_ > 8 ? key_bytes_ - 8 : 0;
    std::sort(offs_.begin(), offs_.end(), [base, rest](const Slot& a, const Slot& b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const int c = rest ? std::memcmp(base + a.off + 12, base + b.off + 12, rest) : 0;
        return c != 0 ? c < 0 : a.off < b.off;
    });
}

// The descriptor of the exclusive creation is the one kept: opening the name again could reach a file
// someone put there in between. The name is gone before the first record is written.
void SpillStore::open_file() {
    int fd = -1;
    mktmpsomething(tmp_prefix_, 20, [&fd](const std::string& name) {
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        LiveTmpName live(name);
        ::unlink(name.c_str());
        return 0;
    });
    fd_ = fd;
}

void SpillStore::write_all(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd_, data, n);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) throw std::system_error(errno, std::generic_category(), "cannot write a spilled run");
        data += w;
        n -= static_cast<size_t>(w);
        file_end_ += static_cast<uint64_t>(w);
    }
}

void SpillStore::spill() {
    if (fd_ < 0) open_file();
    const uint64_t start = file_end_;
    if (!key_bytes_) {
        write_all(buf_.data(), buf_.size());
    } else {
        sort_memory();
        std::string out;
        out.reserve(kIoChunk);
        for (const Slot& slot : offs_) {
            const uint64_t off = slot.off;
            const size_t n = 4 + length_at(buf_.data() + off);
            if (out.size() + n > kIoChunk && !out.empty()) {
                write_all(out.data(), out.size());
                out.clear();
            }
            out.append(buf_.data() + off, n);
        }
        write_all(out.data(), out.size());
    }
    runs_.push_back({start, file_end_ - start});
    buf_.clear();
    offs_.clear();
}

// One run being read: a part of the file through a buffer, or the records still in memory.
struct SpillStore::Reader::Run {
    Run(const SpillStore* s, bool memory) : store(s), in_memory(memory) {}
    const SpillStore* store;
    bool in_memory;
    uint64_t offset = 0, end = 0;  // file: what is left to read
    std::string buf;               // file: bytes read, from buf_pos on not handed out yet
    size_t buf_pos = 0;
    size_t pos = 0;  // memory: index into offs_ (keyed) or byte offset into buf_
    std::string_view cur;

    // Makes at least n bytes available at buf_pos; false at the end of the run.
    bool fill(size_t n) {
        if (buf.size() - buf_pos >= n) return true;
        buf.erase(0, buf_pos);
        buf_pos = 0;
        const size_t want = std::min<uint64_t>(std::max(n - buf.size(), kIoChunk), end - offset);
        if (buf.size() + want < n) return false;
        const size_t old = buf.size();
        buf.resize(old + want);
        size_t got = 0;
        while (got < want) {
            const ssize_t r =
                ::pread(store->fd_, buf.data() + old + got, want - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) throw std::system_error(r < 0 ? errno : EIO, std::generic_category(), "spilled run");
            got += static_cast<size_t>(r);
        }
        offset += want;
        return true;
    }

    bool advance() {
        if (!in_memory) {
            if (!fill(4)) return false;
            const uint32_t n = length_at(buf.data() + buf_pos);
            if (!fill(4 + size_t{n})) throw std::system_error(EIO, std::generic_category(), "spilled run");
            cur = std::string_view(buf.data() + buf_pos + 4, n);
            buf_pos += 4 + size_t{n};
            return true;
        }
        const std::string& b = store->buf_;
        size_t at;
        if (store->key_bytes_) {
            if (pos >= store->offs_.size()) return false;
            at = store->offs_[pos++].off;
        } else {
            if (pos >= b.size()) return false;
            at = pos;
            pos += 4 + length_at(b.data() + at);
        }
        cur = std::string_view(b.data() + at + 4, length_at(b.data() + at));
        return true;
    }
};

SpillStore::Reader::Reader(const SpillStore& store) : store_(&store) {
    for (const FileRun& r : store.runs_) {
        auto run = std::make_unique<Run>(&store, false);
        run->offset = r.offset;
        run->end = r.offset + r.bytes;
        runs_.push_back(std::move(run));
    }
    runs_.push_back(std::make_unique<Run>(&store, true));
    if (!store.key_bytes_) return;
    for (size_t i = 0; i < runs_.size(); ++i)
        if (runs_[i]->advance()) heap_.push_back(i);
    std::make_heap(heap_.begin(), heap_.end(), [this](size_t a, size_t b) { return later(a, b); });
}

SpillStore::Reader::~Reader() = default;
SpillStore::Reader::Reader(Reader&&) noexcept = default;
SpillStore::Reader& SpillStore::Reader::operator=(Reader&&) noexcept = default;

bool SpillStore::Reader::next(std::string_view& record) {
    if (store_->key_bytes_) return pop(record);
    while (seq_ < runs_.size()) {
        if (runs_[seq_]->advance()) {
            record = runs_[seq_]->cur;
            return true;
        }
        ++seq_;
    }
    return false;
}

// Heap order: the greater key (equal keys: the later run) sinks.
bool SpillStore::Reader::later(size_t a, size_t b) const {
    const std::string_view x = runs_[a]->cur, y = runs_[b]->cur;
    const int c = store_->key_bytes_ == kWholeRecord ? x.compare(y)
                                                     : std::memcmp(x.data(), y.data(), store_->key_bytes_);
    return c != 0 ? c > 0 : a > b;
}

// The least current record of the runs; its run moves on at the next call, so the view stays valid.
bool SpillStore::Reader::pop(std::string_view& record) {
    auto later = [this](size_t a, size_t b) { return this->later(a, b); };
    if (last_ != SIZE_MAX) {
        if (runs_[last_]->advance()) {
            heap_.push_back(last_);
            std::push_heap(heap_.begin(), heap_.end(), later);
        }
        last_ = SIZE_MAX;
    }
    if (heap_.empty()) return false;
    std::pop_heap(heap_.begin(), heap_.end(), later);
    last_ = heap_.back();
    heap_.pop_back();
    record = runs_[last_]->cur;
    return true;
}

}  // namespace tev
