/*
 * Finds where a branch leaves the local main chain and links the two. Both walks follow parent
 * hashes back until the height index names the block they hold, then point that junction's next
 * hash at the branch and commit the walked data. ForkCheck starts from a given hash or the temp
 * block's parent; AutoFixBlockNextHash starts from the neighbours' newest block. GoChainRestart
 * watches for a stalled height and runs the second walk before it asks for a restart.
 * StopSyncBlock is the flag they share.
 */
#include "wuzo_chain/mining/fork_check.h"

#include <algorithm>
#include <chrono>

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/mining/balance.h"
#include "wuzo_chain/mining/block_store.h"
#include "wuzo_chain/mining/chain.h"
#include "wuzo_chain/mining/log.h"
#include "wuzo_chain/mining/node_state.h"

namespace wuzo_chain::mining {

const Error ErrForkNoJunction = Error::New("fork walk found no junction");
const Error ErrForkNoNewestBlock = Error::New("no neighbour gave its newest block");

namespace {

namespace cfg = wuzo_chain::config;

constexpr Duration kHeightWaitFork = std::chrono::seconds(20);
// Ceiling for one walk, so that a long row of parents without a junction still comes to an end.
constexpr uint64_t kMaxWalk = 10'000;

// Whether the height index names hash at height: the block is on the local main chain.
bool OnMainChain(db::leveldb::LevelDB& main, uint64_t height, const std::string& hash) {
  // A failed read, a missing entry and an empty value all count as not on the main chain, so the
  // walk goes on.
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
  // Height 0 still allows one step, 500 allows 500, and 25,000 is cut to 10,000.
  return std::clamp<uint64_t>(chain.GetCurrentBlock(), 1, kMaxWalk);
}

void ForkCheck(SyncNode& s, const std::optional<std::string>& hash) {
  uint32_t expected = 0;
  // Only the call that moves the flag from 0 to 1 goes on; one that comes while it is 1 returns at
  // once.
  if (!s.core.chain.StopSyncBlock.compare_exchange_strong(expected, 1)) return;
  LogError("ForkCheck");
  BlockHeadVORef temp = s.core.chain.GetTemp();
  if (!hash && (!temp || !temp->BH)) return;
  std::string current;
  if (hash) {
    current = *hash;
  } else {
    LogInfo("ForkCheck temp block %d %s", temp->BH->Height, utils::Hex(temp->BH->Hash));
    // The temp block is in hand already, so the walk begins at its parent.
    current = temp->BH->Previousblockhash;
  }
  auto& main = *s.core.env.LevelDB;
  std::string next;
  const uint64_t limit = ForkWalkLimit(s.core.chain);
  for (uint64_t walked = 0; walked < limit; ++walked) {
    LogInfo("load block:%s", utils::Hex(current));
    BlockHeadRef head;
    // Neighbours are asked only for a head that the local store does not give.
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
      // Empty when the very first block was already on the main chain; there is no branch to link
      // then. If blocks 12 and 11 were walked and 10 is the junction, next is the hash of 11.
      if (!next.empty()) {
        // A copy is changed, so the loaded head, which others may share, keeps its old next hash.
        BlockHead fixed = *head;
        fixed.Nextblockhash = next;
        // A failed save returns before the commit.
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

Error AutoFixBlockNextHash(SyncNode& s) {
  auto heights = FindRemoteCurrentHeightWithTimeout(s.net, kHeightWaitFork);
  auto newest = FindLastBlockForNeighbor(s.net, heights.peers);
  if (!newest || !*newest) {
    // Two cases end here: the request failed, or it succeeded without a block, which gets its own
    // error.
    Error err = newest ? ErrForkNoNewestBlock : newest.error();
    LogError("AutoFixBlockNextHash Error: %s", err.Text());
    return err;
  }
  auto& main = *s.core.env.LevelDB;
  std::string current = (*newest)->Hash;
  std::string next;
  BlockHeadRef junction;
  const uint64_t limit = ForkWalkLimit(s.core.chain);
  for (uint64_t walked = 0; walked < limit; ++walked) {
    // Unlike ForkCheck, this walk requests every block, even one whose head is stored locally.
    auto got = SyncBlockFlashDB(s, current, heights.peers);
    if (!got) {
      LogError("AutoFixBlockNextHash SyncBlockFlashDB Error: %s", got.error().Text());
      return got.error();
    }
    const BlockHeadRef& head = (*got)->BH;
    if (OnMainChain(main, head->Height, head->Hash)) {
      junction = head;
      break;
    }
    if (head->Height % 100 == 0) LogInfo("AutoFixBlockNextHash Fixed Height: %d", head->Height);
    next = head->Hash;
    current = head->Previousblockhash;
  }
  // Still null when the limit ran out before a block of the main chain was met.
  if (!junction) {
    LogError("AutoFixBlockNextHash Error: %s", ErrForkNoJunction.Text());
    return ErrForkNoJunction;
  }
  if (!next.empty()) {
    BlockHead fixed = *junction;
    fixed.Nextblockhash = next;
    (void)SaveHead(main, fixed);
  }
  return CommitWalk(main);
}

void GoChainRestart(SyncNode& s, std::stop_token st) {
  if (!s.net.Settings || !s.net.Settings->EnableRestart.load()) return;
  auto& clock = s.core.clock;
  Chain& chain = s.core.chain;
  // With a block time of 10 seconds, the height is looked at every 600 seconds and a stall is
  // acted on after 18,000.
  const Duration tick = s.blockTime * 60;
  const Duration full = s.blockTime * 1800;
  uint64_t check = chain.GetCurrentBlock();
  LogInfo("Chain Enable Restart Feature Interval %s",
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(full).count()) + "s");
  Duration nextTick = clock.Now() + tick;
  bool armed = true;
  Duration fire = clock.Now() + full;
  while (!st.stop_requested()) {
    // While disarmed, only the tick wakes the loop.
    const Duration wake = armed ? std::min(nextTick, fire) : nextTick;
    const Duration now = clock.Now();
    if (wake > now && !clock.WaitFor(wake - now, st)) return;
    // A due tick is handled before a due alarm, so progress seen now can still postpone the alarm.
    if (clock.Now() >= nextTick) {
      nextTick += tick;
      const uint64_t cur = chain.GetCurrentBlock();
      // From a mark of 100, height 103 is still a stall and 104 is progress. An unfinished sync
      // also restarts the wait.
      if (cur > check + 3 || !chain.SyncBlockFinish.load()) {
        armed = true;
        fire = clock.Now() + full;
        check = cur;
      }
      continue;
    }
    if (!armed || clock.Now() < fire) continue;
    // One alarm per stall; only a tick that sees progress or an unfinished sync arms it again.
    armed = false;
    auto remote = FindRemoteCurrentHeightWithTimeout(s.net, kHeightWaitFork);
    // Signed, so a remote height of 98 against a mark of 100 gives -2 and not a huge number.
    const int64_t ahead = static_cast<int64_t>(remote.max) - static_cast<int64_t>(check);
    if (ahead < 3 || remote.peers.Peers.empty() || remote.max == 0) return;
    LogInfo("Got Chain Restart Signal SelfHeight %d RemoteHeight %d", check, remote.max);
    // With the flag at 1, a ForkCheck that is called during the repair returns at once.
    chain.StopSyncBlock.exchange(1);
    (void)AutoFixBlockNextHash(s);
    // Having no restart callback counts as a failure: it is logged, and the watch goes on.
    Error err = s.restart ? s.restart() : Error::New("no restart request");
    if (!err) return;
    LogError("NotifyRestart Fail: %s", err.Text());
  }
}

}  // namespace wuzo_chain::mining
