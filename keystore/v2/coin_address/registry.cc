/*
 * Holds the process-wide tables behind coin lookups: name to coin type, name to builder, and the
 * fixed values of the own coin. RegisterCoinTypeAddress fills the first two together, and the
 * getters answer from them without creating entries. The own coin's getters read a separate
 * object, so they work before anything is registered.
 */
#include "keystore/v2/coin_address/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace keystore::v2::coin_address {
namespace {

struct Custom {
  std::shared_mutex coinTypeLock;
  const std::string coinName_custom = "YUX";
  const uint32_t coinType_coin = 733 | kCoinTypeHardened;
  // Built from coinName_custom, as coinType_dh is from coinType_coin, so both must stay declared
  // after their sources.
  const std::string coinName_custom_dh = coinName_custom + "_DH";
  const uint32_t coinType_dh = coinType_coin + 1;
};

Custom& custom() {
  static Custom c;
  return c;
}

// Written only by registration, before any other thread uses the key store.
std::map<std::string, uint32_t, std::less<>>& cointypeMap() {
  static std::map<std::string, uint32_t, std::less<>> m;
  return m;
}

struct Factories {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<const CoinTypeAddressFactoryInterface>, std::less<>> m;
};

Factories& coinTypeAddressFactory() {
  static Factories f;
  return f;
}

}  // namespace

void RegisterCoinTypeAddress(std::string_view coinName, uint32_t coinType,
                             std::shared_ptr<const CoinTypeAddressFactoryInterface> builder) {
  cointypeMap().insert_or_assign(std::string(coinName), coinType);
  Factories& f = coinTypeAddressFactory();
  std::unique_lock lock(f.mu);
  f.m.insert_or_assign(std::string(coinName), std::move(builder));
}

std::shared_ptr<const CoinTypeAddressFactoryInterface> GetCoinTypeFactory(
    std::string_view coinName) {
  Factories& f = coinTypeAddressFactory();
  std::shared_lock lock(f.mu);
  auto it = f.m.find(coinName);
  // The returned pointer shares ownership, so a builder in use outlives its replacement by a later
  // registration.
  return it == f.m.end() ? nullptr : it->second;
}

uint32_t GetCoinType(std::string_view coinName) {
  const auto& m = cointypeMap();
  auto it = m.find(coinName);
  // A type with the hardened bit set cannot be 0, so 0 is free to mean absent.
  return it == m.end() ? 0 : it->second;
}

std::pair<uint32_t, std::string> GetCoinTypeCustom() {
  Custom& c = custom();
  std::shared_lock lock(c.coinTypeLock);
  return {c.coinType_coin, c.coinName_custom};
}

uint32_t GetCoinTypeCustomDH() {
  Custom& c = custom();
  std::shared_lock lock(c.coinTypeLock);
  return c.coinType_dh;
}

std::string GetCoinNameCustomDH() {
  Custom& c = custom();
  std::shared_lock lock(c.coinTypeLock);
  return c.coinName_custom_dh;
}

}  // namespace keystore::v2::coin_address
