#pragma once

#include <sys/types.h>
#include <string>

namespace tev {

// Name of the user with this uid; std::out_of_range when the user database has none.
std::string getpwuid_username(uid_t uid);
// Name of the group with this gid; std::out_of_range when the group database has none.
std::string getgrgid_grpname(gid_t gid);

}  // namespace tev
