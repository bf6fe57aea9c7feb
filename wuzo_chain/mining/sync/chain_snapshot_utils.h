#pragma once

// Conversions between the chain's in-memory schedule, candidate set and balance manager and
// their snapshot records. Writers read live objects entry by entry; readers build new objects
// only. Where a reader cannot resolve a link by itself (a witness's small group and block, a
// small group's slots and block group, a big group's members) it makes placeholders that the
// chain restore replaces.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "utils/spawn_task.h"
#include "wuzo_chain/mining/accounting/balance_manager.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"

namespace wuzo_chain::mining::snapconv {

// The identity text of an object within one snapshot: its address in hexadecimal behind 0x.
std::string PtrAddr(const void* p);
// The address text and the creation time of the witness: "<base58>_<CreateBlockTime>".
std::string witnessKey(const Witness& w);

protos::SnapshotBlock toSnapshotBlock(const Block& b);
// A new block with Id, Height and isCount only.
std::shared_ptr<Block> toBlock(const protos::SnapshotBlock& r);

protos::SnapshotWitness toSnapshotWitness(const Witness& w);
// A witness with a placeholder block (null when the record has none) and, in *placeholder, the
// small group that holds only the record's SmallGroupHeight; w.Group points at it.
WitnessRef toWitness(const protos::SnapshotWitness& r, SmallGroupRef* placeholder);

protos::SnapshotWitnessSmallGroup toSnapshotWitnessSmallGroup(const WitnessSmallGroup& g);
// Slots are placeholder witnesses; their own placeholder small groups go to keep.
SmallGroupRef toWitnessSmallGroup(const protos::SnapshotWitnessSmallGroup& r,
                                  std::vector<std::shared_ptr<void>>& keep);

// The big group of w: its members and backups; Keys start with w's key.
protos::SnapshotWitnessBigGroup toSnapshotWitnessBigGroupV2(const Witness& w);
std::shared_ptr<WitnessBigGroup> toWitnessBigGroup(const protos::SnapshotWitnessBigGroup& r,
                                                   std::vector<std::shared_ptr<void>>& keep);

protos::SnapshotWitnessBackup toSnapshotWitnessBackup(const WitnessBackup& b);
std::unique_ptr<WitnessBackup> toWitnessBackup(const protos::SnapshotWitnessBackup& r,
                                               Chain* chain);

// Map conversions, exposed for the tests of their encodings.
std::map<std::string, uint64_t> syncmap2mapStringUint(const SyncMap<std::string, uint64_t>& m);
std::map<std::string, uint64_t> syncmap2mapStringUint(const SyncMap<std::string, uint16_t>& m);
void mapStringUint2syncmap(const std::map<std::string, uint64_t>& m,
                           SyncMap<std::string, uint64_t>& out);
// Counts above 16 bits keep their low 16 bits.
void mapStringUint2syncmap(const std::map<std::string, uint64_t>& m,
                           SyncMap<std::string, uint16_t>& out);
std::map<int64_t, std::string> toSnapshotOtherDeposit(const OtherDeposit& d);
// Entries are keyed by the address bytes they carry; an entry without one keeps its name.
void toOtherDepositSyncMap(const std::map<int64_t, std::string>& m, OtherDeposit& out);

// What the balance reader and writer need of their node.
struct BalanceContext {
  // Runs the writer's map conversions in parallel; empty runs them one after the other.
  utils::TaskStarter Tasks;
  // The bytes of the node's coinbase address; none when the node has no key store.
  std::function<std::optional<std::string>()> Coinbase;
};

protos::SnapshotBalanceManager toSnapshotBalanceManager(const BalanceManager& m,
                                                        const BalanceContext& ctx);
// A manager bound to chain, its own candidate set ownBackup (rebuilt from the record's,
// returned through ownBackup), the given transaction manager and event bus.
std::unique_ptr<BalanceManager> toBalanceManager(const protos::SnapshotBalanceManager* r,
                                                 Chain* chain,
                                                 std::unique_ptr<WitnessBackup>& ownBackup,
                                                 services::TransactionManager* txManager,
                                                 event::EventBus* eventBus,
                                                 const BalanceContext& ctx);

}  // namespace wuzo_chain::mining::snapconv
