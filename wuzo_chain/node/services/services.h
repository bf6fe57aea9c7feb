#pragma once

// What the chain's transaction model uses of its neighbours: the node's overlay area, the chain
// core's pools, the contract machine's domain and payload reads, the contract pre-execution and
// the balance history. Their subsystems implement these; a host hands them to its node.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/bigint/bigint.h"
#include "platform/error/error.h"

namespace wuzo_chain::mining {
class TxItr;
}

namespace wuzo_chain::node::services {

using AddressCoin = keystore::v2::coin_address::AddressCoin;
using platform::error::Error;
using platform::error::Result;
using TxRef = std::shared_ptr<mining::TxItr>;

// The overlay area the node runs in.
class Area {
 public:
  virtual ~Area() = default;
  virtual keystore::adapter::KeystoreInterface* Keystore() = 0;
  virtual Error SendMulticastMsg(uint64_t msgid, const std::string& content) = 0;
};

// The pending pool, with the list of unpacked transactions per sender.
class TransactionManager {
 public:
  virtual ~TransactionManager() = default;
  virtual Error AddTx(TxRef tx) = 0;
  // Whether the pending list of tx's sender holds its id.
  virtual bool ExistTxByAddrTxid(mining::TxItr& tx) = 0;
};

inline constexpr int Swap_Step_Promoter = 0;

class TransactionSwapManager {
 public:
  virtual ~TransactionSwapManager() = default;
  virtual Error AddTx(TxRef swap, int step) = 0;
};

class Chain {
 public:
  virtual ~Chain() = default;
  virtual uint64_t CurrentBlock() = 0;
  virtual TransactionManager& GetTransactionManager() = 0;
  virtual TransactionSwapManager& GetTransactionSwapManager() = 0;
};

// The contract machine's reads that the domain check makes.
class Cvm {
 public:
  virtual ~Cvm() = default;
  virtual bool CheckDomainResolve(std::string_view from, std::string_view domain,
                                  std::string_view expected,
                                  const platform::bigint::BigInt& coin) = 0;
  // The recipient of an ERC-20 transfer call, empty for any other payload, and the amount.
  virtual std::pair<AddressCoin, platform::bigint::BigInt> UnpackErc20Payload(
      std::string_view payload) = 0;
};

// Pre-execution of a contract transaction (class 20): the gas it uses.
class ContractExec {
 public:
  virtual ~ContractExec() = default;
  virtual Result<uint64_t> PreExecNew(mining::TxItr& contractTx) = 0;
};

// One balance-history entry as the transaction model fills it; the history fills the rest.
struct HistoryItem {
  bool IsIn = false;
  uint64_t Type = 0;
  std::vector<AddressCoin> InAddr;
  std::vector<AddressCoin> OutAddr;
  uint64_t Value = 0;
  std::string Txid;
  uint64_t Height = 0;
  std::string Payload;
};

class BalanceHistory {
 public:
  virtual ~BalanceHistory() = default;
  virtual Error Add(const HistoryItem& item) = 0;
};

}  // namespace wuzo_chain::node::services
