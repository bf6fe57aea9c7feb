#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

namespace platform::log {

// The code point of the valid UTF-8 sequence at s[i] and its length; length 0 when it is not one
// (a bad lead byte, a truncated sequence, an overlong form, a surrogate or past U+10FFFF).
std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i);

// Appends text as a JSON string literal. Control characters are escaped, so a log line stays one
// line whatever the text holds, and bytes that are not valid UTF-8 become U+FFFD, so every line
// is valid JSON.
void AppendJsonString(std::string& out, std::string_view text);

// One structured log line: {"time":"<local time with offset>","level":"...","msg":"..."}\n
std::string JsonLine(std::chrono::system_clock::time_point when, std::string_view level,
                     std::string_view msg);

// Writes the lines of JsonLine, byte for byte, for a writer that sends many lines: the local
// time of a second is worked out once for all the lines of that second. Not thread-safe.
class JsonLineWriter {
 public:
  // Appends the line to out and returns the local date of when as yyyymmdd.
  int Append(std::string& out, std::chrono::system_clock::time_point when, std::string_view level,
             std::string_view msg);

 private:
  bool have_ = false;
  time_t secs_ = 0;
  int day_ = 0;
  std::string head_;  // {"time":"<local date and time to the second>
  std::string zone_;  // <offset>","level":
};

}  // namespace platform::log
