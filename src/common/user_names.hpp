#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace tev {

// Owner and group names for preserved attributes. Each id is looked up in the system's databases once
// per run (a sync of a million files owned by one user makes one look-up), unknown ids included; the
// reentrant look-ups and the cache make these safe from any thread.

// Name of the user with this uid; std::out_of_range when the user database has none.
std::string getpwuid_username(uid_t uid);
// Name of the group with this gid; std::out_of_range when the group database has none.
std::string getgrgid_grpname(gid_t gid);

// How many times the user and group databases have been asked so far (cache misses).
uint64_t name_database_lookups();

// $HOME when set and not empty, else the home directory of the current user in the user database;
// empty when neither gives one.
std::string home_directory();

}  // namespace tev
