#include "platform/log/json_line.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <ctime>

namespace platform::log {

std::pair<uint32_t, size_t> DecodeUtf8(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  size_t n;
  uint32_t cp;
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
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not valid.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0, 0};
  }
  return {cp, n};
}

namespace {

// A byte that is copied as it is: printable ASCII other than the quote and the backslash.
bool Plain(unsigned char c) { return c >= 0x20 && c < 0x7F && c != '"' && c != '\\'; }

// Whether any of the eight bytes of x is not Plain: below 0x20, a quote, a backslash, 0x7F or
// above. Exact for the word as a whole, which is all the caller asks.
bool AnyNotPlain(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const uint64_t below20 = (x - kOnes * 0x20) & ~x & kHigh;
  return (x & kHigh) | below20 | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\')) |
         hasZero(x ^ (kOnes * 0x7F));
}

// The length of the run of Plain bytes at the start of p.
size_t PlainRun(const char* p, size_t n) {
  size_t i = 0;
  for (uint64_t x; i + 8 <= n; i += 8) {
    std::memcpy(&x, p + i, 8);
    if (AnyNotPlain(x)) break;
  }
  while (i < n && Plain(static_cast<unsigned char>(p[i]))) i++;
  return i;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const size_t size = text.size();
  for (size_t i = 0; i < size;) {
    // Most log text is printable ASCII, copied in runs rather than byte by byte.
    if (size_t run = PlainRun(p + i, size - i); run > 0) {
      out.append(p + i, run);
      i += run;
      continue;
    }
    auto c = static_cast<unsigned char>(p[i]);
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
          static constexpr char kHex[] = "0123456789abcdef";
          const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
          out.append(esc, sizeof esc);
        } else if (size_t n = DecodeUtf8(text, i).second; n == 0) {
          out += "\xEF\xBF\xBD";
        } else {
          out.append(p + i, n);
          i += n;
          continue;
        }
    }
    i++;
  }
  out.push_back('"');
}

int JsonLineWriter::Append(std::string& out, std::chrono::system_clock::time_point when,
                           std::string_view level, std::string_view msg) {
  using namespace std::chrono;
  time_t secs = system_clock::to_time_t(when);
  if (!have_ || secs != secs_) {
    // Offsets change on whole seconds only, so the second's text holds for all of it.
    tm local{};
    localtime_r(&secs, &local);
    char stamp[40];
    size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    long off = local.tm_gmtoff / 60;
    head_ = "{\"time\":\"";
    head_.append(stamp, n);
    zone_ = fmt::format("{}{:02d}:{:02d}\",\"level\":", off < 0 ? '-' : '+', std::abs(off) / 60,
                        std::abs(off) % 60);
    day_ = (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    secs_ = secs;
    have_ = true;
  }
  auto millis = duration_cast<milliseconds>(when.time_since_epoch()).count() % 1000;
  if (millis < 0) millis += 1000;
  const char frac[] = {'.', static_cast<char>('0' + millis / 100),
                       static_cast<char>('0' + millis / 10 % 10),
                       static_cast<char>('0' + millis % 10)};
  out += head_;
  out.append(frac, sizeof frac);
  out += zone_;
  AppendJsonString(out, level);
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  out += "}\n";
  return day_;
}

std::string JsonLine(std::chrono::system_clock::time_point when, std::string_view level,
                     std::string_view msg) {
  std::string out;
  JsonLineWriter().Append(out, when, level, msg);
  return out;
}

}  // namespace platform::log
