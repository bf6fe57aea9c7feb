/*
 * Two stateless builders put the key and address functions of the own coin and its key-agreement
 * variant behind one factory interface. Each derives a key pair from a BIP-32 key, private part
 * first, and wraps the address bytes built from the public part in a shared AddressCoin. They
 * differ in the curve, in the address form and in what they leave out: the key-agreement builder
 * makes no address from a private key or from raw bytes.
 */
#include "keystore/v2/coin_address/custom_builder.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/coin_address/address_coin.h"
#include "keystore/v2/coin_address/custom_keys.h"
#include "keystore/v2/config/codes.h"

namespace keystore::v2::coin_address {
namespace {

std::string Base58Of(std::span<const uint8_t> data) {
  return adapter::base58::Encode({reinterpret_cast<const char*>(data.data()), data.size()});
}

}  // namespace

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressCustomBuilder::AddressFromPrivateKey(std::string_view pre,
                                            std::span<const uint8_t> prkKey) const {
  if (prkKey.size() != 64)
    return {nullptr, {}, utils::ERROR{config::ERROR_code_seed_password_fail, ""}};
  // The second half of the key is the public key, as ParseKey lays it out, so it is copied and no
  // curve arithmetic is needed.
  std::vector<uint8_t> puk(prkKey.begin() + 32, prkKey.end());
  auto [addr, err] = BuildAddress(pre, puk);
  return {std::move(addr), std::move(puk), std::move(err)};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressCustomBuilder::BuildAddress(
    std::string_view addrPre, std::span<const uint8_t> puk) const {
  return {std::make_shared<AddressCoin>(BuildOwnCoinAddr(addrPre, puk)), utils::ERROR{}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressCustomBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  auto [puk, prk] = ParseKey(key);
  // ParseKey gives the public key first, this interface the private key first. Both are byte
  // vectors, so the compiler would not notice a missing swap.
  return {std::move(prk), std::move(puk), utils::ERROR{}};
}

std::string AddressCustomBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return Base58Of(data);
}

std::shared_ptr<AddressInterface> AddressCustomBuilder::NewAddress(
    std::span<const uint8_t> data) const {
  return std::make_shared<AddressCoin>(std::vector<uint8_t>(data.begin(), data.end()));
}

std::tuple<std::shared_ptr<AddressInterface>, std::vector<uint8_t>, utils::ERROR>
AddressCustomDHBuilder::AddressFromPrivateKey(std::string_view, std::span<const uint8_t>) const {
  // The error reads as success, so a caller has to test the pointer.
  return {nullptr, {}, utils::ERROR{}};
}

std::pair<std::shared_ptr<AddressInterface>, utils::ERROR> AddressCustomDHBuilder::BuildAddress(
    std::string_view addrPre, std::span<const uint8_t> puk) const {
  return {std::make_shared<AddressCoin>(BuildAddr(addrPre, puk)), utils::ERROR{}};
}

std::tuple<std::vector<uint8_t>, std::vector<uint8_t>, utils::ERROR>
AddressCustomDHBuilder::BuildPukAndPrk(const platform::crypto::Bip32Key& key) const {
  auto [kp, err] = GenerateKeyPair(key.key);
  // Keeps the all-zero pair of a failed call from going out as keys.
  if (err.CheckFail()) return {{}, {}, std::move(err)};
  return {std::vector<uint8_t>(kp.PrivateKey.begin(), kp.PrivateKey.end()),
          std::vector<uint8_t>(kp.PublicKey.begin(), kp.PublicKey.end()), utils::ERROR{}};
}

std::string AddressCustomDHBuilder::GetAddressStr(std::span<const uint8_t> data) const {
  return Base58Of(data);
}

std::shared_ptr<AddressInterface> AddressCustomDHBuilder::NewAddress(
    std::span<const uint8_t>) const {
  return nullptr;
}

}  // namespace keystore::v2::coin_address
