#pragma once

// The contract transaction (class 20): what it reaches of its node, the node's maker for the
// parser, its builder, and the pre-execution hook of the node's gas-used reads. The type itself
// is Tx_Contract of transaction.h.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/bigint/bigint.h"
#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"

namespace wuzo_chain::cvm {
class CvmNode;
}

namespace wuzo_chain::mining {

class TxCtrlRegistry;

extern const Error ErrGasSpendTooMany;  // "gas spend too many"
// "contract transaction without input or output": nothing to run and no caller to compare.
extern const Error ErrContractTxIncomplete;
// "no contract machine": a transaction parsed without a node cannot be run.
extern const Error ErrNoContractMachine;
// "every lock height is taken"
extern const Error ErrLockHeightsTaken;

// The value a CLOUD_STORAGE_PROXY_CONTRACT call carries in a block's pre-execution, whatever
// its output says.
inline constexpr uint64_t kCloudStorageProxyValue = 100'000'000'000'000;

// What a contract transaction reaches of its node beyond what its checks are handed. The node
// outlives every transaction that holds it.
struct ContractTxNode {
  const TxEnv* Env = nullptr;
  cvm::CvmNode* Cvm = nullptr;
  // The main chain's free-gas set; empty reads it from Env's chain.
  FreeGasLimit FreeGas;

  // FreeGas, else the LimitCount of the sender's entry in the free-gas set of Env's chain.
  std::optional<uint64_t> FreeGasOf(const AddressCoin& sender) const;
  // The vote of the sender's light-node record in the reward contract; 0 without one.
  platform::bigint::BigInt LightVote(const AddressCoin& sender) const;
};

// Lets the parser of reg hand node to every contract transaction it builds.
void RegisterContractMaker(TxCtrlRegistry& reg, std::shared_ptr<const ContractTxNode> node);

// A contract transaction of env's node: it holds the node when env's registry has its maker.
std::shared_ptr<Tx_Contract> NewTxContract(const TxEnv& env);

// Builds, signs and pre-executes a contract transaction and locks it for its payer. Without a
// contract address it creates one, derived from the payer and its new nonce. payloadHex may
// carry "0x"; source and abi are stored compressed.
Result<std::shared_ptr<Tx_Contract>> CreateTxContractNew(
    const TxBuilder& b, const AddressCoin* source, const AddressCoin* contract, uint64_t amount,
    uint64_t gas, uint64_t frozenHeight, std::string_view pwd, std::string_view payloadHex,
    std::string_view sourceText, uint64_t contractClass, uint64_t gasPrice,
    std::string_view abiText);

// The node's answer to the gas-used reads: a contract transaction's PreExecNew.
class ContractPreExec final : public services::ContractExec {
 public:
  Result<uint64_t> PreExecNew(TxItr& contractTx) override;
};

}  // namespace wuzo_chain::mining
