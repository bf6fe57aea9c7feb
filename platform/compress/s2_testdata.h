#pragma once

// Inputs of the codec's tests and benchmark: kinds of content that exercise literals, short and
// long copies, far offsets and incompressible stretches. Deterministic for a given seed.

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace platform::compress::testdata {

// Log-like text: records of words, numbers and field names, compressible about 3 to 5 times.
inline std::vector<uint8_t> Text(size_t n, uint32_t seed = 1) {
  static const char* const kWords[] = {
      "message", "sender",  "receiver", "group",     "content",   "timestamp", "the",
      "of",      "and",     "status",   "delivered", "read",      "hello",     "world",
      "address", "cluster", "sequence", "to",        "\"type\":", "{\"id\":",  "},",
      "\n",      "  ",      "value",    "error",     "ok",        "node",      "index"};
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n + 32);
  while (out.size() < n) {
    if (rng() % 8 == 0) {
      for (char c : std::to_string(rng() % 100000)) out.push_back(static_cast<uint8_t>(c));
    } else {
      for (const char* p = kWords[rng() % std::size(kWords)]; *p; ++p) out.push_back(*p);
    }
    out.push_back(' ');
  }
  out.resize(n);
  return out;
}

// Log entries as JSON: field names repeat from entry to entry, while identifiers, times and
// base64 digests are fresh in each, so literals and short copies alternate closely.
inline std::vector<uint8_t> JsonLog(size_t n, uint32_t seed = 5) {
  static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 rng(seed);
  auto b64 = [&](size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s.push_back(kB64[rng() % 64]);
    return s + "=";
  };
  std::string out;
  out.reserve(n + 512);
  for (uint64_t seq = 1; out.size() < n; ++seq) {
    out += R"({"seq":)" + std::to_string(seq) + R"(,"head":{"r_id":")" + b64(43) + R"(","s_id":")" +
           b64(43) + R"(","a":false,"s_m_id":"m)" + std::to_string(rng()) +
           R"("},"body":{"m_id":)" + std::to_string(rng()) + R"(,"c_time":)" +
           std::to_string(1700000000 + seq * 3) + R"(,"hash":")" + b64(43) + R"(","content":")" +
           b64(40 + rng() % 200) + "\"}}\n";
  }
  out.resize(n);
  return {out.begin(), out.end()};
}

inline std::vector<uint8_t> Random(size_t n, uint32_t seed = 2) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Runs of one byte and short periods, the cases where a copy overlaps its own output.
inline std::vector<uint8_t> Runs(size_t n, uint32_t seed = 3) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) {
    const size_t period = 1 + rng() % 7, len = 1 + rng() % 300;
    const size_t start = out.size();
    for (size_t i = 0; i < period; ++i) out.push_back(static_cast<uint8_t>(rng()));
    for (size_t i = period; i < len; ++i) out.push_back(out[start + i - period]);
  }
  out.resize(n);
  return out;
}

// A random stretch repeated far apart: matches at offsets above 64 KiB.
inline std::vector<uint8_t> FarRepeats(size_t n, uint32_t seed = 4) {
  auto chunk = Random(100000, seed);
  std::vector<uint8_t> out;
  out.reserve(n);
  while (out.size() < n) out.insert(out.end(), chunk.begin(), chunk.end());
  out.resize(n);
  return out;
}

}  // namespace platform::compress::testdata
