#pragma once

// The 2048-bit bloom filter of contract events, and the pool of Keccak-256 states it hashes
// with so that building a bloom makes no hash state per item.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/keccak.h"

namespace wuzo_chain::protos {
class ContractEventInfo;
}

namespace wuzo_chain::mining {

// Safe for concurrent use; a state is used by one caller between Get and Put.
class HasherPool {
 public:
  HasherPool();
  std::unique_ptr<platform::crypto::Keccak256Hasher> Get();
  void Put(std::unique_ptr<platform::crypto::Keccak256Hasher> h);

 private:
  std::mutex mu_;
  std::vector<std::unique_ptr<platform::crypto::Keccak256Hasher>> free_;
};

using BloomBuffer = std::array<uint8_t, 6>;

// The three bits of one item: byte index (0 is the first byte) and the bit mask in it.
struct BloomBits {
  std::array<size_t, 3> index{};
  std::array<uint8_t, 3> mask{};
};
BloomBits bloomValues(HasherPool& pool, std::string_view data, BloomBuffer& buffer);

struct Bloom {
  std::array<uint8_t, 256> bytes{};

  void add(HasherPool& pool, std::string_view data, BloomBuffer& buffer);
  bool Test(HasherPool& pool, std::string_view data) const;
  std::string Bytes() const { return std::string(bytes.begin(), bytes.end()); }
};

// Per event: its contract address bytes, its topic and every data entry but the last.
Bloom CreateBloom(HasherPool& pool, const std::vector<protos::ContractEventInfo>& events);

}  // namespace wuzo_chain::mining
