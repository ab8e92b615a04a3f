#include "sync/stream_compare.hpp"
#include "common/text.hpp"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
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

struct Case {
    Side src, dst;
    StreamCompareOptions options;
};

// Decisions as text lines per kind, the form the comparison and the oracle are brought to.
using Lines = std::map<int, std::vector<std::string>>;

// The comparison's rules written plainly over whole sides, as the reference the streamed merge must
// match: a name on both sides is left alone when its sizes and then its MD5s agree (a multipart ETag
// without MD5 asks the local file, unknown meaning the same); a local file that cannot be read drops
// out; contents the destination keeps, then contents this run sends, are copied instead of sent again
// (first name wins, never the empty content); destination names nothing matches are deleted, except a
// directory a remote source still has names below.
class Oracle {
  public:
    explicit Oracle(const Case& c) : c_(c) {
        for (const auto& [name, r] : c.src.recs) src_.push_back(&r);
        for (const auto& [name, r] : c.dst.recs) dst_.push_back(&r);
    }

    Lines run() const {
        enum State { kUnmatched, kSettled, kNew, kChanged };
        std::vector<State> src_state(src_.size(), kNew), dst_state(dst_.size(), kUnmatched);
        std::map<std::string, size_t> dst_at;
        for (size_t j = 0; j < dst_.size(); ++j) dst_at[dst_[j]->name] = j;
        for (size_t i = 0; i < src_.size(); ++i) {
            const auto it = dst_at.find(src_[i]->name);
            if (it == dst_at.end()) continue;
            bool same = true;
            try {
                same = c_.options.checks.skip_existing || this->same(i, it->second);
            } catch (const std::system_error&) {
            }
            src_state[i] = dst_state[it->second] = same ? kSettled : kChanged;
        }
        std::map<std::string, std::string> first;  // digest -> "name index side"
        for (size_t j = 0; j < dst_.size(); ++j)
            if (const auto d = dst_state[j] == kChanged ? std::nullopt : digest(c_.dst, *dst_[j]))
                first.emplace(*d, dst_[j]->name + " " + std::to_string(j) + " dst");
        Lines out;
        for (size_t i = 0; i < src_.size(); ++i) {
            if (src_state[i] == kSettled) continue;
            const auto d = digest(c_.src, *src_[i]);
            if (const auto it = d ? first.find(*d) : first.end(); it != first.end()) {
                out[SyncDecision::kCopy].push_back(std::to_string(i) + " <- " + it->second);
                continue;
            }
            const auto kind = src_state[i] == kChanged ? SyncDecision::kUpdate : SyncDecision::kTransfer;
            out[kind].push_back(std::to_string(i));
            if (d) first.emplace(*d, src_[i]->name + " " + std::to_string(i) + " src");
        }
        for (size_t j = 0; j < dst_.size(); ++j) {
            const std::string& name = dst_[j]->name;
            const bool holds = c_.options.src_remote && name.back() == '/' &&
                               std::any_of(src_.begin(), src_.end(),
                                           [&](const Rec* r) { return r->name.starts_with(name); });
            if (dst_state[j] == kUnmatched && !holds) out[SyncDecision::kDelete].push_back(std::to_string(j));
        }
        return out;
    }

  private:
    static bool is_digest(const std::string& md5) {
        return md5.size() == 32 && md5.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    }
    // The MD5 as it compares: a digest in lower case, other text as it is; read when not known.
    static std::optional<std::string> md5_of(const Side& side, const Rec& r) {
        std::optional<std::string> md5 = r.md5_known ? r.md5 : side.read(r.name);
        if (md5 && is_digest(*md5))
            for (char& ch : *md5) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return md5;
    }
    static bool multipart(bool remote, const Rec& r) {
        return remote && r.md5 && !is_digest(*r.md5) && r.md5->find('-') != std::string::npos;
    }
    static std::optional<std::string> digest(const Side& side, const Rec& r) {
        try {
            const std::optional<std::string> md5 = md5_of(side, r);
            if (md5 && is_digest(*md5) && *md5 != zero_length_md5) return md5;
        } catch (const std::system_error&) {
        }
        return std::nullopt;
    }
    bool same(size_t i, size_t j) const {
        const Rec &a = *src_[i], &b = *dst_[j];
        const StreamCompareOptions& o = c_.options;
        if (o.checks.check_size && a.size && b.size && *a.size != *b.size) return false;
        if (!o.checks.check_md5 || a.is_dir) return true;
        const bool src_parts = multipart(o.src_remote, a), dst_parts = multipart(o.dst_remote, b);
        if (src_parts || dst_parts) {
            // Only a local side can tell; without one, or both in parts, the sizes decided.
            const bool local_other = src_parts ? !o.dst_remote : !o.src_remote;
            if (src_parts == dst_parts || !local_other) return true;
            return (src_parts ? c_.dst : c_.src).has_etag(a.name).value_or(true);
        }
        return md5_of(c_.src, a) == md5_of(c_.dst, b);
    }

    const Case& c_;
    std::vector<const Rec*> src_, dst_;
};

Lines oracle(const Case& c) {
    return Oracle(c).run();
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

// The comparison decides as the oracle, in the same order, for thousands of random cases, with the
// records kept in memory and with every record spilled to disk; no temporary file outlives a run.
TEST_F(StreamCompareTest, SameDecisionsAsTheOracle) {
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

// A side as a whole list, its local MD5s read when the comparison needs them.
CompareList whole_side(const Side& side) {
    CompareList list;
    for (const auto& [name, r] : side.recs)
        list.add(name, r.size, r.md5 ? std::optional<std::string_view>(*r.md5) : std::nullopt, r.is_dir,
                 r.md5_known);
    list.set_md5_reader([&side](std::string_view name) { return side.read(name); });
    list.set_etag_reader([&side](std::string_view name, std::string_view) { return side.has_etag(name); });
    return list;
}

// A plan as names: what it transfers, replaces, copies (and from where) and deletes, in its order.
std::vector<std::string> plan_lines(const SyncPlan& plan) {
    std::vector<std::string> out;
    PlanReader transfers(plan, PlanReader::kTransfers);
    while (const SyncDecision* d = transfers.next()) out.push_back("send " + std::string(d->name));
    PlanReader copies(plan, PlanReader::kCopies);
    while (const SyncDecision* c = copies.next())
        out.push_back("copy " + std::string(c->name) + " <- " + std::string(c->from) + " = " +
                      std::string(c->from) + (c->from_source ? " src" : " dst"));
    PlanReader deletes(plan, PlanReader::kDeletes);
    while (const SyncDecision* d = deletes.next()) out.push_back("delete " + std::string(d->name));
    return out;
}

// The oracle's decisions as the plan names them: transfers of new names, then of replaced ones; copies
// with their sources; deletions, but none at or below a directory that could not be read.
std::vector<std::string> oracle_plan(const Case& c, const std::vector<std::string>& unread) {
    std::vector<std::string> src, dst;
    for (const auto& [name, r] : c.src.recs) src.push_back(name);
    for (const auto& [name, r] : c.dst.recs) dst.push_back(name);
    Lines lines = oracle(c);
    std::vector<std::string> out;
    std::set<std::string> kept;
    for (const auto kind : {SyncDecision::kTransfer, SyncDecision::kUpdate})
        for (const auto& i : lines[kind]) out.push_back("send " + src[std::stoul(i)]);
    for (const auto& line : lines[SyncDecision::kCopy]) {
        std::istringstream in(line);
        std::string i, arrow, from, from_index, side;
        in >> i >> arrow;
        in.get();
        // the name may hold spaces: the index and side are the last two words
        std::string rest;
        std::getline(in, rest);
        side = rest.substr(rest.rfind(' ') + 1);
        rest.erase(rest.rfind(' '));
        from = rest.substr(0, rest.rfind(' '));
        // A destination name that is another spelling of the target (a control character shown) is that
        // entry itself: no copy onto it, and it is kept.
        if (side == "dst" &&
            base_replace_nonprintables(from) == base_replace_nonprintables(src[std::stoul(i)])) {
            kept.insert(from);
            continue;
        }
        out.push_back("copy " + src[std::stoul(i)] + " <- " + from + " = " + from + " " + side);
    }
    for (const auto& j : lines[SyncDecision::kDelete])
        if (!below_unread(unread, dst[std::stoul(j)]) && !kept.count(dst[std::stoul(j)]))
            out.push_back("delete " + dst[std::stoul(j)]);
    return out;
}

// The plan of the streamed decisions names the transfers, copies (with their sources) and deletions the
// oracle decides, also where a directory could not be read, and so does the plan of two whole lists; its
// counts are what its readers hand out, and it leaves no temporary file behind.
TEST_F(StreamCompareTest, StreamedPlanIsTheWholeListPlan) {
    ::testing::internal::CaptureStderr();
    CaseMaker maker(1216);
    auto count = [](const std::vector<std::string>& lines, const char* kind) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(),
                                                 [&](const std::string& l) { return l.starts_with(kind); }));
    };
    for (int n = 0; n < 1500; ++n) {
        Case c = maker.make();
        SCOPED_TRACE("case " + std::to_string(n));
        std::vector<std::string> unread;
        if (n % 5 == 0) unread.push_back(n % 10 == 0 ? "" : "a/");
        const std::vector<std::string> expected = oracle_plan(c, unread);
        SyncLists whole;
        whole.src = whole_side(c.src);
        whole.dst = whole_side(c.dst);
        whole.src_side = c.options.src_remote ? SyncSide::remote : SyncSide::local;
        whole.dst_side = c.options.dst_remote ? SyncSide::remote : SyncSide::local;
        whole.unread = unread;
        ASSERT_EQ(plan_lines(plan_sync(std::move(whole), c.options.checks)), expected);
        for (const size_t budget : {size_t{64} << 10, size_t{1}}) {
            c.options.memory_budget = budget;
            c.options.tmp_prefix = dir_ + "/spill-";
            SideStream src(c.src), dst(c.dst);
            {
                SyncLists lists;
                lists.unread = unread;
                const SyncPlan plan = plan_of(compare_streams(src, dst, c.options), std::move(lists));
                ASSERT_EQ(plan_lines(plan), expected) << "budget " << budget;
                EXPECT_EQ(plan.transfers, count(expected, "send "));
                EXPECT_EQ(plan.copies, count(expected, "copy "));
                EXPECT_EQ(plan.delete_count(), count(expected, "delete "));
            }
            EXPECT_EQ(entries_in(dir_), 0u);
        }
    }
    ::testing::internal::GetCapturedStderr();
}

// A tiny budget puts records in many runs on disk; they come back merged by key, equal keys in the
// order added, and unkeyed records in the order added.
TEST_F(StreamCompareTest, SpilledRunsComeBackInOrder) {
    SpillStore keyed(1, 16, dir_ + "/spill-"), plain(0, 16, dir_ + "/spill-"),
        whole(SpillStore::kWholeRecord, 16, dir_ + "/spill-");
    std::vector<std::string> added;
    std::mt19937 rng(7);
    for (int i = 0; i < 500; ++i) {
        std::string rec(1, static_cast<char>('a' + rng() % 5));
        rec += std::to_string(i) + std::string(rng() % 40, 'x');
        keyed.add(rec);
        plain.add(rec);
        added.push_back(rec);
    }
    // Whole records: prefixes of one another, NULs and bytes above 0x7f, and records added twice.
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        std::string rec;
        for (size_t n = rng() % 12; n > 0; --n) rec += "ab\0\xff/"[rng() % 5];
        names.push_back(rec);
        if (i % 7 == 0) names.push_back(rec);
    }
    for (const auto& rec : names) whole.add(rec);
    keyed.finish();
    plain.finish();
    whole.finish();
    EXPECT_TRUE(keyed.spilled());
    EXPECT_TRUE(whole.spilled());
    EXPECT_EQ(entries_in(dir_), 0u);
    std::vector<std::string> sorted = added;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const std::string& a, const std::string& b) { return a[0] < b[0]; });
    std::sort(names.begin(), names.end());  // std::string compares its bytes as unsigned, as memcmp does
    for (auto [store, want] :
         {std::pair{&keyed, &sorted}, std::pair{&plain, &added}, std::pair{&whole, &names}}) {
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
