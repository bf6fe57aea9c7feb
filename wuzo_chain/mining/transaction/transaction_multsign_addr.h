#pragma once

// Multisig addresses: the creation of one (class 44), the key that stands for its members, and
// the store of the member sets.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::protos {
class MultsignSet;
}

namespace wuzo_chain::mining {

class TxCtrlRegistry;

// SHA-256 of the random number's big-endian magnitude (nothing for 0) followed by each key; the
// 32 bytes stand where an ed25519 key would, and nobody holds a private key for them.
std::string mergePublicKeys(const BigInt& randNum, const std::vector<std::string>& puks);

// The chain address of the member set: its multisig key under the configured prefix.
AddressCoin MultsignAddress(const TxEnv& env, const BigInt& randNum,
                            const std::vector<std::string>& puks);

// Writes the set under its address in the main store; a failing write is not reported.
void SaveMultsignAddrSet(db::leveldb::LevelDB& main, const protos::MultsignSet& set);
// The stored record bytes; none when the read fails or finds nothing.
std::optional<std::string> ExistMultsignAddrSet(const db::leveldb::LevelDB& main,
                                                const AddressCoin& multAddr);
// True when this node's key store holds one of the set's keys; false without a set.
bool IsMultAddrParter(const TxEnv& env, const AddressCoin& multAddr);

class Tx_Multsign_Addr : public TxBaseItr, public ConvertibleTx {
 public:
  using TxBaseItr::TxBaseItr;
  AddressCoin MultAddress;
  BigInt RandNum;
  // Only each member's key is used; a creation is signed by its creator alone.
  std::vector<Vin> MultVins;
  uint32_t Majority = 0;

  std::vector<std::string> MemberKeys() const;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  Error ConvertFrom(const record::runtime::Record& rec) override;

  // The set the block pass stores for it.
  protos::MultsignSet ToSet() const;

 private:
  std::string Fields() const;
};

// The incoming history item of the multisig classes: every output this node's key store holds,
// listed once per output, with no value; none when no output is held.
void CountMultHistory(const TxEnv& env, TxBase& base, uint64_t height);

// Makers of classes 44 to 46 for the parser. main is the store a lapsed request is removed from.
void RegisterMultsignMakers(TxCtrlRegistry& reg, db::leveldb::LevelDB* main);

}  // namespace wuzo_chain::mining
