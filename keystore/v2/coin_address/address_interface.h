#pragma once

// The two interfaces every coin's builder and address type implement, in the order hosts see
// their operations.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/crypto/bip32.h"
#include "utils/error.h"

namespace keystore::v2::coin_address {

// An address owns its stored bytes, whose form differs per coin.
class AddressInterface {
 public:
  virtual ~AddressInterface() = default;
  virtual std::string B58String() const = 0;
  virtual const std::vector<uint8_t>& Bytes() const = 0;
  virtual std::vector<uint8_t> Data() const = 0;
  virtual std::string String() const = 0;
};

// Builders keep no state: one instance per coin is shared by every thread.
class CoinTypeAddressFactoryInterface {
 public:
  virtual ~CoinTypeAddressFactoryInterface() = default;
  // (address, puk, result)
  virtual std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
  AddressFromPrivateKey(std::string_view pre, std::span<const uint8_t> prkKey) const = 0;
  virtual std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(
      std::string_view addrPre, std::span<const uint8_t> puk) const = 0;
  // (prk, puk, result) from the key's 32 private-key bytes.
  virtual std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildPukAndPrk(
      const platform::crypto::Bip32Key& key) const = 0;
  virtual std::string GetAddressStr(std::span<const uint8_t> data) const = 0;
  // Wraps stored bytes without any test; may give no address.
  virtual std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t> data) const = 0;
};

}  // namespace keystore::v2::coin_address
