// Bucket and object settings: setacl, setversioning, policy, CORS, lifecycle and tagging.

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "cli/handlers.hpp"
#include "cli/uri_args.hpp"
#include "client/tevra.hpp"
#include "common/acl.hpp"
#include "common/errors.hpp"
#include "common/exit_codes.hpp"
#include "common/log.hpp"
#include "common/strformat.hpp"
#include "common/text.hpp"
#include "common/uri.hpp"
#include "common/xml.hpp"
#include "config/config.hpp"
#include "sync/remote_list.hpp"
#include "transfer/output.hpp"
#include "transfer/transfer_lines.hpp"

namespace tev {

namespace {

// The whole file as text; ParameterError naming the file when it cannot be read.
std::string read_document(const std::string& path) {
    // Cleared so that the message below reports this open or read and not an earlier failure. It
    // can still be 0 after a failure, and then EIO stands in, so the text never claims success.
    errno = 0;
    std::ifstream in(path, std::ios::binary);
    std::string text;
    try {
        // These iterators read the file buffer directly and do not mark the stream when a read
        // throws, so the handler sets badbit itself. A file that did not open skips the read and
        // is caught by is_open() below; an empty file is no error here and gives empty text.
        if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        in.setstate(std::ios::badbit);  // a directory fails on the first read
    }
    if (!in.is_open() || in.bad())
        throw ParameterError(
            sformat("Unable to read '%s': %s", path.c_str(), std::strerror(errno ? errno : EIO)));
    return text;
}

// Refuses a document the service could not take before anything is sent.
void check_json(const std::string& path, const std::string& text) {
    try {
        // Parsed only for the exception it throws; the result is dropped and the caller sends the
        // original bytes, so spacing and key order stay as written. An empty file is refused too,
        // as it holds no JSON value.
        const nlohmann::json doc = nlohmann::json::parse(text);
        (void)doc;
    } catch (const nlohmann::json::exception& e) {
        throw ParameterError(sformat("'%s' is not a valid JSON document: %s", path.c_str(), e.what()));
    }
}

// Tests only that the XML is well formed, with a root element. A document with the wrong elements
// passes and is left to the service. The signature matches check_json so that set_document can
// take either one.
void check_xml(const std::string& path, const std::string& text) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(text.data(), text.size());
    if (!res || !doc.document_element())
        throw ParameterError(sformat("'%s' is not a well-formed XML document: %s at offset %lld",
                                     path.c_str(), res ? "no root element" : res.description(),
                                     static_cast<long long>(res.offset)));
}

void log_status(const Response& response) {
    log::debug(sformat("response - %d", response.status));
}

// setpolicy, setcors, setlifecycle: FILE and URI, the document sent as it is.
using SetDocument = Response (Tevra::*)(const S3UriS3&, const std::string&);
// Runs the local checks in order (file, syntax, URI) and then the request, so an error in any of
// them is raised with nothing sent. `check` reports by throwing, and `line` is a format with
// exactly one %s, filled with the bucket URI.
int set_document(std::vector<std::string>& args, SetDocument set,
                 void (*check)(const std::string&, const std::string&), const char* line) {
    Config& cfg = Config::instance();
    const std::string text = read_document(args[0]);
    check(args[0], text);
    S3UriS3 uri = bucket_arg(args[1]);
    // Placed after the checks, so a dry run still refuses a bad file or URI; it ends without a
    // client and without a result line.
    if (cfg.dry_run) return EX_OK;
    Tevra s3(cfg);
    Response response = (s3.*set)(uri, text);
    log_status(response);
    // Any success counts: the service answers a CORS change with 200, a policy change with 204.
    if (response.status >= 200 && response.status < 300) output(sformat(line, uri.uri().c_str()));
    return EX_OK;
}

// delpolicy, delcors, dellifecycle.
using DeleteDocument = Response (Tevra::*)(const S3UriS3&);
// The counterpart of set_document without a file: the URI is checked even in a dry run, and `line`
// again takes the URI as its one %s. A request that throws leaves before the line is printed.
int delete_document(std::vector<std::string>& args, DeleteDocument del, const char* line) {
    Config& cfg = Config::instance();
    S3UriS3 uri = bucket_arg(args[0]);
    if (cfg.dry_run) return EX_OK;
    Tevra s3(cfg);
    log_status((s3.*del)(uri));
    output(sformat(line, uri.uri().c_str()));
    return EX_OK;
}

// The result line of one ACL; `changed` tells a change from a skip.
void acl_result(const std::string& uri, const std::string& text, bool changed) {
    ResultLine r = action_result(changed ? "setacl" : "setacl unchanged", uri);
    r.text = text;
    print_result(r);
}

// The explicit grant options, checked before anything is sent.
void check_grant_options(const Config& cfg) {
    // The parsed grant is discarded; the call is made for the exception on a malformed form.
    // Without this pass, a bad last form would be noticed only after earlier ones had been applied
    // and possibly sent for the first URI.
    for (const auto* list : {&cfg.acl_grants, &cfg.acl_revokes})
        for (const auto& form : *list) (void)parse_grant_form(form);
}

// --acl-grant / --acl-revoke: the public options first, then revocations, then grants; the whole list is
// sent.
void update_acl_grants(Tevra& s3, const S3UriS3& uri, ACL& acl, const std::string& label) {
    const Config& cfg = s3.config;
    // A copy, because the calls below edit acl in place and the result is compared with this state
    // to decide whether a request is needed.
    const std::vector<Grantee> before = acl.grantees;
    if (cfg.acl_public_write.is_true()) {
        acl.grantAnonRead();
        acl.grant(std::string("write:") + Grantee::ALL_USERS_URI);
    } else if (cfg.acl_public.is_true()) {
        acl.grantAnonRead();
        acl.revokeAnonWrite();
    } else if (cfg.acl_public.value == false) {
        // Reached only when the option was explicitly set to false. When it is unset, none of the
        // three branches runs and anonymous grants stay as they were, so explicit grants can be
        // edited on their own.
        acl.revokeAnonRead();
        acl.revokeAnonWrite();
    }
    // Grants come last so that they win: a permission both revoked and granted for the same
    // grantee ends up granted.
    for (const auto& form : cfg.acl_revokes) acl.revoke(form);
    for (const auto& form : cfg.acl_grants) acl.grant(form);
    // Vector equality compares element by element, so order counts: the same grants in another
    // order are treated as a change and sent.
    if (acl.grantees == before) {
        acl_result(uri.uri(), sformat("%s: ACL unchanged, skipping %s", uri.uri().c_str(), label.c_str()),
                   false);
        return;
    }
    log::debug("the acl is: " + acl.to_xml(Tevra::kDocumentNamespace));
    // A dry run skips only the request and goes on to the result line, showing what would change.
    // In a real run a status other than 200 returns without that line.
    if (!cfg.dry_run) {
        Response response = s3.put_acl(uri, acl);
        log::debug(sformat("response - %d", response.status));
        if (response.status != 200) return;
    }
    acl_result(uri.uri(), sformat("%s: ACL updated  %s", uri.uri().c_str(), label.c_str()), true);
}

}  // namespace

// Reads the current ACL, works out the wanted one and sends it only if they differ. The label,
// such as "[2 of 5]", is only appended to the result text.
void update_acl(Tevra& s3, const S3UriS3& uri, const std::string& seq_label) {
    const Config& cfg = s3.config;
    ACL acl = s3.get_acl(uri);
    std::string grantees;
    for (const auto& g : acl.grantees) grantees += (grantees.empty() ? "" : ", ") + g.repr();
    log::debug(sformat("acl: %s - [%s]", uri.uri().c_str(), grantees.c_str()));
    // One explicit grant or revocation is enough to switch to editing the list. The choice matters
    // when no public option is set: that path leaves anonymous access alone, while the code below
    // makes the target private.
    if (!cfg.acl_grants.empty() || !cfg.acl_revokes.empty())
        return update_acl_grants(s3, uri, acl, seq_label);

    const std::string text = uri.uri();
    if (cfg.acl_public_write.is_true()) {
        if (acl.isAnonRead() && acl.isAnonWrite()) {
            acl_result(text,
                       sformat("%s: already public-read-write, skipping %s", text.c_str(), seq_label.c_str()),
                       false);
            return;
        }
        acl.grantAnonRead();
    } else if (cfg.acl_public.is_true()) {
        // Readable by all is not enough to skip: if anonymous write is also granted, the ACL goes
        // on to be changed and loses the write grant.
        if (acl.isAnonRead() && !acl.isAnonWrite()) {
            acl_result(text, sformat("%s: already Public, skipping %s", text.c_str(), seq_label.c_str()),
                       false);
            return;
        }
        acl.grantAnonRead();
        acl.revokeAnonWrite();
    } else {
        // Also the case when neither public option was given, so private is the default. Either
        // anonymous read or write alone is enough to need a change.
        if (!acl.isAnonRead() && !acl.isAnonWrite()) {
            acl_result(text, sformat("%s: already Private, skipping %s", text.c_str(), seq_label.c_str()),
                       false);
            return;
        }
        acl.revokeAnonRead();
        acl.revokeAnonWrite();
    }
    log::debug("the acl is: " + acl.to_xml(Tevra::kDocumentNamespace));
    // A dry run reads the ACL and decides as the real run does; only the change is not sent.
    if (!cfg.dry_run) {
        Response response = s3.set_acl(uri, acl);
        log::debug(sformat("response - %d", response.status));
        if (response.status != 200) return;
    }
    {
        const char* shown = cfg.acl_public.is_true()         ? "Public"
                            : cfg.acl_public_write.is_true() ? "Public-read-write"
                                                             : "Private";
        acl_result(text, sformat("%s: ACL set to %s  %s", text.c_str(), shown, seq_label.c_str()), true);
    }
}

// Works in two passes: URIs that name just a bucket are updated at once, and the remaining
// arguments are then expanded into a list of objects. A failed listing therefore comes after the
// bucket changes.
int cmd_setacl(std::vector<std::string>& args) {
    Config& cfg = Config::instance();
    Tevra s3(cfg);
    // Refusals come before the first change.
    check_grant_options(cfg);
    // A throwaway header set: the call is made for what it may refuse, and its headers are not
    // used.
    SortedDict<std::string> probe(true);
    s3.set_canned_acl_header(probe);
    std::vector<std::string> rest;
    if (cfg.recursive) {
        // With --recursive a bucket URI stands for its objects, so it goes to the listing and the
        // ACL of the bucket itself is not touched.
        rest = args;
    } else {
        for (const auto& arg : args) {
            auto uri = S3Uri::parse(arg);
            if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket() ||
                uri->as<S3UriS3>().has_object()) {
                rest.push_back(arg);
                continue;
            }
            const auto& bucket = uri->as<S3UriS3>();
            if (cfg.acl_public.has_value()) {
                log::info(sformat("Setting bucket-level ACL for %s to %s", bucket.uri().c_str(),
                                  cfg.acl_public.is_true() ? "Public" : "Private"));
            } else {
                log::info(sformat("Setting bucket-level ACL for %s", bucket.uri().c_str()));
            }
            update_acl(s3, bucket);
        }
    }
    if (rest.empty()) return EX_OK;

    RemoteListing listing = fetch_remote_list(s3, rest, false, std::nullopt, configured_remote_filter());
    const RemoteList& list = listing.list;
    log::info(sformat("Summary: %d remote files to update", static_cast<int>(list.size())));
    if (cfg.dry_run)
        for (const auto& key : listing.excluded.entries.keys()) print_result(excluded_result(key));
    const int total = static_cast<int>(list.size());
    int n = 0;
    for (const auto& key : list.entries.keys()) {
        S3UriS3 uri(list.entries.at(key).object_uri_str());
        // The counter is raised before it is printed, so three objects are labelled [1 of 3] to [3
        // of 3]; skipped ones count too.
        update_acl(s3, uri, sformat("[%d of %d]", ++n, total));
    }
    // Comes after the loop because update_acl itself holds back the changes; a dry run still reads
    // each ACL and prints its decision.
    if (cfg.dry_run) log::warning("Exiting now because of --dry-run");
    return EX_OK;
}

int cmd_setversioning(std::vector<std::string>& args) {
    auto uri = S3Uri::parse(args[0]);
    if (uri->type() != S3UriS3::kType || !uri->as<S3UriS3>().has_bucket() || uri->as<S3UriS3>().has_object())
        throw ParameterError("Only bucket name is required for [setversioning] command");
    const std::string& word = args[1];
    // The match is exact, so "Enable" is refused. This lets the call below turn the word into a
    // flag with one comparison: whatever is not "enable" must be "disable".
    if (word != "enable" && word != "disable")
        throw ParameterError(sformat("Must be 'enable' or 'disable'. Got: %s", word.c_str()));
    Tevra s3(Config::instance());
    const auto& bucket = uri->as<S3UriS3>();
    Response response = s3.set_versioning(bucket, word == "enable");
    log_status(response);
    if (response.status == 200) output(sformat("%s: Versioning status updated", bucket.uri().c_str()));
    return EX_OK;
}

int cmd_setpolicy(std::vector<std::string>& args) {
    return set_document(args, &Tevra::set_policy, check_json, "%s: Policy updated");
}

int cmd_delpolicy(std::vector<std::string>& args) {
    return delete_document(args, &Tevra::delete_policy, "%s: Policy deleted");
}

int cmd_setcors(std::vector<std::string>& args) {
    return set_document(args, &Tevra::set_cors, check_xml, "%s: CORS updated");
}

int cmd_delcors(std::vector<std::string>& args) {
    return delete_document(args, &Tevra::delete_cors, "%s: CORS deleted");
}

int cmd_setlifecycle(std::vector<std::string>& args) {
    return set_document(args, &Tevra::set_lifecycle_policy, check_xml, "%s: Lifecycle Policy updated");
}

int cmd_getlifecycle(std::vector<std::string>& args) {
    S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    Response response = s3.get_lifecycle_policy(uri);
    // Trailing newlines are dropped so that output gets text without one, as in the other calls
    // here; a result of nothing but newlines becomes empty.
    std::string pretty = getPrettyFromXml(response.data);
    while (!pretty.empty() && pretty.back() == '\n') pretty.pop_back();
    output(pretty);
    return EX_OK;
}

int cmd_dellifecycle(std::vector<std::string>& args) {
    return delete_document(args, &Tevra::delete_lifecycle_policy, "%s: Lifecycle Policy deleted");
}

// Splits on '&', then on the first '=' of each piece: "a=1&b=x=y&c" gives (a, 1), (b, x=y) and (c,
// empty). Order and duplicates are kept and nothing is percent-decoded. Empty text, a doubled '&'
// or a trailing '&' yields an empty key and throws.
std::vector<std::pair<std::string, std::string>> parse_tag_string(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> tags;
    size_t start = 0;
    for (;;) {
        size_t amp = text.find('&', start);
        // After a trailing '&', start equals the text's length, which substr accepts; the piece is
        // then empty and refused below.
        std::string item = text.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        if (key.empty()) throw ParameterError("Tag key should not be empty");
        // Moving the key out is harmless to the value, which is cut from item, a separate string.
        tags.emplace_back(std::move(key), eq == std::string::npos ? std::string() : item.substr(eq + 1));
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return tags;
}

int cmd_settagging(std::vector<std::string>& args) {
    // Parsed first, so a malformed tag string is refused before a client exists.
    auto tags = parse_tag_string(args[1]);
    S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    Response response = s3.set_tagging(uri, tags);
    log_status(response);
    if (response.status == 200 || response.status == 204)
        output(sformat("%s: Tagging updated", uri.uri().c_str()));
    return EX_OK;
}

int cmd_gettagging(std::vector<std::string>& args) {
    S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    std::vector<ListEntry> tags = s3.get_tagging(uri);
    // Despite its name, bucket_arg's result may carry an object, and the heading says which was
    // queried. It is printed even when there are no tags, but not if the request throws.
    output(sformat(uri.has_object() ? "%s (object):" : "%s (bucket):", uri.uri().c_str()));
    for (const auto& tag : tags) {
        auto key = tag.find("Key");
        auto value = tag.find("Value");
        // An entry lacking either field is left out; a tag whose value is present but empty is
        // still printed.
        if (key == tag.end() || value == tag.end()) continue;
        output(sformat("\t%s:\t%s", key->second.c_str(), value->second.c_str()));
    }
    return EX_OK;
}

int cmd_deltagging(std::vector<std::string>& args) {
    S3UriS3 uri = bucket_arg(args[0]);
    Tevra s3(Config::instance());
    log_status(s3.delete_tagging(uri));
    output(sformat("%s: Tagging deleted", uri.uri().c_str()));
    return EX_OK;
}

}  // namespace tev
