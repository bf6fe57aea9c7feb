// Feeds arbitrary text to the message JSON decoder and the base64 decoder: neither may crash,
// and the base64 decoder must accept exactly what a plain one-character-at-a-time reading of
// the same rules accepts, with the same bytes. The text is also decoded nested under an unknown
// key as deep as its first two bytes say: a few levels around the decoder's bound, or, after a
// first byte of 0xFF, up to about a million levels, which no input of the fuzzer's usual length
// reaches. Past the bound it must be refused.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "quellnet/message_center/message.h"

namespace {

int Sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Line breaks dropped, then whole groups of four, the last one optionally padded.
std::optional<std::string> Reference(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '\r' && c != '\n') s.push_back(c);
  }
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 4) {
    const bool last = i + 4 == s.size();
    int pad = 0;
    if (last && s[i + 3] == '=') pad = s[i + 2] == '=' ? 2 : 1;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int x = k >= 4 - pad ? 0 : Sextet(s[i + k]);
      if (x < 0) return std::nullopt;
      v = v << 6 | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<char>(v >> 16));
    if (pad < 2) out.push_back(static_cast<char>(v >> 8));
    if (pad < 1) out.push_back(static_cast<char>(v));
  }
  return out;
}

// The text under `depth` arrays (or objects) in a message's unknown key.
std::string Nested(std::string_view text, size_t depth, bool objects) {
  std::string s = R"({"x":)";
  s.reserve(s.size() + depth * 6 + text.size() + 1);
  for (size_t i = 0; i < depth; i++) s += objects ? R"({"k":)" : "[";
  s += text;
  for (size_t i = 0; i < depth; i++) s += objects ? '}' : ']';
  return s + "}";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto msg = quellnet::message_center::DecodeMessageJSON(text);
  if (msg && msg->has_value() && (*msg)->Body && (*msg)->Body->Content) {
    // Whatever content was accepted came from base64 text that encodes it again.
    const std::string& c = *(*msg)->Body->Content;
    auto back = quellnet::message_center::DecodeBase64(quellnet::message_center::EncodeBase64(c));
    if (!back || *back != c) std::abort();
  }

  if (size >= 2) {
    const bool far = data[0] == 0xFF;
    const size_t depth = far ? size_t{data[1]} << 12 : data[1] % 128;
    auto deep =
        quellnet::message_center::DecodeMessageJSON(Nested(text.substr(2), depth, data[0] & 1));
    if (deep && depth > 64) std::abort();
  }

  auto got = quellnet::message_center::DecodeBase64(text);
  auto want = Reference(text);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && *got != *want) std::abort();
  return 0;
}
