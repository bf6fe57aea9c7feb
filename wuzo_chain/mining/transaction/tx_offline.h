#pragma once

// Offline transaction parameters: a handler name and a JSON object of parameters resolve into a
// record of the handler's type, checked by the rules of its fields, and the record into the flat
// description from which a builder away from the node makes the transaction.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

namespace wuzo_chain::cvm::common {
class ChainSettings;
}

namespace wuzo_chain::mining {

class NodeState;

extern const Error ErrStruct;    // "must be struct"
extern const Error ErrReuqired;  // "must be required"

struct OfflineTx {
  bool isContract = false;
  std::string keyStorePath;
  bool isPrikIndex = false;
  int64_t index = 0;
  uint64_t frozenHeight = 0;
  uint64_t currentHeight = 0;
  uint64_t nonce = 0;
  std::string SrcAddress;
  std::string Address;
  uint64_t Amount = 0;
  uint64_t Gas = 0;
  uint64_t GasPrice = 0;
  std::string Comment;
  std::string Pwd;
  std::string Domain;
  uint64_t DomainType = 0;
  std::string Abi;
  std::string Source;
  uint16_t VoteType = 0;
  uint16_t Rate = 0;
  std::string Tag;
};

// One field of a parameter record: its name, JSON key, kind, rule and place.
struct OfflineField {
  enum Kind { Text, U64, U16, U8 };
  const char* Name;
  const char* Key;
  Kind kind;
  const char* Rule;  // "" for none
  void* Ptr;
};

// A parameter record: its fields in declaration order.
class OfflineParams : public OfflineTxItr {
 public:
  virtual std::vector<OfflineField> Fields() = 0;
  // Decodes json into the fields, validates them, then the record's own rule.
  Error ResolveAndCheck(const std::string& json) override;

 protected:
  virtual Error After() { return Error(); }
};

// The rules of the record's fields, in order; null is no record ("param must be struct").
Error validateStruct(OfflineParams* value);

struct TransferTxParams : OfflineParams {
  std::string SrcAddress, Address;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Comment;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  Error After() override;
};

struct AddCommunityTxParams : OfflineParams {
  std::string SrcAddress, WitnessAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Name;
  uint16_t Rate = 0;
  std::string Tag;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  Error After() override;
};

struct CancelCommunityTxParams : OfflineParams {
  std::string SrcAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;
};

struct CancelLightTxParams : CancelCommunityTxParams {
  std::shared_ptr<OfflineTx> BuildTx() override;
};

struct AddLightTxParams : OfflineParams {
  std::string SrcAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Name, Tag;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;

 protected:
  Error After() override;
};

struct AddVoteTxParams : OfflineParams {
  std::string SrcAddress, CommunityAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::string Tag;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;
};

struct CancelVoteTxParams : OfflineParams {
  std::string SrcAddress, CommunityAddress;
  uint64_t Amount = 0, Gas = 0, GasPrice = 0;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;
};

struct TransferErc20TxParams : OfflineParams {
  explicit TransferErc20TxParams(cvm::common::ChainSettings* settings) : settings_(settings) {}
  std::string SrcAddress, ContractAddress, ToAddress, Amount;
  uint64_t Gas = 0, GasPrice = 0;
  uint8_t Decimal = 0;
  std::vector<OfflineField> Fields() override;
  // Nothing for an amount that is zero or no number.
  std::shared_ptr<OfflineTx> BuildTx() override;

 private:
  cvm::common::ChainSettings* settings_;  // the address prefix of the receiver's text
};

struct RewardWithdrawTxParams : OfflineParams {
  std::string SrcAddress;
  uint64_t Gas = 0, GasPrice = 0;
  std::vector<OfflineField> Fields() override;
  std::shared_ptr<OfflineTx> BuildTx() override;
};

// Each request resolves into a fresh record: one shared record would keep the fields of an
// earlier request and be raced by concurrent ones.
using OfflineTxMaker = std::function<std::shared_ptr<OfflineTxItr>()>;

// The nine handlers by name.
std::unordered_map<std::string, OfflineTxMaker> OfflineTxMakers(
    cvm::common::ChainSettings& settings);
// Fills the node's handler table.
void InitOfflineTxHandler(NodeState& state, cvm::common::ChainSettings& settings);

}  // namespace wuzo_chain::mining
