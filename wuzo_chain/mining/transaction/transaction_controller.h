#pragma once

// One transaction type as a whole (TxController), offline transaction parameters, and the
// registry from class numbers to the registered types.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// The balance manager's deposit map and a block with its transactions come with their
// subsystems.
struct OtherDeposit;
struct BlockHeadVO;

class TxController {
 public:
  virtual ~TxController() = default;
  virtual Result<TxRef> BuildTx(OtherDeposit* depositMap, const AddressCoin* payer,
                                const AddressCoin* receiver, uint64_t amount, uint64_t gas,
                                uint64_t frozenHeight, const std::string& pwd,
                                const std::string& comment,
                                const std::vector<std::string>& params) = 0;
  virtual Error CheckMultiplePayments(TxItr& tx) = 0;
  // A failure refuses the whole count of the block: nothing of it is written.
  virtual Error CountBalance(OtherDeposit* depositMap, const BlockHeadVO& block) = 0;
  virtual TxRef Factory() = 0;
  // No bytes give no value and no error.
  virtual Result<TxRef> ParseProto(const std::string* bytes) = 0;
  virtual void RollbackBalance() {}
  virtual void SyncCount() {}
};

// The prepared unsigned transaction comes with the ledger types.
struct OfflineTx;

class OfflineTxItr {
 public:
  virtual ~OfflineTxItr() = default;
  virtual std::shared_ptr<OfflineTx> BuildTx() = 0;
  virtual Error ResolveAndCheck(const std::string& json) = 0;
};

// A new object of one of the classes 44 to 49, which also implements ConvertibleTx.
using TxMaker = std::function<TxRef()>;

// Filled at start-up, only read afterwards: a class stored once keeps its entry.
class TxCtrlRegistry {
 public:
  void Store(uint64_t cls, std::shared_ptr<TxController> ctrl);
  void StoreMaker(uint64_t cls, TxMaker maker);
  std::shared_ptr<TxController> GetTransactionCtrl(uint64_t cls) const;
  TxMaker GetMaker(uint64_t cls) const;
  // Every registered controller, in ascending class order.
  std::vector<std::shared_ptr<TxController>> Controllers() const {
    std::shared_lock lock(mu_);
    std::vector<std::shared_ptr<TxController>> out;
    for (const auto& [cls, ctrl] : ctrls_) out.push_back(ctrl);
    return out;
  }

 private:
  mutable std::shared_mutex mu_;
  std::map<uint64_t, std::shared_ptr<TxController>> ctrls_;
  std::map<uint64_t, TxMaker> makers_;
};

// The process-wide registry that the types' packages fill at start-up. It is made with the
// record makers of RegisterRecordMakers.
TxCtrlRegistry& txCtrlMap();
// Stores the makers of the classes that need nothing of a node: the free-gas deposit (47) and
// the revokes of a deposit (48) and of a vote (49) withdrawal.
void RegisterRecordMakers(TxCtrlRegistry& reg);

std::shared_ptr<TxController> GetTransactionCtrl(uint64_t cls,
                                                 const TxCtrlRegistry* registry = nullptr);
// None for a class without a controller, and when its ParseProto fails; with no bytes, the
// controller's Factory value.
TxRef GetNewTransaction(uint64_t cls, const std::string* bytes,
                        const TxCtrlRegistry* registry = nullptr);

}  // namespace wuzo_chain::mining
