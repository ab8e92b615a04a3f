#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace tev {

// Expiry values of signed URLs as UNIX epoch seconds. Failures throw ParameterError
// "Unable to convert %r to an epoch time. Pass an epoch time. ...".

// An epoch value is returned unchanged.
int64_t time_to_epoch(int64_t epoch);
// A broken-down local time.
double time_to_epoch(const std::tm& local);
// A point in time.
double time_to_epoch(std::chrono::system_clock::time_point when);
// "+N": N seconds from now (fractional part of now kept); decimal digits: that epoch value; else the
// C library's default date form ("Thu Aug 21 01:44:15 2025") in local time.
double time_to_epoch(const std::string& text);

// The wall clock as epoch seconds, with the fraction.
double epoch_now();
// Seconds on the steady clock since `start`: durations that a change of the wall clock cannot bend.
double seconds_since(std::chrono::steady_clock::time_point start);

}  // namespace tev
