#pragma once

// The account state a chain keeps in memory and the driver of its per-block accounting. Its
// passes come with the accounting; here it is the data a host makes with its chain. Unless a
// comment says otherwise, map keys are the raw bytes of an address.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/bigint/bigint.h"
#include "utils/chan.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/state/sync_map.h"
#include "wuzo_chain/mining/transaction/balance_lock.h"

namespace wuzo_chain::event {
class EventBus;
}

namespace wuzo_chain::mining {

class Chain;
class WitnessBackup;
// The ledger's own records, which come with the account-state operations.
struct TxItem;
struct DepositFreeGasItem;

// Counting changes Value in place while builders and checks read it.
struct DepositInfo {
  AddressCoin WitnessAddr;
  AddressCoin SelfAddr;
  std::atomic<uint64_t> Value{0};
  std::string Name;
  uint64_t Height = 0;
};
using DepositInfoRef = std::shared_ptr<DepositInfo>;

// The gas of the last 100 pay transactions, as a ring.
struct TxAveGas {
  std::shared_mutex mux;
  uint64_t Index = 0;  // the slot written next; 100 stands for slot 0
  std::array<uint64_t, 100> AllGas{};
};

// Deposits of other transaction classes: class → name text → owner and deposit.
struct OtherDeposit {
  using Items = SyncMap<std::string, std::shared_ptr<TxItem>>;
  SyncMap<uint64_t, std::shared_ptr<Items>> byClass;
};

class BalanceManager {
 public:
  // Every map empty, no own witness deposit, countTotal the height of the last block already
  // counted (0 for a new chain). The references must outlive the manager.
  BalanceManager(Chain* chain, WitnessBackup* witnessBackup,
                 services::TransactionManager* txManager, event::EventBus* eventBus,
                 uint64_t countTotal)
      : countTotal(countTotal),
        chain(chain),
        witnessBackup(witnessBackup),
        txManager(txManager),
        eventBus(eventBus) {}
  BalanceManager(const BalanceManager&) = delete;
  BalanceManager& operator=(const BalanceManager&) = delete;

  std::atomic<uint64_t> countTotal;
  Chain* const chain;
  utils::Chan<BlockHeadVORef> syncBlockHead{1};
  std::shared_ptr<TxItem> nodeWitness;  // none unless this node has a witness deposit
  SyncMap<std::string, DepositInfoRef> depositWitness;
  SyncMap<std::string, DepositInfoRef> depositCommunity;
  SyncMap<std::string, DepositInfoRef> depositLight;
  SyncMap<std::string, uint64_t> witnessVote;
  SyncMap<std::string, DepositInfoRef> depositVote;
  SyncMap<std::string, uint64_t> communityVote;
  WitnessBackup* const witnessBackup;
  // Owns witnessBackup when the manager was restored from a snapshot.
  std::shared_ptr<WitnessBackup> ownWitnessBackup;
  OtherDeposit otherDeposit;
  services::TransactionManager* const txManager;
  SyncMap<std::string, uint64_t> addBlockNum;     // base58 address text
  SyncMap<std::string, uint64_t> addBlockReward;  // base58 address text
  SyncMap<std::string, uint64_t> blockIndex;      // lower-case base58 address text
  CacheTxLock cacheTxlock;
  event::EventBus* const eventBus;
  SyncMap<std::string, uint16_t> witnessRatio;
  std::atomic<uint64_t> lastDistributeHeight{0};
  std::atomic<uint64_t> importBlockHeight{0};
  SyncMap<std::string, platform::bigint::BigInt> witnessRewardPool;
  SyncMap<std::string, platform::bigint::BigInt> communityRewardPool;
  SyncMap<std::string, platform::bigint::BigInt> nameNetRewardPool;
  SyncMap<std::string, std::vector<AddressCoin>> witnessMapCommunitys;
  SyncMap<std::string, std::vector<AddressCoin>> communityMapLights;
  TxAveGas txAveGas;
  SyncMap<std::string, uint64_t> lastVoteOp;
  SyncMap<std::string, platform::bigint::BigInt> addrReward;
  SyncMap<std::string, std::shared_ptr<DepositFreeGasItem>> freeGasAddrSet;
  SyncMap<std::string, bool> tmpCacheContract;  // contract address text
};

}  // namespace wuzo_chain::mining
