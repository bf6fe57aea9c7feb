#pragma once

// Block production of this node's own slots: the slot tasks the schedule arms, the building of
// a block under the node's work-mode lock, the gathering of its election's co-signatures over
// the network, the multicast and the import of the finished block; and the admission check a
// node applies before it co-signs another node's block.
//
// Every lock named here is the node's own: a producer that waits for co-signatures under its
// work-mode lock never holds what an answering node needs. Every wait is on the node's clock.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "keystore/adapter/keystore_interface.h"
#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/placement.h"
#include "wuzo_chain/mining/consensus/receive_block.h"

namespace wuzo_chain::mining {

struct SyncContext;

// The co-signing request (to one witness, answered with a BlockSign record); the finished block
// goes out as MSGID_multicast_blockhead.
inline constexpr uint64_t MSGID_multicast_blockhead_sign = 10230;
// How long a co-signing request waits for its answer, in seconds.
inline constexpr int64_t kSignWaitSeconds = 10;

// Why BuildBlock made no block. The texts are this node's; the log lines carry the rest.
extern const Error ErrNotOwnSlot;       // "slot of another witness or chain not synchronised"
extern const Error ErrBuildTooLate;     // "slot passed more than two block times ago"
extern const Error ErrNoPreviousBlock;  // "no previous block for the slot"
extern const Error ErrNoRewardTx;       // "no reward transaction for the round"
extern const Error ErrBuildSignFailed;  // "block head not signed"
extern const Error ErrHashCollisions;   // "Block out failed, all hash have collisions"
extern const Error ErrSelfSignRefused;  // "own block refused by the signing check"

// What production needs of the node's overlay.
class ProductionNet {
 public:
  virtual ~ProductionNet() = default;
  virtual Error SendMulticastMsg(uint64_t msgid, const std::string& content) = 0;
  // The whitelisted nodes (the witnesses' network addresses), in the overlay's order.
  virtual std::vector<std::string> GetWhiltListNodes() = 0;
  // Sends content to the node at to and waits, on the node's clock, at most timeout for its
  // answer; an error when none came in time, absent content for an empty answer.
  virtual Result<std::optional<std::string>> SendNeighborMsgWaitRequest(
      uint64_t msgid, const std::string& to, const std::string& content,
      platform::clock::Duration timeout) = 0;
};

// What production reads and writes of its node. Core, Keystore, Net and Tasks are required and
// outlive the producer; Core may be attached after the producer is made (the schedule that the
// core names needs the producer's hooks first).
struct ProductionContext {
  ChainCore* Core = nullptr;
  keystore::adapter::KeystoreInterface* Keystore = nullptr;
  std::string Password;  // unlocks the coinbase key
  ProductionNet* Net = nullptr;
  std::string Self;  // this node's network address, never asked to co-sign
  platform::clock::TaskStarter* Tasks = nullptr;
  std::string StartBlockHash;
  // The peers' heights for group building; without it no peer is ahead.
  const SyncContext* Sync = nullptr;
  // Told the end of every slot task's build: the refusal or import error, none for a block made.
  std::function<void(const Witness&, const Error&)> Built;
};

// Takes m for writing, waiting on clock between tries: a test clock can then move while the
// lock's holder waits on it.
void LockOnClock(std::shared_mutex& m, platform::clock::Clock& clock);
// What a reader of the node's chain holds: the work-mode lock for reading, or a place among the
// readers while the lock's holder lends it.
class ReadHold {
 public:
  ReadHold() = default;
  ReadHold(ReadHold&& o) noexcept : l_(std::exchange(o.l_, nullptr)), lent_(o.lent_) {}
  ReadHold& operator=(ReadHold&&) = delete;
  ~ReadHold();
  explicit operator bool() const { return l_ != nullptr; }
  // Held through the lock's holder, who is in the middle of its own work.
  bool Lent() const { return lent_; }

 private:
  friend ReadHold HoldForRead(WorkModeLock&, platform::clock::Clock&, platform::clock::Duration);
  ReadHold(WorkModeLock* l, bool lent) : l_(l), lent_(lent) {}
  WorkModeLock* l_ = nullptr;
  bool lent_ = false;
};
// Empty when neither came within the given time.
ReadHold HoldForRead(WorkModeLock& l, platform::clock::Clock& clock,
                     platform::clock::Duration within);
// The holder of the write lock lets readers in, and later waits for them to leave.
void Lend(WorkModeLock& l);
void Reclaim(WorkModeLock& l);

// Whether this node may sign the bundle: its slot is known and not signed yet, it is above the
// counted height and follows a placed block by one, and its group holds no block of its height.
bool CheckBlockSign(ChainCore& c, const BlockHeadVO& bhvo);
// Releases the work-mode write lock.
void BackLock(WorkModeLock& l);

// The reward transaction of round g for a block at height after prev, signed with the coinbase
// key, with its outputs labelled by reason; no transaction when the key cannot be had or every
// one of 10000 lock heights gives a stored id.
std::pair<std::shared_ptr<Tx_reward>, std::vector<Vout>> CountRewardToWitnessGroup(
    ChainCore& c, keystore::adapter::KeystoreInterface& ks, std::string_view password,
    WitnessBigGroup& g, uint64_t height, const Block& prev);

class SignAnswers;

class Producer {
 public:
  explicit Producer(ProductionContext ctx);
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  void Attach(ChainCore& core) { ctx_.Core = &core; }
  // The whole context, for a producer whose hooks went into a schedule before its node existed.
  void Attach(ProductionContext ctx) { ctx_ = std::move(ctx); }
  // Fills the schedule's slot tasks with this producer's; the producer outlives the schedule's
  // timers.
  void Install(ScheduleContext& sc);

  // The slot tasks, once their delay has passed. They run one after the other on a task of the
  // producer's (they would wait for each other's work-mode lock anyway), so that a producer
  // waiting for co-signatures leaves at most one task of this node waiting behind it.
  void SyncBuildBlock(const WitnessRef& w, platform::clock::Duration delay);
  void SupplementBuildGroup(const WitnessRef& w, platform::clock::Duration delay);

  // Builds, co-signs, multicasts and imports the block of slot w; the refusal, or the import's
  // error. The work-mode lock is free again on return.
  Error BuildBlock(Witness& w);
  // Builds the next group when w is the last slot of the schedule and no peer is 4 or more
  // blocks ahead; true when it built one.
  bool BuildGroupAfter(Witness& w);

  // Gathers the co-signatures of witnesses into the head, then signs and hashes it again.
  Error WitnessSignMulticastBlock(BlockHeadVO& bhvo, const std::vector<WitnessRef>& witnesses);
  Error UniformityBroadcastsSign(BlockHeadVO& bhvo, const std::string& request, uint64_t msgid,
                                 int64_t waitSeconds, const std::vector<WitnessRef>& witnesses);
  // Multicasts the bundle from a task of its own and imports it, releasing the held work-mode
  // write lock.
  Error UniformityMulticastBlock(const BlockHeadVORef& bhvo);
  void MulticastBlock(BlockHeadVO bhvo);
  // Ends the collecting of the round under way, if any, as failed: a peer built on a block this
  // node has not placed, since its round keeps that block waiting.
  void AbandonRound();

 private:
  struct Job {
    bool build;  // else group building
    WitnessRef w;
  };
  void Post(Job j);
  void Work();

  ProductionContext ctx_;
  std::mutex jobsMu_;
  std::deque<Job> jobs_;  // guarded by jobsMu_
  bool working_ = false;  // guarded by jobsMu_
  std::mutex roundMu_;
  std::shared_ptr<SignAnswers> round_;  // guarded by roundMu_: the collecting under way
};

}  // namespace wuzo_chain::mining
