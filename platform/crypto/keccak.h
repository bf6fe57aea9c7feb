#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace platform::crypto {

// Keccak-f[1600] on 25 little-endian lanes, the permutation under Keccak-256 and SHA3-256.
void KeccakF1600(uint64_t state[25]);

// Rate of the 256-bit sponge in bytes (1600 - 2 * 256 bits).
inline constexpr size_t kKeccak256Rate = 136;
// Domain pad byte of Keccak-256 as contracts use it.
inline constexpr uint8_t kKeccakPad = 0x01;
// Domain pad byte of the standardised SHA3-256; only for comparing with other SHA3-256 code.
inline constexpr uint8_t kSha3Pad = 0x06;

using Digest256 = std::array<uint8_t, 32>;

// Incremental sponge of rate 136 with a 32-byte output. Not safe for concurrent use.
class Keccak256Hasher {
 public:
  explicit Keccak256Hasher(uint8_t pad = kKeccakPad) : pad_(pad) {}

  void Update(std::span<const uint8_t> data);
  void Update(std::string_view data) {
    Update(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Pads, squeezes the digest and resets the hasher for a new message.
  Digest256 Final();
  void Reset();

 private:
  uint64_t state_[25] = {};
  size_t used_ = 0;  // bytes absorbed into the current block
  uint8_t pad_;
};

// One-shot Keccak-256 (pad 0x01), not SHA3-256.
Digest256 Keccak256(std::span<const uint8_t> data);
Digest256 Keccak256(std::string_view data);

}  // namespace platform::crypto
