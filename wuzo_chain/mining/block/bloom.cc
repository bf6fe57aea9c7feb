/*
 * Sets and tests three bits per item in a 2048-bit filter. bloomValues hashes the item with a
 * state borrowed from HasherPool and derives the bit positions; add and Test share it, so both
 * look at the same bits. CreateBloom feeds the parts of contract events through add.
 */
#include "wuzo_chain/mining/block/bloom.h"

#include <algorithm>

#include "keystore/v2/coin_address/address_coin.h"
#include "wuzo_chain/protos/subscribe.rec.h"

namespace wuzo_chain::mining {

using platform::crypto::Keccak256Hasher;

HasherPool::HasherPool() { free_.push_back(std::make_unique<Keccak256Hasher>()); }

std::unique_ptr<Keccak256Hasher> HasherPool::Get() {
  {
    std::lock_guard lock(mu_);
    if (!free_.empty()) {
      auto h = std::move(free_.back());
      free_.pop_back();
      return h;
    }
  }
  // Made outside the lock when all states are lent out; Put later adds it to the pool, which grows
  // to the peak of concurrent use.
  return std::make_unique<Keccak256Hasher>();
}

void HasherPool::Put(std::unique_ptr<Keccak256Hasher> h) {
  if (!h) return;
  std::lock_guard lock(mu_);
  free_.push_back(std::move(h));
}

BloomBits bloomValues(HasherPool& pool, std::string_view data, BloomBuffer& buffer) {
  auto h = pool.Get();
  h->Reset();
  h->Update(data);
  auto digest = h->Final();
  pool.Put(std::move(h));
  std::copy_n(digest.begin(), buffer.size(), buffer.begin());
  BloomBits bits;
  for (size_t k = 0; k < 3; k++) {
    // Each byte pair gives a bit number below 2048, counted from the end of the array. Bytes 1 and
    // 42 give 298, so index 255 - 37 = 218 and mask 1 << 2 = 4.
    unsigned v = ((static_cast<unsigned>(buffer[2 * k]) << 8) | buffer[2 * k + 1]) & 2047;
    bits.index[k] = 255 - v / 8;
    bits.mask[k] = static_cast<uint8_t>(1u << (v % 8));
  }
  return bits;
}

void Bloom::add(HasherPool& pool, std::string_view data, BloomBuffer& buffer) {
  BloomBits bits = bloomValues(pool, data, buffer);
  for (size_t k = 0; k < 3; k++) bytes[bits.index[k]] |= bits.mask[k];
}

// False proves the item was not added; true may come from bits that other items set.
bool Bloom::Test(HasherPool& pool, std::string_view data) const {
  BloomBuffer buffer;
  BloomBits bits = bloomValues(pool, data, buffer);
  for (size_t k = 0; k < 3; k++) {
    if ((bytes[bits.index[k]] & bits.mask[k]) == 0) return false;
  }
  return true;
}

Bloom CreateBloom(HasherPool& pool, const std::vector<protos::ContractEventInfo>& events) {
  Bloom b;
  BloomBuffer buffer{};
  for (const auto& e : events) {
    const auto addr = keystore::v2::coin_address::AddressFromB58String(e.ContractAddress);
    const auto& bytes = addr.Bytes();
    b.add(pool, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
          buffer);
    b.add(pool, e.Topic, buffer);
    // Written as i + 1 < size because size - 1 would wrap around for an event without data.
    for (size_t i = 0; i + 1 < e.EventData.size(); i++) b.add(pool, e.EventData[i], buffer);
  }
  return b;
}

}  // namespace wuzo_chain::mining
