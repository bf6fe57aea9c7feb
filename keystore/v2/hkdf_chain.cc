/*
 * Derives keys by cutting HKDF-SHA256 output into blocks. ChainKeyOf runs two stages: the seed and
 * a fixed salt give a starting pair, whose key and chain code then serve as master and salt for
 * the block at the wanted index. Blocks are wiped as they are split or replaced. Salt, block size
 * and index all shape the result, so a change to one of them gives other keys for the same seed.
 */
#include "keystore/v2/hkdf_chain.h"

#include <algorithm>
#include <cstdio>

#include "keystore/v1/salt.h"
#include "platform/crypto/hkdf.h"
#include "utils/bytes.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

const platform::error::Error ErrHkdfChainRead =
    platform::error::Error::New("hkdf chain read hash fail");

namespace {

constexpr size_t kBlock = 64;

// Clears the block it took the key from.
ChainKey Split(std::string& block) {
  ChainKey k;
  std::copy_n(block.begin(), 32, reinterpret_cast<char*>(k.key.data()));
  std::copy_n(block.begin() + 32, 32, reinterpret_cast<char*>(k.chainCode.data()));
  secret::Wipe(block);
  return k;
}

std::string_view View(const Key& k) { return {reinterpret_cast<const char*>(k.data()), k.size()}; }

}  // namespace

std::string String(const Key& k) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : k) s += {d[c >> 4], d[c & 15]};
  return s;
}

Result<ChainKey> BuildKeyBySeed(std::string_view seed, std::string_view salt) {
  platform::crypto::HkdfSha256Reader r(seed, salt, {});
  auto b = r.Read(kBlock);
  if (!b) return Fail(b.error());
  if (b->size() < kBlock) return Fail(ErrHkdfChainRead);
  return Split(*b);
}

Result<ChainKey> HkdfChainCodeNew(std::string_view master, std::string_view salt, uint64_t index) {
  // HKDF-SHA256 yields at most 255 * 32 = 8,160 bytes, 127 whole blocks, so reading block by block
  // cannot serve large indexes. Moving this limit would change the keys of the indexes it passes
  // over.
  if (index > 100) return HkdfChainCodeNewV3(master, salt, index);
  platform::crypto::HkdfSha256Reader r(master, salt, {});
  ChainKey k;
  // Each read continues where the last one ended, so block 2 is reached by reading block 1 first;
  // index 0 reads nothing and returns the zeroed k.
  for (uint64_t i = 0; i < index; ++i) {
    auto b = r.Read(kBlock);
    if (!b) return Fail(b.error());
    if (b->size() < kBlock) {
      std::printf("hkdf read error: %zu\n", b->size());
      std::fflush(stdout);
      return Fail(ErrHkdfChainRead);
    }
    secret::Wipe(k);
    k = Split(*b);
  }
  return k;
}

Result<ChainKey> HkdfChainCodeNewV3(std::string_view master, std::string_view salt,
                                    uint64_t index) {
  platform::crypto::HkdfSha256Reader r(master, salt, utils::Uint64ToBytes(index));
  auto b = r.Read(kBlock);
  if (!b) return Fail(b.error());
  if (b->size() < kBlock) return Fail(ErrHkdfChainRead);
  return Split(*b);
}

Result<secret::Secret> ChainKeyOf(std::string_view seed, uint64_t index) {
  auto start = BuildKeyBySeed(seed, v1::Salt);
  if (!start) return Fail(start.error());
  // Covers the early return below as well as the normal one.
  secret::ScopedWipe wipeStart(*start);
  auto block = HkdfChainCodeNew(View(start->key), View(start->chainCode), index);
  if (!block) return Fail(block.error());
  secret::ScopedWipe wipeBlock(*block);
  return secret::Secret(std::span<const uint8_t>(block->key));
}

}  // namespace keystore::v2
