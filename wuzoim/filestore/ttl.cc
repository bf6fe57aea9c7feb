/*
 * Finds a header's value in a raw message header block and turns a TTL text into whole seconds.
 * The byte search yields a view into the block, getHeader copies it, and getMessageTTL hands the
 * copy to parseMessageTTL. That one tries the word never, then a duration with units, then plain
 * seconds, and the order matters: a text the duration parser accepts is not read as seconds
 * afterwards.
 */
#include "wuzoim/filestore/ttl.h"

#include <algorithm>
#include <cctype>
#include <limits>

namespace wuzoim::filestore {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

std::optional<std::span<const uint8_t>> sliceHeader(std::string_view key,
                                                    std::span<const uint8_t> hdr) {
  if (hdr.empty() || key.empty()) return std::nullopt;
  std::string_view h(reinterpret_cast<const char*>(hdr.data()), hdr.size());
  size_t i = h.find(key);
  // Only the first occurrence of key is examined, and it needs two bytes before it for the line
  // break, so a key at the very start of the block is not found.
  if (i == std::string_view::npos || i < 2 || i >= h.size() - 1) return std::nullopt;
  if (h[i - 2] != '\r' || h[i - 1] != '\n') return std::nullopt;
  size_t j = i + key.size();
  if (j + 1 >= h.size() || h[j] != ':') return std::nullopt;
  j++;
  while (j < h.size() && h[j] == ' ') j++;
  // The value ends at the first CRLF or at the end of the block; a lone CR or trailing spaces stay
  // in it.
  size_t end = j;
  while (end < h.size() && !(h[end] == '\r' && end + 1 < h.size() && h[end + 1] == '\n')) end++;
  return hdr.subspan(j, end - j);
}

std::optional<std::string> getHeader(std::string_view key, std::span<const uint8_t> hdr) {
  auto v = sliceHeader(key, hdr);
  if (!v) return std::nullopt;
  return std::string(v->begin(), v->end());
}

Result<int64_t> getMessageTTL(std::span<const uint8_t> hdr) {
  auto v = getHeader(kMessageTTLHeader, hdr);
  if (!v || v->empty()) return 0;
  return parseMessageTTL(*v);
}

int64_t parseInt64(std::string_view text) {
  if (text.empty()) return -1;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    // A value beyond 64 bits is not a TTL anyone meant: it is invalid rather than wrapped.
    if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

namespace {

// One error value for every invalid TTL, so that callers can recognise it by identity.
const Error& ttlInvalid() {
  static const Error* err = new Error(NewLSMessageTTLInvalidError()->AsError());
  return *err;
}

}  // namespace

Result<int64_t> parseMessageTTL(std::string_view ttl) {
  std::string lower(ttl);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "never") return -1;
  // 1.5s gives 1500000000 ns and so 1 second, while 500ms is below a second and fails. The text 0
  // counts as a duration and fails too, but 00 has no unit, falls through to parseInt64 and gives
  // 0.
  if (auto d = ParseDuration(ttl)) {
    if (*d < 1'000'000'000) return platform::error::Fail(ttlInvalid());
    return *d / 1'000'000'000;
  }
  int64_t t = parseInt64(ttl);
  if (t < 0) return platform::error::Fail(ttlInvalid());
  return t;
}

std::optional<int64_t> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return 0;
  if (s.empty()) return std::nullopt;
  // A negative total may reach 2^63, one more than a positive one, so that the smallest int64_t
  // can be expressed.
  const u128 limit = static_cast<u128>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  u128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    // Whole part.
    u128 whole = 0;
    size_t i = 0;
    bool digits = false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
      whole = whole * 10 + static_cast<unsigned>(s[i] - '0');
      if (whole > limit) return std::nullopt;
      digits = true;
    }
    // Fraction, kept as numerator over a power of ten (digits beyond 18 add nothing).
    u128 frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++) {
        if (scale < static_cast<u128>(1'000'000'000'000'000'000ULL)) {
          frac = frac * 10 + static_cast<unsigned>(s[i] - '0');
          scale *= 10;
        }
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) u++;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    u128 mult;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      mult = 1000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000ULL;
    } else if (unit == "h") {
      mult = 3'600'000'000'000ULL;
    } else {
      return std::nullopt;  // missing or unknown unit
    }
    if (whole > limit / mult) return std::nullopt;
    // For 1.5h, whole is 1, frac 5 and scale 10: 3600000000000 plus 5 * 3600000000000 / 10 makes
    // 5400000000000 ns. frac stays below 10^18, so the product fits in 128 bits.
    u128 v = whole * mult + frac * mult / scale;
    total += v;
    if (total > limit) return std::nullopt;
  }
  // Negated in 128 bits, because a total of 2^63 does not fit in int64_t until it has its sign.
  if (neg) return static_cast<int64_t>(-static_cast<i128>(total));
  return static_cast<int64_t>(total);
}

}  // namespace wuzoim::filestore
