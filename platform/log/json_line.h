#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace platform::log {

// Appends text as a JSON string literal. Control characters are escaped, so a log line stays one
// line whatever the text holds, and bytes that are not valid UTF-8 become U+FFFD, so every line
// is valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// One structured log line: {"time":"<local time with offset>","level":"...","msg":"..."}\n
std::string JsonLine(std::chrono::system_clock::time_point when, std::string_view level,
                     std::string_view msg);

}  // namespace platform::log
