#pragma once

// The builders of the own coin ("YUX") and of its key-agreement variant ("YUX_DH").

#include "keystore/v2/coin_address/address_interface.h"

namespace keystore::v2::coin_address {

class AddressCustomBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  // prkKey must be the 64-byte private key, else code 40003 and nothing else.
  std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
  AddressFromPrivateKey(std::string_view pre, std::span<const uint8_t> prkKey) const override;
  // The form config::ShortAddress selects.
  std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(
      std::string_view addrPre, std::span<const uint8_t> puk) const override;
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildPukAndPrk(
      const platform::crypto::Bip32Key& key) const override;
  // Base58 of all the bytes, prefix and length byte included: not the address's own text.
  std::string GetAddressStr(std::span<const uint8_t> data) const override;
  std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t> data) const override;
};

class AddressCustomDHBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  // Gives nothing, with code 0.
  std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
  AddressFromPrivateKey(std::string_view pre, std::span<const uint8_t> prkKey) const override;
  // Always the long form.
  std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(
      std::string_view addrPre, std::span<const uint8_t> puk) const override;
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildPukAndPrk(
      const platform::crypto::Bip32Key& key) const override;
  std::string GetAddressStr(std::span<const uint8_t> data) const override;
  // Gives no address.
  std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t> data) const override;
};

}  // namespace keystore::v2::coin_address
