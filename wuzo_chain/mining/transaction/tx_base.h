#pragma once

// The common part of every chain transaction: its inputs and outputs with their caches, the byte
// forms its id and signatures cover, the id, signing and the base checks, its record and its
// JSON view.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "platform/bigint/bigint.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/transaction/tx_env.h"

namespace wuzo_chain::protos {
class TxBase;
}

namespace wuzo_chain::mining {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using platform::bigint::BigInt;
using platform::error::Error;
using platform::error::Result;

struct VinVO {
  std::string Addr, Puk, Nonce, Sign;
};
struct VoutVO {
  uint64_t Value = 0;
  std::string Address;
  uint64_t FrozenHeight = 0;
};
struct TxBaseVO {
  std::string Hash;
  uint64_t Type = 0;
  uint64_t Vin_total = 0;
  std::vector<VinVO> Vin;
  uint64_t Vout_total = 0;
  std::vector<VoutVO> Vout;
  uint64_t Gas = 0;
  uint64_t LockHeight = 0;
  std::string Payload;
  std::string BlockHash;
  uint64_t Timestamp = 0;
  uint64_t Reward = 0;
  std::string Comment;
};
void to_json(nlohmann::json& j, const VinVO& v);
void to_json(nlohmann::json& j, const VoutVO& v);
void to_json(nlohmann::json& j, const TxBaseVO& v);

// Bytes as JSON text: valid UTF-8 stays, each invalid sequence becomes U+FFFD.
std::string BytesAsText(std::string_view b);

struct Vin {
  std::string Puk;  // Ed25519, 32 bytes
  BigInt Nonce;     // never negative
  int PukIsSelf = 0;
  AddressCoin PukToAddr;
  std::string Sign;

  size_t SerializedSize() const;
  std::string SerializeVin() const;
  void AppendSerialized(std::string& out) const;
  const AddressCoin& GetPukToAddr(const TxEnv& env);
  bool CheckIsSelf(const TxEnv& env);
  std::pair<AddressCoin, bool> ValidateAddr(const TxEnv& env) const;
  VinVO ConversionVO(const TxEnv& env) const;
};

struct Vout {
  uint64_t Value = 0;
  AddressCoin Address;
  uint64_t FrozenHeight = 0;
  int AddrIsSelf = 0;
  std::string AddrStr;
  std::string Domain;
  uint64_t DomainType = 0;

  size_t SerializedSize() const;
  std::string Serialize() const;
  void AppendSerialized(std::string& out) const;
  const std::string& GetAddrStr();
  bool CheckIsSelf(const TxEnv& env);
  VoutVO ConversionVO() const;
};

struct TxBase {
  std::string Hash;
  uint64_t Type = 0;
  uint64_t Vin_total = 0;
  std::vector<mining::Vin> Vin;
  uint64_t Vout_total = 0;
  std::vector<mining::Vout> Vout;
  uint64_t Gas = 0;
  uint64_t LockHeight = 0;
  std::string Payload;
  std::string BlockHash;
  uint64_t GasUsed = 0;
  std::string Comment;

  std::string Serialize() const;
  // Leading bytes, then the transaction's fields for input index; none when the index is beyond
  // the input count (the count itself is allowed).
  std::optional<std::string> GetSignSerialize(std::optional<std::string_view> lead,
                                              uint64_t index) const;
  std::optional<std::string> GetWaitSign(uint64_t index) const {
    return GetSignSerialize(std::nullopt, index);
  }
  std::optional<std::string> GetVoutSignSerialize(uint64_t index) const;
  // Sets Hash from the type's serialised bytes unless it is set already.
  void BuildHashFrom(std::string_view serialized);
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) const;
  bool SetSign(uint64_t index, std::string_view sign);

  Error CheckBase(const TxEnv& env) const;
  Error CheckLockHeight(uint64_t height) const;
  bool CheckHashExist(const TxEnv& env) const;
  bool CheckDomain(const TxEnv& env);
  bool CheckAddressFrozen(const TxEnv& env);

  void ToRecord(protos::TxBase& rec) const { ToRecord(rec, Hash); }
  // hash stands for Hash, which another thread may be rebuilding meanwhile.
  void ToRecord(protos::TxBase& rec, std::string_view hash) const;
  // Record to common part, the caches empty; readNonce false leaves every nonce 0.
  static TxBase FromRecord(const protos::TxBase& rec, bool readNonce = true);
  // The TxPay record's bytes.
  Result<std::string> Proto() const { return ProtoAs(Hash); }
  // The same with hash for Hash.
  Result<std::string> ProtoAs(std::string_view hash) const;
  TxBaseVO ConversionVO(const TxEnv& env) const;

  Error MergeVout();
  void CleanZeroVout();
  void CountTxHistory(const TxEnv& env, uint64_t height);
};

// "frozen height out of range": an output frozen until a point in time. Release is indexed by
// height only, so such an amount would never be released.
extern const Error ErrFrozenHeightOutOfRange;
// ErrFrozenHeightOutOfRange for the first output frozen until Wallet_frozen_time_min or later;
// CheckBase makes it, and so must every type's check that does not call CheckBase.
Error CheckVoutFrozenHeight(const std::vector<Vout>& vouts);

// Drops zero outputs and sums the rest per (address, frozen height); fails with
// ERROR_params_fail where a sum would pass 2^64 - 1. Groups keep their first output's order.
Result<std::vector<Vout>> MergeVouts(const std::vector<Vout>& vouts);

}  // namespace wuzo_chain::mining
