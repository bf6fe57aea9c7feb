#pragma once

// The witness schedule of a chain: elections split into small groups of up to three slots, one
// block time apart, linked into one sequence; the blocks placed into the slots and the chains
// they form inside a group; and the one-shot slot timers through which a node produces its own
// blocks and builds the next group when the schedule runs out.
//
// Ownership runs backwards in time: the schedule holds its last group, every group holds the
// group before it, and a group holds its slots, which hold their blocks. Links towards the
// future and from a block or slot to its owner are plain pointers, valid while the owner lives;
// cutting a group's past (CutHistoryBefore) releases everything before it.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock/clock.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"

namespace wuzo_chain::mining {

class Chain;
class NodeState;
struct Group;
struct Witness;
struct WitnessBigGroup;
struct WitnessSmallGroup;

// A placed block.
struct Block {
  std::string Id;
  std::string PreBlockID;
  Block* PreBlock = nullptr;
  Block* NextBlock = nullptr;
  std::shared_ptr<mining::Group> Group;  // the chain the block belongs to; null until collated
  uint64_t Height = 0;
  mining::Witness* Witness = nullptr;  // the slot holding the block
  std::atomic<bool> isCount{false};

  Block() = default;
  // A detached copy: the fields, not the atomic's identity.
  Block(const Block& o)
      : Id(o.Id),
        PreBlockID(o.PreBlockID),
        PreBlock(o.PreBlock),
        NextBlock(o.NextBlock),
        Group(o.Group),
        Height(o.Height),
        Witness(o.Witness),
        isCount(o.isCount.load()) {}
  Block& operator=(const Block&) = delete;
};

// One chain of blocks inside a small group, earliest first. Its blocks belong to the slots of
// that group.
struct Group {
  std::shared_ptr<Group> PreGroup;
  Group* NextGroup = nullptr;
  uint64_t Height = 0;
  std::vector<Block*> Blocks;
};

// Cancels one waiting slot task of a witness; holds one offer until a task waits.
class StopMiningQueue {
 public:
  // Never waits: stops the oldest waiting task, or keeps the value for the next one; false
  // when a value was already kept.
  bool Offer();
  // Registers an armed slot timer. False, with the timer stopped, when a kept value cancels it
  // at once.
  bool Arm(const std::shared_ptr<platform::clock::Timer>& t);
  // The timer ran: it no longer waits.
  void Fired(const platform::clock::Timer* t);
  // Waiting tasks.
  size_t Waiting();
  // Stops every waiting task and forgets a kept value.
  void StopAll();

 private:
  std::mutex mu_;
  bool kept_ = false;
  std::deque<std::shared_ptr<platform::clock::Timer>> waiting_;
};

// One slot.
struct Witness {
  WitnessSmallGroup* Group = nullptr;
  Witness* PreWitness = nullptr;
  Witness* NextWitness = nullptr;
  std::shared_ptr<AddressCoin> Addr;
  std::string Puk;
  std::shared_ptr<mining::Block> Block;
  uint64_t Score = 0;
  std::vector<VoteScoreRef> CommunityVotes;
  std::vector<VoteScoreRef> Votes;
  uint64_t VoteNum = 0;
  std::shared_ptr<StopMiningQueue> StopMining = std::make_shared<StopMiningQueue>();
  uint64_t BlockHeight = 0;
  bool CheckIsMining = false;
  std::once_flag syncBlockOnce;
  int64_t CreateBlockTime = 0;
  std::shared_ptr<mining::WitnessBigGroup> WitnessBigGroup;
  // Set by this node's co-signing of the slot's block.
  std::atomic<bool> SignExist{false};
  platform::clock::Duration createTime{0};
  int64_t sleepTime = 0;

  // The previous block a new block of this slot builds on, and copies of the blocks not yet
  // counted before it.
  std::pair<mining::Block*, std::vector<mining::Block>> FindUnconfirmedBlock();
  // The same for an arriving block whose previous block has hash h.
  std::pair<mining::Block*, std::vector<mining::Block>> CheckUnconfirmedBlock(const std::string& h);
};

using WitnessRef = std::shared_ptr<Witness>;

// One election. It holds its witnesses and each holds it back: a group that goes breaks the
// link of its witnesses, and so does the schedule for the witnesses it still waits to place. A
// caller that takes an election's witnesses and never schedules them breaks the links itself.
struct WitnessBigGroup {
  std::vector<WitnessRef> Witnesses;
  std::vector<WitnessRef> WitnessBackup;
};

// A hash argument that may be absent; absent and present-but-empty differ.
using OptionalHash = const std::string*;

// One group of slots.
struct WitnessSmallGroup {
  std::atomic<bool> Task{false};
  std::shared_ptr<WitnessSmallGroup> PreGroup;
  WitnessSmallGroup* NextGroup = nullptr;
  uint64_t Height = 0;
  std::vector<WitnessRef> Witness;
  std::shared_ptr<mining::Group> BlockGroup;
  bool IsBuildGroup = false;
  bool tag = false;
  std::atomic<bool> IsCount{false};
  std::mutex CollationLock;

  WitnessSmallGroup() = default;
  ~WitnessSmallGroup();
  WitnessSmallGroup(const WitnessSmallGroup&) = delete;
  WitnessSmallGroup& operator=(const WitnessSmallGroup&) = delete;

  // Chains of the group's blocks.
  void CollationRelationship(OptionalHash hash);
  void CollationRelationshipOld();
  void CleanRelationship();
  // The chain that counts, or null.
  std::shared_ptr<mining::Group> SelectionChain(OptionalHash hash);
  std::shared_ptr<mining::Group> SelectionChainOld();
  // Whether more than half of the group's witnesses have blocks on one chain, and that chain.
  std::pair<bool, std::shared_ptr<mining::Group>> CheckBlockGroup(OptionalHash hash);
  // Makes the group built and links its chain to the nearest earlier sufficient group, which it
  // returns (null when none or when not built here).
  WitnessSmallGroup* BuildGroup(OptionalHash hash);

  // True when no slot holds a block.
  bool FirstWitness() const;
};

using SmallGroupRef = std::shared_ptr<WitnessSmallGroup>;

// What the schedule reads of its node. Null members mean: no key store (this node holds no
// slot), no node state (a group-building lock of the schedule's own), no clock (no slot is
// armed), no starter (the whitelist task runs on the caller).
struct ScheduleContext {
  config::NodeSettings* Settings = nullptr;
  keystore::adapter::KeystoreInterface* Keystore = nullptr;
  NodeState* State = nullptr;
  platform::clock::Clock* Clock = nullptr;
  platform::clock::TaskStarter* Tasks = nullptr;
  int64_t BlockTime = config::Mining_block_time;  // nanoseconds
  uint64_t WitnessBackupGroup = config::Witness_backup_group;
  uint64_t WitnessBackupMax = config::Witness_backup_max;
  // The random value that orders an election; empty orders by address.
  std::function<std::string()> HashRandom;
  // Run as a task of its own (on Tasks when set) with the addresses of a new election when this
  // node is scheduled after the current group's first slot.
  std::function<void(std::vector<AddressCoin>)> AddWitnessAddrNets;
  // What a due slot task does: this node's block production, and the group building that runs
  // for every slot. Either may be empty: the task then ends without effect.
  std::function<void(const WitnessRef&, platform::clock::Duration delay)> SyncBuildBlock;
  std::function<void(const WitnessRef&, platform::clock::Duration delay)> SupplementBuildGroup;
};

class WitnessChain {
 public:
  // A schedule without groups for chain and its candidate set; both outlive it.
  WitnessChain(Chain* chain, WitnessBackup* witnessBackup, ScheduleContext ctx);
  // The same for chain's own candidate set, installed as chain's schedule.
  static std::shared_ptr<WitnessChain> Make(Chain& chain, ScheduleContext ctx);
  ~WitnessChain();
  WitnessChain(const WitnessChain&) = delete;
  WitnessChain& operator=(const WitnessChain&) = delete;

  Chain* const chain;
  WitnessBackup* witnessBackup;
  // The current group; null while the schedule is empty. Changed through SetWitnessGroup only.
  SmallGroupRef WitnessGroup;
  std::vector<WitnessRef> witnessNotGroup;

  std::vector<WitnessRef> GetOneGroupWitness();
  WitnessSmallGroup* AdditionalWitnessBackup();
  void BuildWitnessGroup(bool first, bool isPrint);
  void BuildWitnessGroupSupplemental();
  void BuildBlockGroupForGroupHeight(uint64_t groupHeight, const std::string& blockHash);
  void CompensateWitnessGroupByGroupHeight(uint64_t groupHeight);
  void CompensateWitnessGroup();
  void StopAllMining();
  Error BuildMiningTime();

  // The last group of the schedule, null when empty.
  WitnessSmallGroup* LastGroup() const { return last_.get(); }
  // Replaces the whole schedule by the one ending at last (a restored snapshot's).
  void InstallLastGroup(SmallGroupRef last);
  void SetWitnessGroup(SmallGroupRef g);
  // The current and the last group, for a task that holds neither the work-mode lock nor the
  // group-building lock, as the election's whitelist task does while the schedule grows.
  struct GroupRefs {
    SmallGroupRef current, last;
  };
  GroupRefs Groups() const;
  // The owning reference of a group of the schedule.
  SmallGroupRef Ref(WitnessSmallGroup* g) const;
  // Whether this node's coinbase is scheduled after the first slot of the current group.
  bool OwnAddrScheduled();
  // Whether addr is this node's coinbase.
  bool IsOwnAddr(const AddressCoin& addr);
  // Makes g's past unreachable: g and its slots, blocks and chain lose every link to earlier
  // records, which are released.
  void CutHistoryBefore(WitnessSmallGroup* g);

  const ScheduleContext& Context() const { return ctx_; }
  int64_t BlockTimeSeconds() const { return ctx_.BlockTime / config::kSecond; }
  std::mutex& BuildWitnessGroupLock();

 private:
  void ArmSlot(const SmallGroupRef& g, const WitnessRef& w, platform::clock::Duration delay,
               bool own);
  int64_t NowSeconds();
  // Drops g, one group at a time so that a long history does not recurse.
  static void Release(SmallGroupRef g);

  ScheduleContext ctx_;
  std::mutex ownLock_;
  // Held only while WitnessGroup or last_ is read or replaced (never while calling out), so
  // that Groups() is safe from any task.
  mutable std::mutex refsMu_;
  SmallGroupRef last_;
};

}  // namespace wuzo_chain::mining
