// cp, mv and modify: server-side object operations driven by one remote list.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/handlers.hpp"
#include "client/tevra.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/uri.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"
#include "sync/remote_tree.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

using CopyOperation = std::function<Response(
    Tevra& s3, const S3Uri& src, const S3Uri& dst, const SortedDict<std::string>& extra_headers,
    std::optional<int64_t> src_size, const std::string& extra_label)>;

// One row of the operation table.
struct CopyAction {
    // Besides filling messages, this is the action name handed to action_result, so changing it
    // changes the result records as well as the wording.
    const char* word;  // "copy", "move", "modify"
    // The Response returned here is not looked at by the loop in subcmd_cp_mv. An operation
    // reports failure by throwing S3Error or S3UploadError, and returning normally counts as
    // success.
    CopyOperation operation;
    // When false, the last argument stays a source like the others, and each item gets its own
    // source URI as its destination.
    bool has_destination;
    // The result line from source, destination and sequence label.
    std::string (*line)(const std::string& src, const std::string& dst, const std::string& extra);
};

// One source in key order, with the destination it goes to.
struct CopyItem {
    std::string src;
    std::string dst;
    std::optional<int64_t> size;
};

// The sources of a run: one prefix listed recursively as a stream (counted, kept compactly, read back in
// the same order), or the whole list for the rest and for a listing out of order.
class CopySources {
  public:
    // The stream is tried only for a single argument with --recursive. If tree_ is still empty
    // afterwards, the full list is fetched instead, so just one of the two members holds the
    // sources and the other methods test tree_ to know which.
    CopySources(Tevra& s3, const std::vector<std::string>& args) {
        if (args.size() == 1 && s3.config.recursive) stream_remote_tree(s3, args[0], tree_);
        if (tree_) return;
        listing_ = fetch_remote_list(s3, args, false, std::nullopt, configured_remote_filter());
    }

    // This is the total shown in the "[1 of 3]" labels, so it has to agree with the number of
    // sources that each() hands out, excluded entries not among them.
    size_t size() const { return tree_ ? tree_->objects() : listing_.list.size(); }

    void each_excluded(const std::function<void(const std::string& name)>& f) const {
        if (!tree_) {
            for (const auto& key : listing_.excluded.entries.keys()) f(key);
            return;
        }
        RemoteTreeEntry e;
        // Every pass asks the tree for a new reader, which lets a dry run walk the excluded names
        // first and then go through the sources from the start.
        for (auto r = tree_->read(); r.next(e);)
            if (e.excluded) f(std::string(e.name));
    }

    // f(name, uri, size) for each source in order until it returns false.
    void each(
        const std::function<bool(const std::string&, const std::string&, std::optional<int64_t>)>& f) const {
        if (!tree_) {
            for (const auto& key : listing_.list.entries.keys()) {
                const RemoteRecord& rec = listing_.list.entries.at(key);
                if (!f(key, rec.object_uri_str(), rec.size)) return;
            }
            return;
        }
        RemoteTreeEntry e;
        // The test of e.excluded comes first so that an excluded entry is passed over without
        // calling f. Only a false from f ends the walk.
        for (auto r = tree_->read(); r.next(e);)
            if (!e.excluded && !f(std::string(e.name), std::string(e.uri), e.size)) return;
    }

  private:
    std::optional<RemoteTreeList> tree_;
    RemoteListing listing_;
};

// Shared body of the three commands. The order matters: the destination leaves args before the
// sources are listed, and its shape is checked after the listing because the check needs the
// source count. No operation runs before these checks pass.
int subcmd_cp_mv(std::vector<std::string>& args, const CopyAction& action) {
    Config& cfg = Config::instance();
    Tevra s3(cfg);

    std::string base;
    if (!action.has_destination) {
        if (args.empty())
            throw ParameterError(std::string("Expecting one or more Tevra URIs for ") + action.word);
    } else {
        if (args.size() < 2)
            throw ParameterError(std::string("Expecting two or more Tevra URIs for ") + action.word);
        const auto dest = S3Uri::parse(args.back());
        if (dest->type() != S3UriS3::kType)
            throw ParameterError("Destination must be Tevra URI. To download a file use 'get' or 'sync'.");
        base = dest->uri();
        // From here on args holds sources only. The listing, the "Nothing to" message and the
        // args.size() > 1 check all rely on that.
        args.pop_back();
    }

    const CopySources sources(s3, args);
    log::info(sformat("Summary: %d remote files to %s", static_cast<int>(sources.size()), action.word));
    if (sources.size() == 0) {
        // A wildcard that matched nothing: the run did nothing and must say so.
        std::string named;
        // Builds a quoted list: the arguments a* and b* give 'a*', 'b*', with the comma placed
        // before each argument but the first.
        for (const auto& arg : args) named += (named.empty() ? "'" : ", '") + arg + "'";
        log::error(sformat("Nothing to %s: no object matches %s", action.word, named.c_str()));
        return EX_GENERAL;
    }

    // base stays empty for an action without a destination, so back() may only be called after the
    // empty() test.
    const bool dir_dest = !base.empty() && base.back() == '/';
    // With --recursive the "/" is required even if just one object was found, so the outcome does
    // not depend on how many objects the prefix holds at the moment.
    if (action.has_destination && !dir_dest && (args.size() > 1 || sources.size() > 1 || cfg.recursive))
        throw ParameterError(
            "Destination must be a directory and end with '/' when acting on a folder content or on multiple "
            "sources.");
    auto item_of = [&](const std::string& name, const std::string& uri, std::optional<int64_t> size) {
        return CopyItem{uri, !action.has_destination ? uri : dir_dest ? base + name : base, size};
    };
    // The result of one item; its text is the command's own line, numbered by `label`.
    auto result_of = [&](const CopyItem& item, const std::string& label) {
        ResultLine r =
            action_result(action.word, item.src,
                          action.has_destination ? std::optional<std::string>(item.dst) : std::nullopt);
        r.size = item.size;
        // The line formats put two spaces before the label. A dry run passes an empty label, so
        // those spaces would end the line if the loop below did not strip them.
        r.text = action.line(item.src, item.dst, label);
        while (!r.text.empty() && r.text.back() == ' ') r.text.pop_back();
        return r;
    };

    if (cfg.dry_run) {
        // The lines the real run prints (without its numbering), without its effects.
        sources.each_excluded([](const std::string& name) { print_result(excluded_result(name)); });
        sources.each([&](const std::string& name, const std::string& uri, std::optional<int64_t> size) {
            print_result(result_of(item_of(name, uri, size), ""));
            return true;
        });
        log::warning("Exiting now because of --dry-run");
        return EX_OK;
    }

    const int total = static_cast<int>(sources.size());
    int seq = 0;
    ExitScoreboard scoreboard;
    bool stopped = false;
    sources.each([&](const std::string& name, const std::string& uri, std::optional<int64_t> size) {
        const CopyItem item = item_of(name, uri, size);
        // The number is taken before the operation starts, so a missing or failed source uses one
        // up too: if the second of three fails, the next is still "[3 of 3]".
        const std::string label = sformat("[%d of %d]", ++seq, total);
        const auto src = S3Uri::parse(item.src);
        const auto dst = S3Uri::parse(item.dst);
        try {
            // Only S3Error and S3UploadError are handled per item. Any other exception passes
            // through each() and ends the command, with the earlier items already processed.
            action.operation(s3, *src, *dst, cfg.extra_headers, item.size, label);
            print_result(result_of(item, label));
            if (cfg.acl_public.is_true())
                log::info("Public URL is: " +
                          dst->public_url({cfg.host_base, cfg.host_bucket, cfg.public_url_use_https}));
            scoreboard.success();
            return true;
        } catch (const S3Error& e) {
            // A key can vanish between the listing and its turn. That is scored as not found,
            // apart from real failures, and gets a warning but no failed result line.
            if (e.code == "NoSuchKey") {
                scoreboard.notfound();
                log::warning("Key not found " + item.src);
                return !cfg.stop_on_error;
            }
            log::error(sformat("Copy failed for: '%s' (%s)", item.src.c_str(), e.what()));
        } catch (const S3UploadError& e) {
            log::error(sformat("Copy failed for: '%s' (%s)", item.src.c_str(), e.what()));
        }
        scoreboard.failed();
        // Reuses the item's normal result with its number, so a failed line can be matched to its
        // place in the sequence.
        print_result(as_failed(result_of(item, label)));
        // A stopped run must not look like a finished partial one, as with put, get and sync.
        if (cfg.stop_on_error) {
            log::error("Exiting now because of --stop-on-error");
            stopped = true;
            return false;
        }
        return true;
    });
    // The scoreboard sees only the items that were tried, so a run cut short by a failure returns
    // EX_DATAERR whatever the scores say.
    return stopped ? EX_DATAERR : scoreboard.rc();
}

std::string copy_line(const std::string& src, const std::string& dst, const std::string& extra) {
    return sformat("remote copy: '%s' -> '%s'  %s", src.c_str(), dst.c_str(), extra.c_str());
}
std::string move_line(const std::string& src, const std::string& dst, const std::string& extra) {
    return sformat("move: '%s' -> '%s'  %s", src.c_str(), dst.c_str(), extra.c_str());
}
// The destination parameter is unnamed because a modified object stays where it is; it is there
// only to fit the signature of CopyAction::line.
std::string modify_line(const std::string& src, const std::string&, const std::string& extra) {
    return sformat("modify: '%s'  %s", src.c_str(), extra.c_str());
}

}  // namespace

int cmd_cp(std::vector<std::string>& args) {
    static const CopyAction action{
        "copy",
        [](Tevra& s3, const S3Uri& src, const S3Uri& dst, const SortedDict<std::string>& headers,
           std::optional<int64_t> size,
           const std::string& label) { return s3.object_copy(src, dst, headers, size, label); },
        true, copy_line};
    return subcmd_cp_mv(args, action);
}

int cmd_mv(std::vector<std::string>& args) {
    // mem_fn takes the Tevra as its first argument, so the member function fits CopyOperation
    // without a wrapper.
    static const CopyAction action{"move", std::mem_fn(&Tevra::object_move), true, move_line};
    return subcmd_cp_mv(args, action);
}

int cmd_modify(std::vector<std::string>& args) {
    // With has_destination false, one argument is enough, and source and destination passed to
    // object_modify are the same URI.
    static const CopyAction action{"modify", std::mem_fn(&Tevra::object_modify), false, modify_line};
    return subcmd_cp_mv(args, action);
}

}  // namespace tev
