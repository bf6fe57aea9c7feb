/*
 * Pre-executes contract transactions for one packing call on a single machine run, which the first
 * of them creates and the rest reuse. Each call sets its own context, marks the state and goes
 * back to that mark on failure, so only successful writes remain for the next.
 */
#include "wuzo_chain/mining/pool/package_runner.h"

#include <span>
#include <vector>

#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

Error ContractPackageRunner::PreExec(TxItr& tx, int64_t createBlockTime, uint64_t height) {
  auto* ct = dynamic_cast<Tx_Contract*>(&tx);
  if (!ct) return cfg::ERROR_tx_check_fail;
  if (!ct->Node || !ct->Node->Env) return ErrNoContractMachine;
  auto [in, out] = ct->GetContractInfo();
  if (!in || !out) return ErrContractTxIncomplete;
  AddressCoin from = in->GetPukToAddr(*ct->Node->Env);
  std::vector<uint8_t> id(tx.GetHash().begin(), tx.GetHash().end());
  if (!run_) {
    // id is copied into neither call by name alone: it is still needed below, so only
    // SetTxContext, the last user, may move it.
    run_ = cvm::VmRun::NewVmRun(node_, from, out->Address, id, std::nullopt);
    AddressCoin empty;
    run_->SetStorage(std::span<const AddressCoin>(&empty, 1));
  }
  run_->SetTxContext(from, out->Address, std::move(id), createBlockTime, height, 0, 0);
  const int mark = Mark();
  // A run that fails inside the machine undoes itself; one refused afterwards (it spent more
  // than a transaction may) has left its writes on the shared state.
  Error err = ct->PreExecV1(*run_);
  if (err) RevertTo(mark);
  return err;
}

// Before the first pre-execution there is no state, so the mark is 0 and RevertTo does nothing.
int ContractPackageRunner::Mark() { return run_ && run_->State() ? run_->State()->Snapshot() : 0; }

void ContractPackageRunner::RevertTo(int mark) {
  if (run_ && run_->State()) run_->State()->RevertToSnapshot(mark);
}

// The maker holds node by reference, so node must outlive it as well as its runners.
std::function<std::unique_ptr<PackageRunner>()> NewPackageRunner(cvm::CvmNode& node) {
  return [&node]() -> std::unique_ptr<PackageRunner> {
    return std::make_unique<ContractPackageRunner>(node);
  };
}

}  // namespace wuzo_chain::mining
