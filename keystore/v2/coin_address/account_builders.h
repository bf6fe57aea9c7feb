#pragma once

// The builders of coins whose address names an account key: the account-model builder and those
// that forward to it, TRON, XRP Ledger, Filecoin (secp256k1 addresses) and Solana.

#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/bip39/bip39.h"
#include "keystore/v2/coin_address/address_interface.h"
#include "platform/error/error.h"

namespace keystore::v2::coin_address {

inline constexpr uint8_t TronBytePrefix = 0x41;

// The last 20 bytes of Keccak-256 of pubBs without its first byte; pubBs is not empty.
std::string PubBsToAddress(std::string_view pubBs);
// The first 4 bytes of SHA-256(SHA-256(bs)).
std::string BuildVerificationCode(std::string_view bs);
// BLAKE2b with a 20- and a 4-byte digest.
std::string blake160(std::string_view data);
std::string blake4(std::string_view data);
// The secp256k1 address text ("f1…" on the main network, "t1…" otherwise) of a 33- or 65-byte
// public key.
platform::error::Result<std::string> pubKeyToFilecoinAddress(std::string_view pubKeyBytes,
                                                             bool mainnet);
// Base58 in the XRP Ledger's alphabet.
std::string RippleBase58(std::string_view bytes);

#define KEYSTORE_BUILDER_OPERATIONS                                                            \
  std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>            \
  AddressFromPrivateKey(std::string_view pre, std::span<const uint8_t> prkKey) const override; \
  std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> BuildAddress(                     \
      std::string_view addrPre, std::span<const uint8_t> puk) const override;                  \
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildPukAndPrk(         \
      const platform::crypto::Bip32Key& key) const override;                                   \
  std::string GetAddressStr(std::span<const uint8_t> data) const override;                     \
  std::shared_ptr<AddressInterface> NewAddress(std::span<const uint8_t> data) const override;

// Keys must be 32 bytes from 1 to n - 1 and public keys 65-byte uncompressed points; the address
// is the last 20 bytes of Keccak-256 of the point's coordinates.
class AddressETHBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS
};

// The other account-model names: the same keys and addresses under their own coin types.
class AccountModelForwarder : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS

 private:
  AddressETHBuilder eth_;
};
class AddressBSCBuilder final : public AccountModelForwarder {};
class AddressPOLYGONBuilder final : public AccountModelForwarder {};
class AddressAVAXCBuilder final : public AccountModelForwarder {};
class AddressETCBuilder final : public AccountModelForwarder {};

class AddressTrxBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS
};

// Private-key bytes of any length read as a number modulo the group order; one that reduces to
// 0 has no public key and is refused.
class AddressXRPBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS
};

class AddressFILBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS
};

// Solana keys come from the mnemonic itself, not from the BIP-32 tree: BuildPukAndPrk gives
// nothing.
class AddressSOLBuilder final : public CoinTypeAddressFactoryInterface {
 public:
  KEYSTORE_BUILDER_OPERATIONS

  // The words are checked against list, the list of the keystore they come from.
  std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR> BuildSolPukAndPrk(
      std::string_view mnemonic, uint32_t purpose, uint32_t coinType, uint32_t account,
      uint32_t index, const bip39::WordList& list) const;
};

#undef KEYSTORE_BUILDER_OPERATIONS

}  // namespace keystore::v2::coin_address
