#include "sync/stream_compare.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_dict.hpp"
#include "sync/plan.hpp"
#include "sync/stream_sides.hpp"
#include "temp_dir.hpp"

namespace tev {
namespace {

namespace fs = std::filesystem;

struct Rec {
    std::string name;
    std::optional<int64_t> size;
    std::optional<std::string> md5;
    bool md5_known = true;
    bool is_dir = false;
};

// One side of a case: its records in name order and, for a local side, what reading a file gives.
struct Side {
    std::map<std::string, Rec> recs;
    std::map<std::string, std::optional<std::string>> contents;  // MD5 read from the file
    std::set<std::string> unreadable;
    // Whether a local file has a multipart ETag; names not here answer by a hash of the name, so random
    // cases get every answer without drawing from the generator.
    std::map<std::string, std::optional<bool>> etags;

    std::optional<std::string> read(std::string_view name) const {
        if (unreadable.count(std::string(name))) throw std::system_error(EACCES, std::generic_category());
        const auto it = contents.find(std::string(name));
        return it == contents.end() ? std::nullopt : it->second;
    }
    std::optional<bool> has_etag(std::string_view name) const {
        if (unreadable.count(std::string(name))) throw std::system_error(EACCES, std::generic_category());
        if (const auto it = etags.find(std::string(name)); it != etags.end()) return it->second;
        const size_t h = std::hash<std::string_view>{}(name) % 3;
        return h == 0 ? std::nullopt : std::optional<bool>(h == 2);
    }
};

class SideStream : public SyncStream {
  public:
    explicit SideStream(const Side& side) : side_(side), it_(side.recs.begin()) {}
    const SyncRecord* next() override {
        if (it_ == side_.recs.end()) return nullptr;
        const Rec& r = (it_++)->second;
        extra_ = "extra:" + r.name;
        cur_ = {r.name,      r.size,   r.md5 ? std::optional<std::string_view>(*r.md5) : std::nullopt,
                r.md5_known, r.is_dir, extra_};
        return &cur_;
    }
    std::optional<std::string> read_md5(const SyncRecord& r) override { return side_.read(r.name); }
    std::optional<bool> has_multipart_etag(const SyncRecord& r, std::string_view) override {
        return side_.has_etag(r.name);
    }

  private:
    const Side& side_;
    std::map<std::string, Rec>::const_iterator it_;
    SyncRecord cur_;
    std::string extra_;
};

CompareList oracle_side(const Side& side) {
    CompareList list;
    for (const auto& [name, r] : side.recs)
        list.add(name, r.size, r.md5 ? std::optional<std::string_view>(*r.md5) : std::nullopt, r.is_dir,
                 r.md5_known);
    list.set_md5_reader([&side](std::string_view name) { return side.read(name); });
    list.set_etag_reader([&side](std::string_view name, std::string_view) { return side.has_etag(name); });
    return list;
}

struct Case {
    Side src, dst;
    StreamCompareOptions options;
};

// Decisions as text lines per kind, the form both engines are brought to.
using Lines = std::map<int, std::vector<std::string>>;

Lines oracle(const Case& c) {
    CompareList src = oracle_side(c.src), dst = oracle_side(c.dst);
    const CompareResult r =
        compare_filelists(src, dst, c.options.src_remote, c.options.dst_remote, c.options.checks);
    Lines out;
    for (auto i : r.transfers) out[SyncDecision::kTransfer].push_back(std::to_string(i));
    for (auto i : r.updates) out[SyncDecision::kUpdate].push_back(std::to_string(i));
    for (const auto& k : r.copies)
        out[SyncDecision::kCopy].push_back(std::to_string(k.index) + " <- " + k.from + " " +
                                           std::to_string(k.from_index) + (k.from_source ? " src" : " dst"));
    for (auto j : r.deletes) out[SyncDecision::kDelete].push_back(std::to_string(j));
    return out;
}

Lines streamed(const Case& c, bool& spilled) {
    SideStream src(c.src), dst(c.dst);
    const StreamCompareResult r = compare_streams(src, dst, c.options);
    spilled = r.spilled();
    Lines out;
    for (const auto kind :
         {SyncDecision::kTransfer, SyncDecision::kUpdate, SyncDecision::kCopy, SyncDecision::kDelete}) {
        auto reader = r.read(kind);
        uint64_t n = 0;
        while (const SyncDecision* d = reader.next()) {
            ++n;
            EXPECT_EQ(d->extra, "extra:" + std::string(d->name));
            std::string line = std::to_string(d->index);
            if (kind == SyncDecision::kCopy)
                line += " <- " + std::string(d->from) + " " + std::to_string(d->from_index) +
                        (d->from_source ? " src" : " dst");
            out[kind].push_back(line);
        }
        EXPECT_EQ(n, r.count(kind));
    }
    return out;
}

// Random cases from a fixed seed: names built from pieces that sort on both sides of "/" and differ in
// case only, contents from a small pool (repeats, the empty content, multipart ETags, upper-case
// digests, none), renames, edits, deletions, unreadable and not yet read local files, empty sides.
class CaseMaker {
  public:
    explicit CaseMaker(unsigned seed) : rng_(seed) {}

    Case make() {
        Case c;
        const int dir = pick(3);
        c.options.src_remote = dir != 0;
        c.options.dst_remote = dir != 1;
        c.options.checks = {pick(8) != 0, pick(6) != 0, pick(12) == 0};
        std::vector<std::string> contents = {zero_length_md5, "0123456789abcdef0123456789abcdef-3",
                                             "0123456789ABCDEF0123456789ABCDEF", "not-a-digest"};
        for (int i = 0; i < 1 + pick(6); ++i) contents.push_back(random_digest());
        const int names = pick(10) == 0 ? 0 : 1 + pick(30);
        for (int i = 0; i < names; ++i) place(c, random_name(), contents);
        return c;
    }

  private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string random_digest() {
        static const char* hex = "0123456789abcdef";
        std::string d;
        for (int i = 0; i < 32; ++i) d += hex[pick(16)];
        return d;
    }
    std::string random_name() {
        static const std::vector<std::string> pieces = {"a", "b", "A", "B",    "-", "/",        ".",
                                                        "0", "~", " ", "\x01", "^", "\xc3\xa9", "a-b"};
        std::string name;
        for (int i = 0, n = 1 + pick(4); i < n; ++i) name += pieces[static_cast<size_t>(pick(14))];
        return name;
    }
    Rec record(const std::string& name, const std::vector<std::string>& contents, bool remote, Side& side) {
        Rec r;
        r.name = name;
        r.is_dir = name.back() == '/';
        r.size = r.is_dir ? 0 : pick(3);
        if (!r.is_dir && pick(5) != 0)
            r.md5 = contents[static_cast<size_t>(pick(static_cast<int>(contents.size())))];
        if (!remote && !r.is_dir && pick(2) == 0) {  // a local file whose MD5 is read when needed
            side.contents[name] = r.md5;
            r.md5.reset();
            r.md5_known = false;
            if (pick(8) == 0) side.unreadable.insert(name);
        }
        return r;
    }
    void place(Case& c, const std::string& name, const std::vector<std::string>& contents) {
        const int where = pick(4);  // source only, destination only, both the same, both maybe different
        if (where != 1) c.src.recs[name] = record(name, contents, c.options.src_remote, c.src);
        if (where == 0) return;
        Rec d = record(name, contents, c.options.dst_remote, c.dst);
        if (where == 2 && c.src.recs.count(name)) {
            const Rec& s = c.src.recs[name];
            d.size = s.size;
            if (s.md5_known && (c.options.dst_remote || pick(2))) {
                d.md5 = s.md5;
                d.md5_known = true;
            }
        }
        c.dst.recs[name] = d;
    }

    std::mt19937 rng_;
};

size_t entries_in(const std::string& dir) {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

class StreamCompareTest : public ::testing::Test {
  protected:
    test::TempDir tmp_{"stream-compare-test"};
    const std::string& dir_ = tmp_.path();
};

// Both engines decide the same, in the same order, for thousands of random cases, with the records
// kept in memory and with every record spilled to disk; no temporary file outlives a run.
TEST_F(StreamCompareTest, SameDecisionsAsTheInMemoryComparison) {
    ::testing::internal::CaptureStderr();  // warnings of unreadable files and multipart checks
    CaseMaker maker(20261216);
    int spilled_runs = 0;
    for (int n = 0; n < 3000; ++n) {
        Case c = maker.make();
        SCOPED_TRACE("case " + std::to_string(n));
        const Lines expected = oracle(c);
        for (const size_t budget : {size_t{64} << 10, size_t{1}}) {
            c.options.memory_budget = budget;
            c.options.tmp_prefix = dir_ + "/spill-";
            bool spilled = false;
            ASSERT_EQ(streamed(c, spilled), expected) << "budget " << budget;
            spilled_runs += spilled;
            ASSERT_EQ(entries_in(dir_), 0u);
        }
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_GT(spilled_runs, 2000);
}

// A remote object uploaded in parts against a local file of its size: the local side's answer decides in
// both directions, and an unknown answer leaves the sizes to decide, as before.
TEST_F(StreamCompareTest, MultipartEtagsAreComparedByTheLocalFile) {
    ::testing::internal::CaptureStderr();
    const std::string etag = "0123456789abcdef0123456789abcdef-3";
    struct Row {
        std::optional<bool> local_has;
        bool unreadable;
        size_t updates;
    } rows[] = {{true, false, 0}, {false, false, 1}, {std::nullopt, false, 0}, {true, true, 0}};
    for (const Row& row : rows) {
        for (const bool upload : {true, false}) {
            Case c;
            c.options.src_remote = !upload;
            c.options.dst_remote = upload;
            Side& local = upload ? c.src : c.dst;
            Side& remote = upload ? c.dst : c.src;
            remote.recs["f"] = Rec{"f", 20, etag};
            local.recs["f"] = Rec{"f", 20, std::nullopt, false};
            local.contents["f"] = "00000000000000000000000000000001";
            local.etags["f"] = row.local_has;
            if (row.unreadable) local.unreadable.insert("f");
            SCOPED_TRACE(std::string(upload ? "up" : "down") + " answer " +
                         (row.local_has ? std::to_string(*row.local_has) : "unknown"));
            bool spilled = false;
            const Lines got = streamed(c, spilled);
            EXPECT_EQ(got, oracle(c));
            const auto it = got.find(SyncDecision::kUpdate);
            EXPECT_EQ(it == got.end() ? 0 : it->second.size(), row.updates);
            EXPECT_EQ(got.count(SyncDecision::kTransfer) + got.count(SyncDecision::kDelete), 0u);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// A plan as names: what it transfers, replaces, copies (and from where) and deletes, in its order.
std::vector<std::string> plan_lines(const SyncPlan& plan) {
    const CompareList& src = plan.lists.src;
    const CompareList& dst = plan.lists.dst;
    std::vector<std::string> out;
    for (auto i : plan.order) out.push_back("send " + std::string(src.name(i)));
    for (const auto& c : plan.cmp.copies)
        out.push_back("copy " + std::string(src.name(c.index)) + " <- " + c.from + " = " +
                      std::string(c.from_source ? src.name(c.from_index) : dst.name(c.from_index)) +
                      (c.from_source ? " src" : " dst"));
    for (auto j : plan.cmp.deletes) out.push_back("delete " + std::string(dst.name(j)));
    return out;
}

// The plan made from the streamed decisions holds only the entries decided on, yet names the same
// transfers, copies (with their sources) and deletions as the plan of the whole lists, also where a
// directory could not be read; the direction is handed every entry it keeps, in order. Without
// deletions, the names to delete are only counted.
TEST_F(StreamCompareTest, StreamedPlanIsTheWholeListPlan) {
    ::testing::internal::CaptureStderr();
    CaseMaker maker(1216);
    for (int n = 0; n < 1500; ++n) {
        Case c = maker.make();
        SCOPED_TRACE("case " + std::to_string(n));
        std::vector<std::string> unread;
        if (n % 5 == 0) unread.push_back(n % 10 == 0 ? "" : "a/");
        SyncLists whole;
        whole.src = oracle_side(c.src);
        whole.dst = oracle_side(c.dst);
        whole.src_side = c.options.src_remote ? SyncSide::remote : SyncSide::local;
        whole.dst_side = c.options.dst_remote ? SyncSide::remote : SyncSide::local;
        whole.unread = unread;
        const std::vector<std::string> expected = plan_lines(plan_sync(std::move(whole), c.options.checks));
        for (const size_t budget : {size_t{64} << 10, size_t{1}}) {
            c.options.memory_budget = budget;
            c.options.tmp_prefix = dir_ + "/spill-";
            SideStream src(c.src), dst(c.dst);
            const StreamCompareResult r = compare_streams(src, dst, c.options);
            std::vector<std::string> kept_src, kept_dst;
            SyncLists lists;
            lists.unread = unread;
            const SyncPlan plan = plan_from_streams(
                r, std::move(lists),
                {.src = [&](const SyncDecision& d) { kept_src.emplace_back(d.name); },
                 .dst =
                     [&](std::string_view name, std::optional<int64_t>, bool, std::string_view extra) {
                         kept_dst.emplace_back(name);
                         // a deletion carries its record's extra field, a copy source none
                         if (!extra.empty()) {
                             EXPECT_EQ(extra, "extra:" + std::string(name));
                         }
                     }});
            ASSERT_EQ(plan_lines(plan), expected) << "budget " << budget;
            ASSERT_EQ(kept_src.size(), plan.lists.src.size());
            for (size_t i = 0; i < kept_src.size(); ++i)
                EXPECT_EQ(kept_src[i], plan.lists.src.name(static_cast<uint32_t>(i)));
            ASSERT_EQ(kept_dst.size(), plan.lists.dst.size());
            EXPECT_LE(plan.lists.src.size(), c.src.recs.size());

            // A run that deletes nothing keeps no name to delete, only their number.
            SyncLists counted;
            counted.unread = unread;
            const SyncPlan no_deletes = plan_from_streams(
                r, std::move(counted),
                {.src = [](const SyncDecision&) {},
                 .dst = [](std::string_view, std::optional<int64_t>, bool, std::string_view) {}},
                false);
            EXPECT_TRUE(no_deletes.cmp.deletes.empty());
            EXPECT_EQ(no_deletes.delete_count(), plan.cmp.deletes.size());
            std::vector<std::string> without = expected;
            std::erase_if(without, [](const std::string& line) { return line.starts_with("delete "); });
            ASSERT_EQ(plan_lines(no_deletes), without);
            EXPECT_EQ(entries_in(dir_), 0u);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// A tiny budget puts records in many runs on disk; they come back merged by key, equal keys in the
// order added, and unkeyed records in the order added.
TEST_F(StreamCompareTest, SpilledRunsComeBackInOrder) {
    SpillStore keyed(1, 16, dir_ + "/spill-"), plain(0, 16, dir_ + "/spill-");
    std::vector<std::string> added;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::string rec(1, static_cast<char>('a' + rng() % 5));
        rec += std::to_string(i) + std::string(rng() % 40, 'x');
        keyed.add(rec);
        plain.add(rec);
        added.push_back(rec);
    }
    keyed.finish();
    plain.finish();
    EXPECT_TRUE(keyed.spilled());
    EXPECT_EQ(entries_in(dir_), 0u);
    std::vector<std::string> sorted = added;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    for (auto [store, want] : {std::pair{&keyed, &sorted}, std::pair{&plain, &added}}) {
        auto r = store->read();
        std::vector<std::string> got;
        std::string_view v;
        while (r.next(v)) got.emplace_back(v);
        EXPECT_EQ(got, *want);
    }
}

TEST_F(StreamCompareTest, NamesOutOfOrderAreRefused) {
    struct Listed : SyncStream {
        std::vector<std::string> names;
        size_t i = 0;
        SyncRecord cur;
        const SyncRecord* next() override {
            if (i == names.size()) return nullptr;
            cur.name = names[i++];
            return &cur;
        }
    } src, dst;
    src.names = {"b", "a"};
    dst.names = {"a", "c"};
    EXPECT_THROW(compare_streams(src, dst, {}), std::invalid_argument);
    src.names = {"a", "a"};
    src.i = dst.i = 0;
    EXPECT_THROW(compare_streams(src, dst, {}), std::invalid_argument);
}

}  // namespace
}  // namespace tev
