/*
 * Walks back from a block of another branch until it meets a block the height index names, then
 * points that junction's next hash at the branch. ForkCheck does this from stored or fetched heads
 * as it goes, while AutoFixBlockNextHash collects the branch in memory and stores it only after
 * CheckBranch accepts it. GoChainRestart watches the counted height and, on a long stall behind
 * the majority, runs the repair before it asks for a restart. ForkCheck and the watchdog share the
 * chain's StopSyncBlock flag.
 */
#include "wuzo_chain/mining/sync/fork_check.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/block/placement.h"
#include "wuzo_chain/mining/state/log.h"

namespace wuzo_chain::mining {

const Error ErrForkNoJunction = Error::New("fork walk found no junction");
const Error ErrForkNoNewestBlock = Error::New("no neighbour gave its newest block");
const Error ErrForkBranchUnsigned = Error::New("fork branch not signed by its witnesses");

namespace {

namespace cfg = wuzo_chain::config;

constexpr Duration kHeightWaitFork = std::chrono::seconds(20);
constexpr uint64_t kMaxWalk = 10'000;

// Whether the height index names hash at height: the block is on the local main chain.
bool OnMainChain(db::leveldb::LevelDB& main, uint64_t height, const std::string& hash) {
  // A failed read and a missing entry both count as not on the main chain, so a walk goes on to
  // the parent.
  auto v = main.Find(BlockHeightKey(height));
  return v && *v && **v && ***v == hash;
}

Error CommitWalk(db::leveldb::LevelDB& main) {
  std::string prefixes[] = {std::string(cfg::DBKEY_snapshot_height),
                            std::string(cfg::DBKEY_BlockHead), std::string(cfg::DBKEY_Block_tx)};
  return main.CommitPrekSnap(prefixes);
}

Error SaveHead(db::leveldb::LevelDB& main, const BlockHead& head) {
  auto bytes = head.Proto();
  if (!bytes) return bytes.error();
  std::string key(cfg::DBKEY_BlockHead);
  key += head.Hash;
  return main.Save(key, *bytes);
}

}  // namespace

uint64_t ForkWalkLimit(const Chain& chain) {
  // Height 0 still allows one step, height 11 allows 11, and height 25,000 is cut to 10,000.
  return std::clamp<uint64_t>(chain.GetCurrentBlock(), 1, kMaxWalk);
}

void ForkCheck(SyncNode& s, const std::optional<std::string>& hash) {
  uint32_t expected = 0;
  // Only the call that turns the flag from 0 to 1 goes on. The watchdog sets the same flag before
  // its repair, so a later ForkCheck returns here.
  if (!s.core.chain.StopSyncBlock.compare_exchange_strong(expected, 1)) return;
  LogError("ForkCheck");
  BlockHeadVORef temp = s.core.chain.GetTemp();
  if (!hash && (!temp || !temp->BH)) return;
  std::string current;
  if (hash) {
    current = *hash;
  } else {
    LogInfo("ForkCheck temp block %d %s", temp->BH->Height, utils::Hex(temp->BH->Hash));
    current = temp->BH->Previousblockhash;
  }
  auto& main = *s.core.env.LevelDB;
  // Hash of the block stepped over last, which is the junction's child on the branch. It stays
  // empty when the very first block is on the main chain, and then nothing is relinked.
  std::string next;
  const uint64_t limit = ForkWalkLimit(s.core.chain);
  for (uint64_t walked = 0; walked < limit; ++walked) {
    LogInfo("load block:%s", utils::Hex(current));
    BlockHeadRef head;
    // The local store is tried first, and the neighbours are asked only for a head it lacks.
    // Walking back from 9' to a stored block 6 therefore fetches three blocks.
    if (auto stored = LoadBlockHeadByHash(main, current); stored && *stored) {
      head = *stored;
    } else {
      auto peers = FindRemoteCurrentHeightWithTimeout(s.net, kHeightWaitFork);
      auto got = SyncBlockFlashDB(s, current, peers.peers);
      if (!got) {
        LogError("SyncBlockHead error:%s", got.error().Text());
        return;
      }
      head = (*got)->BH;
    }
    LogInfo("check fork height:%d", head->Height);
    if (OnMainChain(main, head->Height, head->Hash)) {
      LogInfo("fork block:%s", utils::Hex(head->Hash));
      if (!next.empty()) {
        // For a walk from 9' through 8' and 7', next is 7' here, so block 6 gets 7' as its next
        // hash. The change is made on a copy and leaves the loaded head as it was.
        BlockHead fixed = *head;
        fixed.Nextblockhash = next;
        if (Error err = SaveHead(main, fixed)) {
          LogError("save block error:%s", err.Text());
          return;
        }
      }
      (void)CommitWalk(main);
      LogError("ForkCheck finish!");
      return;
    }
    next = head->Hash;
    current = head->Previousblockhash;
  }
  LogError("SyncBlockHead error:%s", ErrForkNoJunction.Text());
}

namespace {

// The slot of b: in its own group, else, for a group the schedule no longer walks back to, the
// current group's slot of the same witness.
Witness* SlotForBranch(WitnessChain& wc, const BlockHeadVO& b) {
  if (auto [w, beyond] = FindWitnessForBlockOnly(wc, b); w) return w;
  // Without a current group there is no slot to fall back on, and CheckBranch refuses the block.
  if (!wc.WitnessGroup) return nullptr;
  for (auto& w : wc.WitnessGroup->Witness) {
    if (w->Addr && *w->Addr == b.BH->Witness) return w.get();
  }
  return nullptr;
}

}  // namespace

// Goes up the branch with prev as the last accepted block, starting at the junction. The shared
// lock is held throughout because slots, keys and election members are read from the schedule. The
// first failing block ends the check, and an empty branch passes.
Error CheckBranch(ChainCore& c, const BlockHead& junction,
                  const std::vector<BlockHeadVORef>& branch) {
  std::shared_lock lock(c.state.workModeLockStatic.lock);
  const BlockHead* prev = &junction;
  for (const auto& b : branch) {
    if (!b || !b->BH) return ErrForkBranchUnsigned;
    const BlockHead& h = *b->BH;
    // Both links are needed: above junction 6, the first block has to name 6's hash and have
    // height 7, the next has to name that block and have height 8.
    if (h.Previousblockhash != prev->Hash || h.Height != prev->Height + 1) {
      return ErrForkBranchUnsigned;
    }
    Witness* w = SlotForBranch(c.wc, *b);
    // The key comes from the slot in the local schedule and not from the fetched block, so a block
    // cannot supply the key it is checked with.
    if (!w || !h.CheckBlockHead(w->Puk)) return ErrForkBranchUnsigned;
    if (!w->WitnessBigGroup) return ErrForkBranchUnsigned;
    std::vector<WitnessKey> keys;
    // Co-signatures are checked against the members of the slot's whole election, leaving out
    // entries without an address.
    for (auto& e : w->WitnessBigGroup->Witnesses) {
      if (e->Addr) keys.push_back({*e->Addr, e->Puk});
    }
    if (!h.CheckExtSign(keys)) return ErrForkBranchUnsigned;
    prev = &h;
  }
  return Error();
}

Error AutoFixBlockNextHash(SyncNode& s) {
  auto heights = FindEveryRemoteHeight(s.net, kHeightWaitFork);
  // One peer's height is no reason to follow it: the newest head comes from the majority.
  PeerBlockInfoDESC majority = AtMajorityHeight(heights.peers);
  auto newest = FindLastBlockForNeighbor(s.net, majority);
  // A failed query keeps its own error, while a query that worked but brought no block becomes
  // ErrForkNoNewestBlock.
  if (!newest || !*newest) {
    Error err = newest ? ErrForkNoNewestBlock : newest.error();
    LogError("AutoFixBlockNextHash Error: %s", err.Text());
    return err;
  }
  auto& main = *s.core.env.LevelDB;
  std::string current = (*newest)->Hash;
  // Newest first; nothing of it is stored before the whole branch is checked.
  std::vector<BlockHeadVORef> branch;
  BlockHeadRef junction;
  const uint64_t limit = ForkWalkLimit(s.core.chain);
  for (uint64_t walked = 0; walked < limit; ++walked) {
    // FetchBlock is used even for blocks already stored, so the junction is fetched too: from 9'
    // down to 6 that makes four requests.
    auto got = FetchBlock(s, current, heights.peers);
    if (!got) {
      LogError("AutoFixBlockNextHash SyncBlockFlashDB Error: %s", got.error().Text());
      return got.error();
    }
    const BlockHeadRef& head = (*got)->BH;
    if (OnMainChain(main, head->Height, head->Hash)) {
      // The junction is loaded from the local store because the fetched copy carries the
      // neighbour's next hash, and this record is the one rewritten below.
      auto stored = LoadBlockHeadByHash(main, head->Hash);
      if (!stored || !*stored) return stored ? cfg::ERROR_db_not_exist : stored.error();
      junction = *stored;
      break;
    }
    if (head->Height % 100 == 0) LogInfo("AutoFixBlockNextHash Fixed Height: %d", head->Height);
    branch.push_back(*got);
    current = head->Previousblockhash;
  }
  // Still null when the limit ran out before a main chain block was met; the branch in memory is
  // dropped.
  if (!junction) {
    LogError("AutoFixBlockNextHash Error: %s", ErrForkNoJunction.Text());
    return ErrForkNoJunction;
  }
  if (!branch.empty()) {
    // The walk gathered 9', 8', 7'. CheckBranch needs chain order, and front() has to be 7', the
    // junction's child, for the link below.
    std::reverse(branch.begin(), branch.end());
    if (Error err = CheckBranch(s.core, *junction, branch)) {
      LogError("AutoFixBlockNextHash Error: %s", err.Text());
      return err;
    }
    for (auto& b : branch) {
      // A failed store returns before the junction is rewritten, so its next hash does not yet
      // point at the branch.
      if (Error err = StoreFetchedBlock(s, *b)) return err;
    }
    BlockHead fixed = *junction;
    fixed.Nextblockhash = branch.front()->BH->Hash;
    (void)SaveHead(main, fixed);
  }
  return CommitWalk(main);
}

// Two deadlines share one loop: a tick that looks for growth and a one-shot timer that fires after
// a full interval without it. With a block time of one second they are 60 seconds and 30 minutes.
void GoChainRestart(SyncNode& s, std::stop_token st) {
  if (!s.net.Settings || !s.net.Settings->EnableRestart.load()) return;
  auto& clock = s.core.clock;
  Chain& chain = s.core.chain;
  const Duration tick = s.blockTime * 60;
  const Duration full = s.blockTime * 1800;
  uint64_t check = chain.GetCurrentBlock();
  LogInfo("Chain Enable Restart Feature Interval %s",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(full).count()) + "s");
  Duration nextTick = clock.Now() + tick;
  bool armed = true;
  Duration fire = clock.Now() + full;
  while (!st.stop_requested()) {
    const Duration wake = armed ? std::min(nextTick, fire) : nextTick;
    const Duration now = clock.Now();
    if (wake > now && !clock.WaitFor(wake - now, st)) return;
    // When both deadlines fall due together the tick goes first, so growth seen at that moment
    // postpones the timer. If there was none, the next pass finds the timer due and does not wait.
    if (clock.Now() >= nextTick) {
      nextTick += tick;
      const uint64_t cur = chain.GetCurrentBlock();
      // From a check of 100, height 103 is not yet growth and 104 is. The check stays put until
      // then, so slow growth adds up over several ticks. An unfinished sync also restarts the
      // timer, as standing still is no stall then.
      if (cur > check + 3 || !chain.SyncBlockFinish.load()) {
        armed = true;
        fire = clock.Now() + full;
        check = cur;
      }
      continue;
    }
    if (!armed || clock.Now() < fire) continue;
    // The timer fires once. After a failed repair or restart the loop lives on, but only a tick
    // that sees growth or an unfinished sync arms it again.
    armed = false;
    // The majority decides, not the greatest claim, and heights compare unsigned.
    auto remote = FindEveryRemoteHeight(s.net, kHeightWaitFork);
    const uint64_t majority = FindMajorityHeight(remote.peers);
    // The first comparison keeps the unsigned subtraction from wrapping. With check at 4, a
    // majority of 6 ends the watchdog and 7 starts the repair.
    if (majority <= check || majority - check < 3) return;
    LogInfo("Got Chain Restart Signal SelfHeight %d RemoteHeight %d", check, majority);
    chain.StopSyncBlock.exchange(1);
    if (Error fixed = AutoFixBlockNextHash(s)) {
      // Nothing verified to resume from: a restart would replay the same chain.
      LogError("NotifyRestart Fail: %s", fixed.Text());
      continue;
    }
    Error err = s.restart ? s.restart() : Error::New("no restart request");
    if (!err) return;
    LogError("NotifyRestart Fail: %s", err.Text());
  }
}

}  // namespace wuzo_chain::mining
