#pragma once

#include <string>
#include <vector>

namespace tev {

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

}  // namespace tev
