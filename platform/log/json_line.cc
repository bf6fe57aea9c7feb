#include "platform/log/json_line.h"

#include <fmt/format.h>

#include <ctime>

namespace platform::log {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 when it is not one.
size_t Utf8Length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04x}", c);
        } else if (size_t n = Utf8Length(text, i); n == 0) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(text.substr(i, n));
          i += n;
          continue;
        }
    }
    i++;
  }
  out.push_back('"');
}

std::string JsonLine(std::chrono::system_clock::time_point when, std::string_view level,
                     std::string_view msg) {
  using namespace std::chrono;
  time_t secs = system_clock::to_time_t(when);
  auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  tm local{};
  localtime_r(&secs, &local);
  char stamp[40];
  size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  long off = local.tm_gmtoff / 60;
  std::string out = "{\"time\":\"";
  out.append(stamp, n);
  out += fmt::format(".{:03d}{}{:02d}:{:02d}\",\"level\":", millis, off < 0 ? '-' : '+',
                     std::abs(off) / 60, std::abs(off) % 60);
  AppendJsonString(out, level);
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  out += "}\n";
  return out;
}

}  // namespace platform::log
