#pragma once

// Random ids and a GMP reading of them, so the tests check our 256-bit arithmetic against an
// independent one.

#include <random>
#include <span>
#include <string>
#include <string_view>

#include "platform/bigint/bigint.h"

namespace quellnet::nodeStore::testing {

inline platform::bigint::BigInt Num(const std::string& id) {
  return platform::bigint::BigInt::FromBytes(
      std::span(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
}

inline std::string RandomId(std::mt19937_64& rng, size_t len = 32) {
  std::string id(len, '\0');
  for (char& c : id) c = static_cast<char>(rng());
  return id;
}

// The bytes of a number, left-padded to the width.
inline std::string Full(const platform::bigint::BigInt& n, size_t width = 32) {
  auto b = n.Bytes();
  std::string s(b.begin(), b.end());
  return s.size() >= width ? s : std::string(width - s.size(), '\0') + s;
}

inline std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

}  // namespace quellnet::nodeStore::testing
