#pragma once

#include <string>

#include "client/bidir_map.hpp"

namespace tev {

// An operation code is a target bit ORed with a method bit.
const BidirMap<std::string, int>& http_methods();
const BidirMap<std::string, int>& targets();
const BidirMap<std::string, int>& operations();

// The HTTP method of an operation name or code ("GET", "PUT", ...); unknown names raise KeyError.
std::string operation_method(int code);
std::string operation_method(const std::string& operation);

}  // namespace tev
