#pragma once

// The plain records the key store hands its hosts: one address with its key, and one
// key-agreement key pair. Their JSON forms carry byte fields as padded standard Base64.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "keystore/adapter/crypto/crypto.h"
#include "keystore/adapter/crypto/dh/dh.h"
#include "platform/error/error.h"

namespace keystore::adapter {

struct AddressInfo {
  uint64_t Index = 0;
  std::string Nickname;
  crypto::AddressCoin Addr;
  std::vector<uint8_t> Puk;  // Ed25519, 32 bytes
  std::vector<uint8_t> SubKey;
  // The remembered text forms of Addr and Puk; empty ones are computed again on the next read.
  // Not part of the JSON form.
  std::string AddrStr;
  std::string PukStr;
  std::vector<uint8_t> CheckHash;
  int64_t Version = 0;

  AddressInfo() = default;
  AddressInfo(const AddressInfo& o);
  AddressInfo& operator=(const AddressInfo& o);

  // B58String of Addr, remembered. Several tasks may call these on one record at once.
  std::string GetAddrStr();
  // Lower-case hex of Puk, remembered.
  std::string GetPukStr();

 private:
  mutable std::mutex textsMu_;  // guards AddrStr and PukStr inside the two readers
};

struct DHKeyPair {
  uint64_t Index = 0;
  crypto::dh::KeyPair KeyPair;
  std::vector<uint8_t> CheckHash;
  std::vector<uint8_t> SubKey;
};

nlohmann::json AddressInfoToJson(const AddressInfo& a);
platform::error::Result<AddressInfo> AddressInfoFromJson(const nlohmann::json& j);
nlohmann::json DHKeyPairToJson(const DHKeyPair& d);
platform::error::Result<DHKeyPair> DHKeyPairFromJson(const nlohmann::json& j);

}  // namespace keystore::adapter
