/*
 * Checks that RemoteTreeList, which streams a bucket listing and may spill it to disk, yields the
 * same rows as fetch_remote_list gives for the same keys. The fixture has a helper for either way,
 * whole() and streamed(), and both bring their results to Row values: taken records first,
 * excluded ones after. Both read patterns_, so a test sets it before calling them. The test runs
 * its cases with a tiny and with the normal memory budget, and compares rows only where the
 * listing is expected to be in order.
 */
#include "sync/remote_tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_fixture.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"

namespace tev {
namespace {

using clienttest::answer;
using clienttest::ScriptedServer;

std::string listing(const std::vector<std::string>& keys) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name>"
        "<IsTruncated>false</IsTruncated>";
    // Sizes count up from 1 in listing order, so a record paired with the wrong key shows up as a
    // wrong size; keys {"p/a", "p/b"} get sizes 1 and 2.
    int64_t size = 1;
    for (const auto& k : keys)
        xml += "<Contents><Key>" + k +
               "</Key><LastModified>2024-05-06T07:08:09.000Z</LastModified><ETag>&quot;"
               "0123456789abcdef0123456789abcdef&quot;</ETag><Size>" +
               std::to_string(size++) + "</Size></Contents>";
    return answer(200, "OK", xml + "</ListBucketResult>");
}

// name, uri, size, timestamp, excluded
struct Row {
    std::string name, uri;
    int64_t size = 0, timestamp = 0;
    bool excluded = false;
    bool operator==(const Row&) const = default;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Row.
// Without it a failed comparison would print raw bytes.
void PrintTo(const Row& r, std::ostream* os) {
    *os << r.name << " " << r.uri << " " << r.size << " " << r.timestamp << (r.excluded ? " excluded" : "");
}

class RemoteTreeTest : public clienttest::LoopbackClientTest {
  protected:
    // The whole listing of the same answer: its records in key order, then its excluded names.
    std::vector<Row> whole(const std::vector<std::string>& keys, const std::string& uri) {
        ScriptedServer server({listing(keys)});
        point_at(server.port());
        Tevra s3(Config::instance());
        const RemoteFilter filter = [this](RemoteList& list, RemoteList& excluded) {
            for (const auto& name : list.entries.keys()) {
                if (!is_excluded(name, patterns_)) continue;
                // The record is stored in excluded before it is erased, because at(name) reads it
                // from the list that loses it.
                excluded.entries.set(name, list.entries.at(name));
                list.entries.erase(name);
            }
        };
        RemoteListing got = fetch_remote_list(s3, {uri}, false, true, filter);
        std::vector<Row> rows;
        for (const auto& [list, excluded] : {std::pair{&got.list, false}, std::pair{&got.excluded, true}})
            for (const auto& name : list->entries.keys()) {
                const RemoteRecord& r = list->entries.at(name);
                // An absent size or timestamp becomes -1, here and in streamed(), so it cannot
                // pass for a real 0.
                rows.push_back(
                    {name, r.object_uri_str(), r.size.value_or(-1), r.timestamp.value_or(-1), excluded});
            }
        return rows;
    }

    // The streamed list read twice: both passes must agree. Records first, then excluded names.
    std::vector<Row> streamed(const std::vector<std::string>& keys, const std::string& uri, size_t budget,
                              bool& ordered, bool& spilled, uint64_t& objects) {
        // A single answer is scripted for two read passes, so the second pass has to come from
        // what the tree kept and not from another listing request.
        ScriptedServer server({listing(keys)});
        point_at(server.port());
        Tevra s3(Config::instance());
        const RemoteTreeList tree(s3, S3UriS3(uri), patterns_, budget);
        ordered = tree.ordered();
        spilled = tree.spilled();
        objects = tree.objects();
        std::vector<Row> passes[2];
        for (auto& rows : passes) {
            std::vector<Row> excluded;
            RemoteTreeEntry e;
            for (auto r = tree.read(); r.next(e);) {
                // The strings are copied into the Row because e is filled again by the following
                // next().
                Row row{std::string(e.name), std::string(e.uri), e.size.value_or(-1),
                        e.timestamp.value_or(-1), e.excluded};
                (e.excluded ? excluded : rows).push_back(row);
            }
            // Excluded entries arrive mixed in with the others; moving them behind gives the order
            // whole() produces.
            rows.insert(rows.end(), excluded.begin(), excluded.end());
        }
        EXPECT_EQ(passes[0], passes[1]);
        return passes[0];
    }

    PatternSet patterns_;
};

// The streamed listing gives the whole listing's names, objects and excluded names in the same order,
// from memory and from its spill file; a listing out of order or with a name twice is not taken.
TEST_F(RemoteTreeTest, StreamIsTheWholeListingOrRefusesIt) {
    patterns_.exclude = process_patterns({"*.tmp"}, {}, true, "exclude");
    struct Case {
        const char* what;
        std::vector<std::string> keys;
        std::string uri;
        bool ordered;
    };
    // The first case needs byte order: "-", ".", "/" and "0" are 0x2d to 0x30, so "a-b", "a.b",
    // "a/b" and "a0" follow one another. Capitals sort before small letters, and the 0xc3 byte
    // after all ASCII.
    const std::vector<Case> cases = {
        {"names around the slash",
         {"p/A", "p/B/x", "p/Z", "p/a-b", "p/a.b", "p/a/b", "p/a/c.tmp", "p/a0", "p/b.tmp", "p/\xc3\xa9"},
         "tevra://bkt/p/",
         true},
        {"prefix without slash", {"dir/a", "dir/b.tmp", "dir2"}, "tevra://bkt/dir", true},
        {"a named object alone", {"dir", "dir/a", "dir2"}, "tevra://bkt/dir", true},
        {"the listed placeholder skipped", {"d/", "d/a", "d/b/"}, "tevra://bkt/d/", true},
        {"a name twice", {"p/a", "p/b", "p/b"}, "tevra://bkt/p/", false},
        {"out of order", {"p/b", "p/a"}, "tevra://bkt/p/", false},
        {"empty", {}, "tevra://bkt/p/", true},
    };
    // A listing that names a key outside the prefix is refused whole, whichever way it is read.
    for (const auto& keys :
         {std::vector<std::string>{"p/a", "other"}, std::vector<std::string>{"p/z", "other"}}) {
        bool ordered = false, spilled = false;
        uint64_t objects = 0;
        // The exception may come from building the tree or from reading it; either passes. The
        // three output variables mean nothing here.
        EXPECT_THROW(streamed(keys, "tevra://bkt/p/", 16, ordered, spilled, objects), S3ResponseError);
        EXPECT_THROW(whole(keys, "tevra://bkt/p/"), S3ResponseError);
    }
    for (const auto& c : cases) {
        for (const size_t budget : {size_t{16}, kTransferListBudget}) {
            SCOPED_TRACE(std::string(c.what) + " budget " + std::to_string(budget));
            // googletest allows one stderr capture at a time, so this one must be closed before
            // the next round opens another. It keeps warnings such as the one for the skipped
            // placeholder out of the test output.
            testing::internal::CaptureStderr();
            bool ordered = false, spilled = false;
            uint64_t objects = 0;
            const auto got = streamed(c.keys, c.uri, budget, ordered, spilled, objects);
            const auto expected = whole(c.keys, c.uri);
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(ordered, c.ordered);
            // For a refused listing just the ordered() flag and the agreement of the two passes
            // are checked, since its rows need not match the whole list.
            if (!c.ordered) continue;
            EXPECT_EQ(got, expected);
            uint64_t taken = 0;
            for (const auto& r : expected) taken += r.excluded ? 0 : 1;
            EXPECT_EQ(objects, taken);
            // Sixteen bytes cannot hold two records, so two or more rows, excluded ones included,
            // must spill. The case of "dir" alone gives one row and stays in memory even then, as
            // does the empty listing.
            EXPECT_EQ(spilled, budget == 16 && got.size() > 1);
        }
    }
}

}  // namespace
}  // namespace tev
