#pragma once

// The contract runner of one packing call over the node's contract machine: every
// pre-execution of the call runs on one state, as the importer runs a block's contracts, and a
// candidate whose pre-execution fails is undone through the state's journal, so the candidates
// after it see nothing it wrote.

#include <cstdint>
#include <functional>
#include <memory>

#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"

namespace wuzo_chain::mining {

class ContractPackageRunner final : public PackageRunner {
 public:
  // node must outlive the runner.
  explicit ContractPackageRunner(cvm::CvmNode& node) : node_(node) {}

  // The transaction's PreExecV1 with the context of a block at height made at createBlockTime.
  Error PreExec(TxItr& tx, int64_t createBlockTime, uint64_t height) override;
  int Mark() override;
  void RevertTo(int mark) override;

 private:
  cvm::CvmNode& node_;
  // Made by the first pre-execution: a call without contracts loads nothing.
  std::unique_ptr<cvm::VmRun> run_;
};

// The maker a node's pool takes: a fresh runner over node for every packing call.
std::function<std::unique_ptr<PackageRunner>()> NewPackageRunner(cvm::CvmNode& node);

}  // namespace wuzo_chain::mining
