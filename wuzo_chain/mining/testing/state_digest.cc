#include "wuzo_chain/mining/testing/state_digest.h"

#include <array>
#include <string_view>

#include "platform/crypto/sha2.h"
#include "utils/bytes.h"

namespace wuzo_chain::mining::testing {

namespace {

constexpr std::array<std::string_view, 4> kLeftOut = {
    std::string_view("\x01\x03", 2), std::string_view("\x01\x17", 2),
    std::string_view("\x01\x1b", 2), std::string_view("\x01\x1c", 2)};

// The key a caller wrote: a plain key after its index and type bytes, a hash key after its
// index, type and two length bytes.
std::string_view UserKey(std::string_view storeKey) {
  if (storeKey.size() < 2) return {};
  uint8_t type = static_cast<uint8_t>(storeKey[1]);
  if (type == db::leveldb::HashType && storeKey.size() >= 4) {
    size_t n = (static_cast<uint8_t>(storeKey[2]) << 8) | static_cast<uint8_t>(storeKey[3]);
    return storeKey.substr(4, n);
  }
  return storeKey.substr(2);
}

bool LeftOut(std::string_view storeKey) {
  std::string_view key = UserKey(storeKey);
  for (auto p : kLeftOut) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::string StateDigest(db::leveldb::LevelDB& temp) {
  // Tests take a digest after every block: the entries are read in place rather than copied
  // into a map, and the buffer keeps its capacity between calls, since a fresh buffer of the
  // whole state is a large allocation, which the sanitizers map and unmap each time.
  thread_local std::string all;
  all.clear();
  temp.GetSnap().ScanRange(std::string(), std::string(16, '\xff'),
                           [](std::string_view k, std::string_view v) {
                             if (LeftOut(k)) return;
                             all += utils::Uint64ToBytes(k.size());
                             all += k;
                             all += utils::Uint64ToBytes(v.size());
                             all += v;
                           });
  return platform::crypto::Sha256(all);
}

}  // namespace wuzo_chain::mining::testing
