// Block packing: the pool's queued transactions that fit a new block after its reward
// transaction and swap orders, sender by sender in queue order.

#include <set>

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

constexpr uint64_t kBlockGasMax = 10'000'000'000;
constexpr uint64_t kBlockSizeMax = cfg::Block_size_max;

void Reason(TxItr& tx, std::string_view why) {
  if (auto* l = quellnet::engine::Log()) {
    l->Warn("打包：检查交易:%s,错误:%s", utils::Hex(tx.GetHash()), why);
  }
}

void PreExecFailed(TxItr& tx, const Error& err) {
  if (auto* l = quellnet::engine::Log()) {
    l->Warn("打包：检查交易:%s,错误:合约预执行失败,%s", utils::Hex(tx.GetHash()), err.Text());
  }
}

// Without a runner of its own, each pre-execution goes to the node's contract service.
class ServiceRunner final : public PackageRunner {
 public:
  // Only a reference is kept, so env must outlive the runner.
  explicit ServiceRunner(const TxEnv& env) : env_(env) {}
  Error PreExec(TxItr& tx, int64_t, uint64_t) override {
    if (!env_.Exec) return Error::New("no contract machine");
    auto r = env_.Exec->PreExecNew(tx);
    return r ? Error() : r.error();
  }

 private:
  const TxEnv& env_;
};

}  // namespace

// Refuses tx when the free transactions, tx included, would outnumber its sender's limit. A tx
// that is not free is not counted: it gets back whatever CheckTxFreeGas reported, which may be no
// error.
Error TransactionManager::checkFreeGasTxCount(const std::vector<TxRef>& candidates, TxItr& tx) {
  // A sender without an entry in freeGasAddrSet gets no value here, and the comparison at the end
  // then refuses nothing.
  FreeGasLimit limit = [this](const AddressCoin& sender) -> std::optional<uint64_t> {
    if (!chain_.Balance) return std::nullopt;
    const auto& b = sender.Bytes();
    auto item = chain_.Balance->freeGasAddrSet.Load(std::string(b.begin(), b.end()));
    if (!item || !*item) return std::nullopt;
    return (*item)->LimitCount;
  };
  auto [free, err] = CheckTxFreeGas(env_, tx, limit);
  if (!free) return err;
  // Starts at 1 for tx itself: with a limit of 3, two free candidates make 3 and tx passes, three
  // make 4 and it is refused.
  uint64_t count = 1;
  for (const auto& c : candidates) {
    if (c && CheckTxFreeGas(env_, *c, limit).first) count++;
  }
  if (tx.GetVin().empty()) return Error();
  auto left = limit(tx.GetVin()[0].GetPukToAddr(env_));
  if (left && *left < count) return Error::New("free count limit");
  return Error();
}

PackageResult TransactionManager::Package(const TxRef& reward, std::span<const TxRef> swapOrders,
                                          uint64_t height,
                                          const std::vector<UnconfirmedBlock>& blocks,
                                          int64_t createBlockTime, PackFilter* filter) {
  return package(reward, swapOrders, height, blocks, createBlockTime, false, filter);
}

PackageResult TransactionManager::Package_Old(const TxRef& reward,
                                              std::span<const TxRef> swapOrders, uint64_t height,
                                              const std::vector<UnconfirmedBlock>& blocks,
                                              int64_t createBlockTime) {
  return package(reward, swapOrders, height, blocks, createBlockTime, true, nullptr);
}

// Both entry points end here; old selects whole-sender packing and comes without a filter. The
// unconfirmed blocks are taken in first, then each sender's queue is walked until an entry is
// refused, because a later nonce cannot go in without the one before it. The new way keeps what
// the sender had accepted up to that point.
PackageResult TransactionManager::package(const TxRef& reward, std::span<const TxRef> swapOrders,
                                          uint64_t height,
                                          const std::vector<UnconfirmedBlock>& blocks,
                                          int64_t createBlockTime, bool old, PackFilter* filter) {
  // One runner serves the whole call, so a runner that keeps state lets each contract see the
  // writes of those before it.
  std::unique_ptr<PackageRunner> runner =
      pool_.NewPackageRunner ? pool_.NewPackageRunner() : nullptr;
  if (!runner) runner = std::make_unique<ServiceRunner>(env_);
  std::set<std::string> unconfirmed;
  std::vector<TxRef> unacked;
  // What goes before the pool's transactions in the block counts against its caps: a block
  // above them is refused by every importer.
  uint64_t blockSize = 0, blockGas = 0;
  auto count = [&](const TxRef& t) {
    if (!t) return;
    blockSize += t->Serialize().size();
    blockGas += t->GetGasUsed();
  };
  count(reward);
  for (const auto& t : swapOrders) count(t);

  for (const auto& b : blocks) {
    auto txs = b.LoadTxs ? b.LoadTxs() : Result<std::vector<TxRef>>(std::vector<TxRef>());
    // Without this block's transactions repeats could go unnoticed, so the call gives an empty
    // result instead of a partial one.
    if (!txs) {
      if (auto* l = quellnet::engine::Log()) l->Warn("打包：未加载区块信息");
      return {};
    }
    for (const auto& t : *txs) {
      if (!t) continue;
      unconfirmed.insert(t->GetHash());
      unacked.push_back(t);
      // Blocks with isCount unset have their contracts run here, ahead of the pool's, so that the
      // candidates are tried on top of those writes. One failure ends the call with an empty
      // result.
      if (!b.isCount && t->Class() == cfg::Wallet_tx_type_contract) {
        if (Error err = runner->PreExec(*t, createBlockTime, height)) {
          PreExecFailed(*t, err);
          return {};
        }
      }
    }
  }

  PackageResult out;
  for (const auto& q : unpackedTransaction->FindTx()) {
    auto trs = q->GetTrs();
    std::vector<TransactionRatioRef> accepted;
    std::vector<TxRef> acceptedTxs;
    uint64_t sumSize = 0, sumGas = 0;
    // Index of the first entry to delete from the pool. Left at trs.size() it deletes nothing, so
    // an entry stopped by a cap, an unconfirmed block or its lock height stays queued.
    size_t removeFrom = trs.size();
    bool all = true;
    // Taken before the sender's first contract runs, so that going back to it removes this
    // sender's writes and no other's.
    const int mark = runner->Mark();
    for (size_t i = 0; i < trs.size(); i++) {
      const TransactionRatio& e = *trs[i];
      TxItr& tx = *e.tx;
      // Sums the settled block, this sender's accepted entries and the new one: 9,900,000,000 used
      // and 200,000,000 wanted exceeds the cap. Only this sender stops; a later one with a smaller
      // entry may still fit.
      if (blockGas + sumGas + e.gasUsed > kBlockGasMax) {
        Reason(tx, "limit block gas");
        all = false;
        break;
      }
      if (blockSize + sumSize + e.size > kBlockSizeMax) {
        Reason(tx, "limit block size");
        all = false;
        break;
      }
      if (unconfirmed.contains(tx.GetHash())) {
        all = false;
        break;
      }
      if (tx.CheckLockHeight(height)) {
        Reason(tx, "check lockheight");
        all = false;
        break;
      }
      // Everything tx would follow: the unconfirmed blocks' transactions, those packed from
      // earlier senders, and this sender's own accepted so far.
      std::vector<TxRef> candidates = unacked;
      candidates.insert(candidates.end(), acceptedTxs.begin(), acceptedTxs.end());
      if (!tx.CheckRepeatedTx(candidates)) {
        Reason(tx, "repeated tx");
        // The new way deletes from the refused entry on, the old way the whole queue. With five
        // entries and a refusal at index 2, that is three entries against five.
        removeFrom = old ? 0 : i;
        all = false;
        break;
      }
      if (!old) {
        if (Error err = checkFreeGasTxCount(candidates, tx)) {
          Reason(tx, err.Text());
          removeFrom = i;
          all = false;
          break;
        }
      }
      // Before the pre-execution, whose writes would stay for a candidate refused after it.
      if (filter) {
        if (std::string why = filter->Admit(e.tx); !why.empty()) {
          Reason(tx, why);
          removeFrom = i;
          all = false;
          break;
        }
      }
      if (tx.Class() == cfg::Wallet_tx_type_contract) {
        if (Error err = runner->PreExec(tx, createBlockTime, height)) {
          PreExecFailed(tx, err);
          removeFrom = old ? 0 : i;
          all = false;
          break;
        }
      }
      accepted.push_back(trs[i]);
      acceptedTxs.push_back(e.tx);
      sumSize += e.size;
      sumGas += e.gasUsed;
    }
    // DelTx runs only after the walk. trs is this call's own list, so its indexes still hold while
    // the entries are collected.
    if (removeFrom < trs.size()) {
      std::vector<TxRef> drop;
      for (size_t i = removeFrom; i < trs.size(); i++) drop.push_back(trs[i]->tx);
      DelTx(drop);
    }
    // The old way packs a sender whole or not at all; what its contracts wrote goes with it.
    if (old && !all) {
      runner->RevertTo(mark);
      continue;
    }
    // txs and ids are filled in step, so equal indexes mean the same transaction. Adding to
    // unacked makes the next senders' repeat and free-gas checks see these too.
    for (const auto& e : accepted) {
      out.txs.push_back(e->tx);
      out.ids.push_back(e->tx->GetHash());
      unacked.push_back(e->tx);
    }
    // Added only once the sender is settled, so one left out by the old way uses up no room.
    blockSize += sumSize;
    blockGas += sumGas;
  }
  return out;
}

}  // namespace wuzo_chain::mining
