#pragma once

// The Bitcoin-family builders: private keys as compressed raw WIF, compressed public keys, and
// the address of each coin's output form.

#include "keystore/v2/coin_address/address_interface.h"

namespace keystore::v2::coin_address {

class BitcoinFamilyBuilder : public CoinTypeAddressFactoryInterface {
 public:
  enum class Kind {
    BTC,
    BTCNestedSegWit,
    BTCNativeSegWit,
    BTCTaproot,
    LTC,
    LTCNestedSegWit,
    DOGE,
    BCH
  };

  explicit BitcoinFamilyBuilder(Kind kind) : kind_(kind) {}

  // Any WIF that parses, whatever its version and compression flag: this coin's address of the
  // compressed key.
  std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
  AddressFromPrivateKey(std::string_view pre, std::span<const uint8_t> prkKey) const override;
  // Only the Taproot form can fail, on a key that does not parse.
  std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(
      std::string_view addrPre, std::span<const uint8_t> puk) const override;
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildPukAndPrk(
      const platform::crypto::Bip32Key& key) const override;
  std::string GetAddressStr(std::span<const uint8_t> data) const override;
  std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t> data) const override;

 private:
  // Whether the stored bytes are Base58Check bytes rather than the text.
  bool StoresBase58() const;

  Kind kind_;
};

#define KEYSTORE_BITCOIN_BUILDER(Name, K)                           \
  class Name final : public BitcoinFamilyBuilder {                  \
   public:                                                          \
    Name() : BitcoinFamilyBuilder(BitcoinFamilyBuilder::Kind::K) {} \
  };
KEYSTORE_BITCOIN_BUILDER(AddressBTCBuilder, BTC)
KEYSTORE_BITCOIN_BUILDER(AddressBTCNestedSegWitBuilder, BTCNestedSegWit)
KEYSTORE_BITCOIN_BUILDER(AddressBTCNativeSegWitBuilder, BTCNativeSegWit)
KEYSTORE_BITCOIN_BUILDER(AddressBTCTaprootBuilder, BTCTaproot)
KEYSTORE_BITCOIN_BUILDER(AddressLTCBuilder, LTC)
KEYSTORE_BITCOIN_BUILDER(AddressLTCNestedSegWitBuilder, LTCNestedSegWit)
KEYSTORE_BITCOIN_BUILDER(AddressDOGEBuilder, DOGE)
KEYSTORE_BITCOIN_BUILDER(AddressBCHBuilder, BCH)
#undef KEYSTORE_BITCOIN_BUILDER

}  // namespace keystore::v2::coin_address
