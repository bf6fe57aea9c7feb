/*
 * Implements the Keccak-f[1600] permutation and an incremental sponge on top of it. Input is XORed
 * into the first 136 bytes of the state, and the state is permuted whenever those are full. Update
 * carries a partly filled block over to the next call through used_; Final pads that block,
 * permutes, takes the first 32 bytes as the digest and resets. The one-shot functions run a local
 * hasher along the same path.
 */
#include "platform/crypto/keccak.h"

#include <bit>
#include <cstring>

namespace platform::crypto {
namespace {

// One constant for each round, XORed into the first lane so that the rounds differ from one
// another.
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

inline uint64_t Rol(uint64_t x, int n) { return std::rotl(x, n); }

// Copying with memcpy allows an unaligned p, and the swap gives big-endian hosts the same lane
// value.
inline uint64_t LoadLE(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void StoreLE(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// XORs `len` bytes (less than the rate) into the state from byte position `at` on.
void XorBytes(uint64_t* state, size_t at, const uint8_t* p, size_t len) {
  for (size_t i = 0; i < len; ++i, ++at) {
    // Position 13 falls in lane 1 with a shift of 40 bits. That is where a little-endian load puts
    // the byte, so this path agrees with the whole-block path through LoadLE.
    state[at / 8] ^= uint64_t{p[i]} << (8 * (at % 8));
  }
}

}  // namespace

// Element x + 5y of the array is the lane in column x and row y. The caller's array is written
// only after the last round.
void KeccakF1600(uint64_t a[25]) {
  // Lanes are kept in locals so the compiler holds them in registers across the rounds.
  uint64_t a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3], a04 = a[4];
  uint64_t a05 = a[5], a06 = a[6], a07 = a[7], a08 = a[8], a09 = a[9];
  uint64_t a10 = a[10], a11 = a[11], a12 = a[12], a13 = a[13], a14 = a[14];
  uint64_t a15 = a[15], a16 = a[16], a17 = a[17], a18 = a[18], a19 = a[19];
  uint64_t a20 = a[20], a21 = a[21], a22 = a[22], a23 = a[23], a24 = a[24];
  for (int round = 0; round < 24; ++round) {
    // Theta.
    const uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    // Each d joins the parity of the column before it with the rotated parity of the column after
    // it, counting modulo 5: d0 uses c4 and c1.
    const uint64_t d0 = c4 ^ Rol(c1, 1);
    const uint64_t d1 = c0 ^ Rol(c2, 1);
    const uint64_t d2 = c1 ^ Rol(c3, 1);
    const uint64_t d3 = c2 ^ Rol(c4, 1);
    const uint64_t d4 = c3 ^ Rol(c0, 1);
    // Rho and pi: b[y][2x+3y] = rol(a[x][y] ^ d[x], r[x][y]).
    const uint64_t b00 = a00 ^ d0;
    // An example of the move: a01 has x = 1 and y = 0, so it goes to column 0 of row 2x+3y = 2,
    // which is index 10, rotated by 1.
    const uint64_t b10 = Rol(a01 ^ d1, 1);
    const uint64_t b20 = Rol(a02 ^ d2, 62);
    const uint64_t b05 = Rol(a03 ^ d3, 28);
    const uint64_t b15 = Rol(a04 ^ d4, 27);
    const uint64_t b16 = Rol(a05 ^ d0, 36);
    const uint64_t b01 = Rol(a06 ^ d1, 44);
    const uint64_t b11 = Rol(a07 ^ d2, 6);
    const uint64_t b21 = Rol(a08 ^ d3, 55);
    const uint64_t b06 = Rol(a09 ^ d4, 20);
    const uint64_t b07 = Rol(a10 ^ d0, 3);
    const uint64_t b17 = Rol(a11 ^ d1, 10);
    const uint64_t b02 = Rol(a12 ^ d2, 43);
    const uint64_t b12 = Rol(a13 ^ d3, 25);
    const uint64_t b22 = Rol(a14 ^ d4, 39);
    const uint64_t b23 = Rol(a15 ^ d0, 41);
    const uint64_t b08 = Rol(a16 ^ d1, 45);
    const uint64_t b18 = Rol(a17 ^ d2, 15);
    const uint64_t b03 = Rol(a18 ^ d3, 21);
    const uint64_t b13 = Rol(a19 ^ d4, 8);
    const uint64_t b14 = Rol(a20 ^ d0, 18);
    const uint64_t b24 = Rol(a21 ^ d1, 2);
    const uint64_t b09 = Rol(a22 ^ d2, 61);
    const uint64_t b19 = Rol(a23 ^ d3, 56);
    const uint64_t b04 = Rol(a24 ^ d4, 14);
    // Chi, then iota on the first lane.
    a00 = b00 ^ (~b01 & b02) ^ kRoundConstants[round];
    // Only b lanes are read here, so overwriting the a lanes in turn is harmless. The neighbours
    // wrap within a row of five, as a03 does with b04 and b00.
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
  }
  a[0] = a00, a[1] = a01, a[2] = a02, a[3] = a03, a[4] = a04;
  a[5] = a05, a[6] = a06, a[7] = a07, a[8] = a08, a[9] = a09;
  a[10] = a10, a[11] = a11, a[12] = a12, a[13] = a13, a[14] = a14;
  a[15] = a15, a[16] = a16, a[17] = a17, a[18] = a18, a[19] = a19;
  a[20] = a20, a[21] = a21, a[22] = a22, a[23] = a23, a[24] = a24;
}

// Between calls used_ stays below the rate, because a block is permuted as soon as it fills. Final
// relies on this to have room for the padding.
void Keccak256Hasher::Update(std::span<const uint8_t> data) {
  const uint8_t* p = data.data();
  size_t n = data.size();
  if (used_ > 0) {
    // With used_ at 130 and 10 new bytes, 6 complete the block and the other 4 start the next one.
    const size_t take = std::min(n, kKeccak256Rate - used_);
    XorBytes(state_, used_, p, take);
    used_ += take;
    p += take;
    n -= take;
    // All input is absorbed here. Going on would set used_ to the remaining n, which is 0, and
    // lose the position in the block.
    if (used_ < kKeccak256Rate) return;
    KeccakF1600(state_);
    used_ = 0;
  }
  while (n >= kKeccak256Rate) {
    // A block covers 17 of the 25 lanes; input never touches the other 8 directly.
    for (size_t i = 0; i < kKeccak256Rate / 8; ++i) state_[i] ^= LoadLE(p + 8 * i);
    KeccakF1600(state_);
    p += kKeccak256Rate;
    n -= kKeccak256Rate;
  }
  XorBytes(state_, 0, p, n);
  used_ = n;
}

Digest256 Keccak256Hasher::Final() {
  // Multi-rate padding: the domain byte after the message, 0x80 on the block's last byte.
  state_[used_ / 8] ^= uint64_t{pad_} << (8 * (used_ % 8));
  // XOR lets both pad bytes share a position: with used_ at 135 and pad 0x01 the last byte takes
  // 0x81.
  state_[(kKeccak256Rate - 1) / 8] ^= uint64_t{0x80} << (8 * ((kKeccak256Rate - 1) % 8));
  KeccakF1600(state_);
  Digest256 out;
  // The 32 bytes fit within one rate block, so no further permutation is needed to squeeze them.
  for (size_t i = 0; i < 4; ++i) StoreLE(out.data() + 8 * i, state_[i]);
  Reset();
  return out;
}

// pad_ is kept, so a reused hasher stays with the variant it was built for.
void Keccak256Hasher::Reset() {
  std::memset(state_, 0, sizeof state_);
  used_ = 0;
}

Digest256 Keccak256(std::span<const uint8_t> data) {
  Keccak256Hasher h;
  h.Update(data);
  return h.Final();
}

Digest256 Keccak256(std::string_view data) {
  return Keccak256(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace platform::crypto
