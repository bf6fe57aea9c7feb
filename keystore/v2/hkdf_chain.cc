#include "keystore/v2/hkdf_chain.h"

#include <algorithm>
#include <cstdio>

#include "platform/crypto/hkdf.h"
#include "utils/bytes.h"

namespace keystore::v2 {

using platform::error::Fail;
using platform::error::Result;

const platform::error::Error ErrHkdfChainRead =
    platform::error::Error::New("hkdf chain read hash fail");

namespace {

constexpr size_t kBlock = 64;

ChainKey Split(std::string_view block) {
  ChainKey k;
  std::copy_n(block.begin(), 32, reinterpret_cast<char*>(k.key.data()));
  std::copy_n(block.begin() + 32, 32, reinterpret_cast<char*>(k.chainCode.data()));
  return k;
}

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
  if (index > 100) return HkdfChainCodeNewV3(master, salt, index);
  platform::crypto::HkdfSha256Reader r(master, salt, {});
  ChainKey k;
  for (uint64_t i = 0; i < index; ++i) {
    auto b = r.Read(kBlock);
    if (!b) return Fail(b.error());
    if (b->size() < kBlock) {
      std::printf("hkdf read error: %zu\n", b->size());
      std::fflush(stdout);
      return Fail(ErrHkdfChainRead);
    }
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

}  // namespace keystore::v2
