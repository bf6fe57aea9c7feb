#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wuzoim::filestore {

// Keyed HighwayHash-64 over data written in pieces. The pieces are hashed where they lie, in one
// call of the library at Sum, so writing costs no copy: the bytes written must stay as they are
// until Sum64 or Reset. (Beyond a few pieces the rest is gathered in a buffer of the hasher's.)
class HighwayHash64 {
 public:
  HighwayHash64() = default;
  // The key is 32 bytes read as four little-endian 64-bit lanes.
  explicit HighwayHash64(std::span<const uint8_t, 32> key);

  void Reset() {
    n_ = 0;
    spill_.clear();
  }
  void Write(std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (n_ < kPieces && spill_.empty()) {
      pieces_[n_++] = data;
    } else {
      spill_.insert(spill_.end(), data.begin(), data.end());
    }
  }
  uint64_t Sum64() const;
  // Sum64 in its stored little-endian byte order.
  std::array<uint8_t, 8> Sum() const;

  uint64_t Hash(std::span<const uint8_t> data) const;

 private:
  static constexpr size_t kPieces = 6;
  uint64_t key_[4] = {};
  std::span<const uint8_t> pieces_[kPieces];
  size_t n_ = 0;
  std::vector<uint8_t> spill_;
};

// SHA-256 of data.
std::array<uint8_t, 32> Sha256(std::string_view data);

// A HighwayHash-64 keyed with the SHA-256 of text, as the store keys its checksums.
HighwayHash64 HashKeyedBy(std::string_view text);

}  // namespace wuzoim::filestore
