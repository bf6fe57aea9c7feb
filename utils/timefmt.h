#pragma once

#include <chrono>
#include <string>

namespace utils {

// The local time as YYYYMMDDHHMMSS followed by the literal "999999999" (23 characters); the
// nines are not a fraction of the second.
std::string TimeFormatToNanosecondStr(
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// t as local "YYYY-MM-DD HH:MM:SS".
std::string FormatTimeToSecond(std::chrono::system_clock::time_point t);

}  // namespace utils
