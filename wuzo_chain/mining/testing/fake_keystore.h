#pragma once

// A key store for tests: Ed25519 keys made from fixed seeds, one address each, unlocked by one
// password. The first key is the coinbase.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/crypto/ed25519.h"

namespace wuzo_chain::mining::testing {

using keystore::adapter::AddressInfoRef;
using keystore::adapter::Bytes;
using AddressCoin = keystore::adapter::crypto::AddressCoin;
using platform::error::Error;
using platform::error::Result;

// "wrong password" and "address not in key store": what GetKeyByAddr and GetKeyByPuk refuse.
extern const Error ErrWrongPassword;
extern const Error ErrUnknownKey;

// The key pair whose 32-byte seed is the byte seed repeated.
platform::crypto::Ed25519KeyPair KeyFromSeed(uint8_t seed);

class FakeKeystore final : public keystore::adapter::KeystoreInterface {
 public:
  FakeKeystore(std::string addrPre, std::string password);

  // Adds the key of the seed; gives its address.
  AddressCoin Add(uint8_t seed);
  std::string Puk(uint8_t seed) const;
  // The 64-byte private key (seed ‖ public key).
  std::string Prk(uint8_t seed) const;
  AddressCoin Addr(uint8_t seed) const;

  std::pair<AddressInfoRef, bool> FindAddress(const AddressCoin& addr) override;
  std::pair<AddressInfoRef, bool> FindPuk(std::span<const uint8_t> puk) override;
  std::vector<AddressInfoRef> GetAddr() override;
  std::vector<AddressInfoRef> GetAddrAll() override;
  AddressInfoRef GetCoinbase() override;
  std::tuple<Bytes, Bytes, Bytes, Error> GetKeyByAddr(const AddressCoin& addr,
                                                      std::string_view password) override;
  std::tuple<Bytes, Bytes, Error> GetKeyByPuk(std::span<const uint8_t> puk,
                                              std::string_view password) override;
  std::pair<Bytes, bool> GetPukByAddr(const AddressCoin& addr) override;

  // Not used by the chain package: they answer nothing.
  std::tuple<Bytes, Bytes, Error> CreateNetAddr(std::string_view, std::string_view) override;
  Result<std::string> ExportMnemonic(std::string_view) override;
  keystore::adapter::DHKeyPair GetDHKeyPair() override;
  std::string GetFilePath() override;
  std::tuple<Bytes, Bytes, Error> GetNetAddr(std::string_view) override;
  Result<AddressCoin> GetNewAddr(std::string_view, std::string_view) override;
  Result<AddressCoin> GetNewAddrByName(std::string_view, std::string_view,
                                       std::string_view) override;
  Result<int> ImportMnemonic(std::string_view, std::string_view, std::string_view, std::string_view,
                             std::string_view) override;
  Error ResetWalletPassword(std::string_view, std::string_view) override;
  Result<bool> UpdateAddrPwd(std::string_view, std::string_view, std::string_view) override;
  Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) override;
  Result<bool> UpdatePwd(std::string_view, std::string_view) override;

 private:
  struct Entry {
    uint8_t seed;
    platform::crypto::Ed25519KeyPair kp;
    AddressCoin addr;
  };
  AddressInfoRef InfoLocked(const Entry& e) const;
  const Entry* FindLocked(const AddressCoin& addr) const;

  const std::string pre_;
  const std::string password_;
  mutable std::mutex mu_;
  std::vector<Entry> keys_;
};

}  // namespace wuzo_chain::mining::testing
