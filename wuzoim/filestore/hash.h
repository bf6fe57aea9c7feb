#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wuzoim::filestore {

// Keyed HighwayHash-64. The library offers one-shot hashing only, so streamed input is gathered
// in a reusable buffer and hashed once at Sum.
class HighwayHash64 {
 public:
  HighwayHash64() = default;
  // The key is 32 bytes read as four little-endian 64-bit lanes.
  explicit HighwayHash64(std::span<const uint8_t, 32> key);

  void Reset() { buf_.clear(); }
  void Write(std::span<const uint8_t> data) { buf_.insert(buf_.end(), data.begin(), data.end()); }
  uint64_t Sum64() const { return Hash(buf_); }
  // Sum64 in its stored little-endian byte order.
  std::array<uint8_t, 8> Sum() const;

  uint64_t Hash(std::span<const uint8_t> data) const;

 private:
  uint64_t key_[4] = {};
  std::vector<uint8_t> buf_;
};

// SHA-256 of data.
std::array<uint8_t, 32> Sha256(std::string_view data);

// A HighwayHash-64 keyed with the SHA-256 of text, as the store keys its checksums.
HighwayHash64 HashKeyedBy(std::string_view text);

}  // namespace wuzoim::filestore
