/*
 * Computes the store's keyed 64-bit checksums and the SHA-256 digests their keys come from.
 * HashKeyedBy digests a text into 32 key bytes, the constructor packs them into four lanes, and
 * Sum64 hashes what Write has gathered. Hash takes one buffer and leaves the written pieces alone.
 */
#include "wuzoim/filestore/hash.h"

#include <highwayhash/c_bindings.h>
#include <highwayhash/highwayhash_target.h>
#include <highwayhash/instruction_sets.h>
#include <openssl/sha.h>

#include <cstring>

namespace wuzoim::filestore {

HighwayHash64::HighwayHash64(std::span<const uint8_t, 32> key) {
  for (int i = 0; i < 4; i++) {
    uint64_t lane = 0;
    // Goes from the highest byte down, so the first byte ends lowest: 01 02 followed by zeros
    // gives 0x0201 on any host.
    for (int b = 7; b >= 0; b--) lane = lane << 8 | key[i * 8 + b];
    key_[i] = lane;
  }
}

uint64_t HighwayHash64::Hash(std::span<const uint8_t> data) const {
  return ::HighwayHash64(key_, reinterpret_cast<const char*>(data.data()), data.size());
}

uint64_t HighwayHash64::Sum64() const {
  // The library's entry point for hashing pieces as one run, compiled for each processor kind.
  highwayhash::StringView views[kPieces + 1];
  size_t n = 0;
  for (size_t i = 0; i < n_; i++) {
    views[n++] = {reinterpret_cast<const char*>(pieces_[i].data()), pieces_[i].size()};
  }
  // Write spills only once all kPieces views are taken, so the spill comes last in order and fits
  // the extra slot.
  if (!spill_.empty()) views[n++] = {reinterpret_cast<const char*>(spill_.data()), spill_.size()};
  highwayhash::HHResult64 out = 0;
  highwayhash::InstructionSets::Run<highwayhash::HighwayHashCat>(key_, views, n, &out);
  return out;
}

std::array<uint8_t, 8> HighwayHash64::Sum() const {
  uint64_t v = Sum64();
  std::array<uint8_t, 8> out;
  for (int i = 0; i < 8; i++) out[i] = static_cast<uint8_t>(v >> (8 * i));
  return out;
}

std::array<uint8_t, 32> Sha256(std::string_view data) {
  std::array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

HighwayHash64 HashKeyedBy(std::string_view text) {
  auto key = Sha256(text);
  return HighwayHash64(std::span<const uint8_t, 32>(key));
}

}  // namespace wuzoim::filestore
