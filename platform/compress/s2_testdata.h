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
