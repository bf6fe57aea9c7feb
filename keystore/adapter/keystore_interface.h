#pragma once

// What a host's key store offers the chain node and the overlay. Hosts implement it; the key
// store ships no implementation.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "keystore/adapter/address_info.h"
#include "platform/error/error.h"

namespace keystore::adapter {

using Bytes = std::vector<uint8_t>;
using AddressInfoRef = std::shared_ptr<AddressInfo>;

class KeystoreInterface {
 public:
  virtual ~KeystoreInterface() = default;

  // (private key, public key, error)
  virtual std::tuple<Bytes, Bytes, platform::error::Error> CreateNetAddr(std::string_view,
                                                                         std::string_view) = 0;
  virtual platform::error::Result<std::string> ExportMnemonic(std::string_view) = 0;
  // Found exactly when the address belongs to the key store.
  virtual std::pair<AddressInfoRef, bool> FindAddress(const crypto::AddressCoin& addr) = 0;
  // Found exactly when the key belongs to the key store; Addr is then that key's address.
  virtual std::pair<AddressInfoRef, bool> FindPuk(std::span<const uint8_t> puk) = 0;
  // At least one; the first is the default destination, every Addr known to GetPukByAddr.
  virtual std::vector<AddressInfoRef> GetAddr() = 0;
  // Every address whose balance may pay for the node's own transactions, in paying order.
  virtual std::vector<AddressInfoRef> GetAddrAll() = 0;
  // The mining address and the public key a witness puts in its inputs.
  virtual AddressInfoRef GetCoinbase() = 0;
  virtual DHKeyPair GetDHKeyPair() = 0;
  virtual std::string GetFilePath() = 0;
  // (bytes, private key, public key, error): the 64-byte private key for crypto::Sign with the
  // right password and an own address, otherwise an error.
  virtual std::tuple<Bytes, Bytes, Bytes, platform::error::Error> GetKeyByAddr(
      const crypto::AddressCoin& addr, std::string_view password) = 0;
  // (bytes, private key, error), as GetKeyByAddr.
  virtual std::tuple<Bytes, Bytes, platform::error::Error> GetKeyByPuk(
      std::span<const uint8_t> puk, std::string_view password) = 0;
  // (private key, public key, error)
  virtual std::tuple<Bytes, Bytes, platform::error::Error> GetNetAddr(std::string_view) = 0;
  virtual platform::error::Result<crypto::AddressCoin> GetNewAddr(std::string_view,
                                                                  std::string_view) = 0;
  virtual platform::error::Result<crypto::AddressCoin> GetNewAddrByName(std::string_view,
                                                                        std::string_view,
                                                                        std::string_view) = 0;
  // The 32-byte public key of an own address; false for any other.
  virtual std::pair<Bytes, bool> GetPukByAddr(const crypto::AddressCoin& addr) = 0;
  virtual platform::error::Result<int> ImportMnemonic(std::string_view, std::string_view,
                                                      std::string_view, std::string_view,
                                                      std::string_view) = 0;
  virtual platform::error::Error ResetWalletPassword(std::string_view, std::string_view) = 0;
  virtual platform::error::Result<bool> UpdateAddrPwd(std::string_view, std::string_view,
                                                      std::string_view) = 0;
  virtual platform::error::Result<bool> UpdateNetAddrPwd(std::string_view, std::string_view) = 0;
  virtual platform::error::Result<bool> UpdatePwd(std::string_view, std::string_view) = 0;
};

}  // namespace keystore::adapter
