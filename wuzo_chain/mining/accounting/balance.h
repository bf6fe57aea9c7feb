#pragma once

// The per-block accounting: the fixed order of the passes over one counted block, the clean-up
// of the node's own pending transactions, and the reads of the balance manager's maps.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/accounting/balance_manager.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::cvm {
class CvmNode;
}

namespace wuzo_chain::mining {

namespace name {
class Names;
}
class NodeState;

// What the accounting of one node reaches beyond its balance manager. The passes that fan out
// start their workers on tasks and time themselves on clock.
struct CountEnv {
  const TxEnv& env;
  // The chain's, read at each use: a snapshot restore replaces the manager.
  std::unique_ptr<BalanceManager>& balance;
  platform::clock::Clock& clock;
  platform::clock::TaskStarter& tasks;
  name::Names* names = nullptr;  // the node's name registry; null keeps none
  NodeState* state = nullptr;    // null: no order book to run
  cvm::CvmNode* cvm = nullptr;   // the contract machine; null runs no contract
};

// "balance below zero": a block whose changes would take a spendable balance below 0 or past
// the 64-bit range.
extern const Error ErrBalanceNegative;

// Counts one accepted block: every pass in order, then the block hash under its height in the
// main store, all as one batch of writes. A pass that fails (a controller, the balance pass)
// refuses the count: its error comes back, nothing of the count is written to either store and
// countTotal is as before. The passes' in-memory records are not taken back, so a caller that
// gets an error counts no further.
Error CountBalanceForBlock(CountEnv& c, BlockHeadVO& bhvo);
// The passes alone, in their fixed order, up to the first that fails.
Error countBlock(CountEnv& c, BlockHeadVO& bhvo);
// The key of a block height in the main store: 00 04 and the height in decimal digits.
std::string BlockHeightKey(uint64_t height);

// Takes the block's transactions, but its reward, off their senders' pending lists; nothing at
// height 1.
void CleanCacheTx(CountEnv& c, BlockHeadVO& bhvo);

// Fills the block hash when empty and records, in the temporary store, the block of each of its
// transactions; the first store error.
Error SaveTxToBlockHead(const TxEnv& env, BlockHeadVO& bhvo);

// The outputs that pay total to addr: one due at once, or, with the staged release on, a
// quarter at once and the rest in 18 parts released every ten days of blocks after height, the
// last part taking what the divisions leave.
std::vector<Vout> LinearRelease180Day(const TxEnv& env, const AddressCoin& addr, uint64_t total,
                                      uint64_t height);

// A copy of the average-gas ring, taken without its lock.
struct TxAveGasView {
  uint64_t Index = 0;
  std::array<uint64_t, 100> AllGas{};
};

// Reads of the manager. The map readers hand out the maps themselves.
event::EventBus* GetEventBus(BalanceManager& bm);
TxAveGasView GetTxAveGas(BalanceManager& bm);
SyncMap<std::string, platform::bigint::BigInt>& GetWitnessRewardPool(BalanceManager& bm);
SyncMap<std::string, platform::bigint::BigInt>& GetCommunityRewardPool(BalanceManager& bm);
SyncMap<std::string, DepositInfoRef>& GetDepositCommunityMap(BalanceManager& bm);
SyncMap<std::string, std::vector<AddressCoin>>& GetWitnessMapCommunitys(BalanceManager& bm);
SyncMap<std::string, std::vector<AddressCoin>>& GetCommunityMapLights(BalanceManager& bm);
// Whatever the case of the text.
uint64_t GetBlockIndex(BalanceManager& bm, std::string_view addrText);
// The blocks produced and their rewards, by the exact base58 text.
std::pair<uint64_t, uint64_t> GetAddBlockNum(BalanceManager& bm, const std::string& addrText);
std::shared_ptr<TxItem> GetDepositIn(BalanceManager& bm);
// Null when absent.
DepositInfoRef GetDepositWitness(BalanceManager& bm, const AddressCoin& addr);
DepositInfoRef GetDepositCommunity(BalanceManager& bm, const AddressCoin& addr);
DepositInfoRef GetDepositLight(BalanceManager& bm, const AddressCoin& addr);
DepositInfoRef GetDepositVote(BalanceManager& bm, const AddressCoin& addr);
// In no defined order.
std::vector<DepositInfoRef> GetAllLights(BalanceManager& bm);

}  // namespace wuzo_chain::mining
