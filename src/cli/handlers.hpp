#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tev {

class Tevra;
class S3UriS3;

// A command handler takes the positional arguments after the command word (it may consume them)
// and returns the exit code.
using CommandHandler = int (*)(std::vector<std::string>& args);

// Signing commands.
int cmd_sign(std::vector<std::string>& args);
int cmd_signurl(std::vector<std::string>& args);

// Listing, usage and make-bucket commands.
int cmd_ls(std::vector<std::string>& args);
int cmd_all_buckets_list_all_content(std::vector<std::string>& args);
int cmd_du(std::vector<std::string>& args);
int cmd_bucket_create(std::vector<std::string>& args);

// Transfer commands.
int cmd_object_put(std::vector<std::string>& args);
int cmd_object_get(std::vector<std::string>& args);
int cmd_sync(std::vector<std::string>& args);

// Delete, remove-bucket and restore commands.
int cmd_object_del(std::vector<std::string>& args);
int cmd_bucket_delete(std::vector<std::string>& args);
int cmd_object_restore(std::vector<std::string>& args);

// Copy, move and modify commands.
int cmd_cp(std::vector<std::string>& args);
int cmd_mv(std::vector<std::string>& args);
int cmd_modify(std::vector<std::string>& args);

// Bucket and object settings, info and unfinished uploads.
int cmd_info(std::vector<std::string>& args);
int cmd_setacl(std::vector<std::string>& args);
int cmd_setversioning(std::vector<std::string>& args);
int cmd_setpolicy(std::vector<std::string>& args);
int cmd_delpolicy(std::vector<std::string>& args);
int cmd_setcors(std::vector<std::string>& args);
int cmd_delcors(std::vector<std::string>& args);
int cmd_multipart(std::vector<std::string>& args);
int cmd_abort_multipart(std::vector<std::string>& args);
int cmd_list_multipart(std::vector<std::string>& args);
int cmd_settagging(std::vector<std::string>& args);
int cmd_gettagging(std::vector<std::string>& args);
int cmd_deltagging(std::vector<std::string>& args);
int cmd_setlifecycle(std::vector<std::string>& args);
int cmd_getlifecycle(std::vector<std::string>& args);
int cmd_dellifecycle(std::vector<std::string>& args);
// Help: all of it, or of the command named.
int cmd_help(std::vector<std::string>& args);
// Changes the ACL of one bucket or object as the ACL options ask.
void update_acl(Tevra& s3, const S3UriS3& uri, const std::string& seq_label = "");
// The settagging argument "KEY=VALUE[&KEY=VALUE ...]" as pairs; ParameterError for an empty key.
std::vector<std::pair<std::string, std::string>> parse_tag_string(const std::string& text);
// An HTTP date "%a, %d %b %Y %H:%M:%S GMT" plus 8 hours as "%Y-%m-%d %H:%M:%S UTC"; empty when the
// text has another form.
std::string convert_utc_to_utc8(const std::string& text);

}  // namespace tev
