/*
 * Decides when a download runs and when to try again. FirstDownloadBlock repeats passes until the
 * node has caught up or stops growing; afterwards GoForkCheck starts SyncBlockOnce on a signal or
 * a timer, and GoSyncBlock does so for each message on another channel. Both ways of downloading
 * hold SyncBlockLock, so their passes do not overlap.
 */
#include "wuzo_chain/mining/sync/sync_drivers.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "quellnet/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/mining/block/block_store_load.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/consensus/schedule.h"
#include "wuzo_chain/mining/state/log.h"

namespace wuzo_chain::mining {

namespace {

namespace cfg = wuzo_chain::config;
using std::chrono::seconds;

constexpr Duration kHeightWaitDrivers = seconds(20);

// Compares the texts of the chain's own time-out and the network library's, as either can end a
// download.
bool TimedOut(const Error& err) {
  return err.Text() == cfg::ERROR_chain_sync_block_timeout.Text() ||
         err.Text() == quellnet::config::ERROR_wait_msg_timeout.Text();
}

}  // namespace

void SyncBlockOnce(SyncNode& s) {
  LogInfo("111111111111111");
  const uint64_t height = s.core.chain.GetCurrentBlock();
  if (GetWitnessStatus(s.core).blacklisted) {
    LogInfo("isKickOut");
    return;
  }
  std::unique_lock lock(s.core.chain.SyncBlockLock);
  LogInfo("111111111111111");
  (void)LoadBlockChain(s.core);
  auto remote = FindEveryRemoteHeight(s.net, kHeightWaitDrivers);
  LogInfo("节点数量:%d", remote.peers.Len());
  auto top = remote.peers.Sort();
  if (!top.empty() && top.front()->CurrentHeight > height) {
    LogInfo("111111111111111");
    Error err = SyncBlockHead(s, remote.peers);
    if (err && TimedOut(err)) return;
    LogInfo("222222222222222222222222");
    // Reached after any download that did not time out, failed ones included; a time-out leaves
    // mining as it was.
    s.core.wc.StopAllMining();
    (void)s.core.wc.BuildMiningTime();
    return;
  }
  LogInfo("等待一分钟 start");
  lock.unlock();
  LogInfo("等待一分钟 end");
}

// A pass is idle when the height has not passed the best seen, and the fourth idle pass in a row
// ends the loop. A node stuck at 0 thus makes three downloads. The result is that of the last
// download.
Error FirstDownloadBlock(SyncNode& s) {
  LogInfo("After the node is started, the block is synchronized for the first time %s",
          s.net.Settings && s.net.Settings->LoadNode.load());
  Error last;
  {
    std::unique_lock lock(s.core.chain.SyncBlockLock);
    (void)LoadBlockChain(s.core);
    uint64_t grown = 0;
    int idle = 0;
    bool paused = false;
    for (int pass = 1;; ++pass) {
      LogInfo("Which round of synchronization block %d", pass);
      const uint64_t local = s.core.chain.GetCurrentBlock();
      if (paused) {
        // The pass after a time-out is not judged on growth, so waiting for slow peers uses up
        // none of the idle passes.
        paused = false;
      } else if (local > grown) {
        grown = local;
        idle = 0;
      } else if (++idle > 3) {
        break;
      }
      auto remote = FindEveryRemoteHeight(s.net, kHeightWaitDrivers);
      if (remote.max <= local) {
        LogInfo("FirstDownloadBlock finish");
        break;
      }
      last = SyncBlockHead(s, remote.peers);
      if (!last) continue;
      LogInfo("FirstDownloadBlock error:%s", last.Text());
      if (TimedOut(last)) {
        s.core.clock.Sleep(seconds(60));
        paused = true;
      } else {
        s.core.clock.Sleep(seconds(11));
      }
    }
  }
  // Runs after the lock is released, whichever way the loop ended.
  s.core.wc.CompensateWitnessGroup();
  return last;
}

// idle counts passes without growth. Up to 100, signals and ticks both start passes; from 101 to
// 199 signals are dropped; from 200 on there is one pass an hour until the chain grows over a
// pass.
void GoForkCheck(SyncNode& s, std::stop_token st) {
  auto& clock = s.core.clock;
  Chain& chain = s.core.chain;
  // A block time of 3 seconds gives 15, raised to 20; one of 10 seconds gives 50.
  const Duration interval = std::max<Duration>(s.blockTime * 5, seconds(20));
  const Duration hour = seconds(3600);
  Duration nextTick = clock.Now() + interval;
  Duration hourly = clock.Now() + hour;
  int idle = 0;
  while (!st.stop_requested()) {
    const uint64_t before = chain.GetCurrentBlock();
    if (idle >= 200) {
      const Duration now = clock.Now();
      if (hourly > now && !clock.WaitFor(hourly - now, st)) return;
    } else {
      // The deadline is a fixed moment, so dropped signals do not put off the tick.
      auto got = s.core.state.syncSignalChain.ReceiveUntil(clock, nextTick, st);
      if (got == platform::clock::Got::kClosed) {
        // Nobody can signal any more: the ticker alone starts passes.
        const Duration now = clock.Now();
        if (nextTick > now && !clock.WaitFor(nextTick - now, st)) return;
        got = platform::clock::Got::kDeadline;
      }
      if (got == platform::clock::Got::kStopped) return;
      if (got == platform::clock::Got::kDeadline) {
        // Moved on before the growth check, whose continue would otherwise meet the same expired
        // deadline again.
        nextTick += interval;
        if (chain.GetCurrentBlock() > before) continue;
      } else {
        LogInfo("接收到同步信号");
        if (idle > 100) {
          LogInfo("接收到同步信号");
          continue;
        }
      }
    }
    LogInfo("接收到同步信号");
    SyncBlockOnce(s);
    hourly = clock.Now() + hour;
    nextTick = clock.Now() + interval;
    idle = chain.GetCurrentBlock() > before ? 0 : idle + 1;
  }
}

bool GoSyncBlock(SyncNode& s, platform::clock::TaskStarter& tasks) {
  // The task holds s by reference, so s must outlive it.
  return tasks.Start([&s](std::stop_token st) {
    while (s.core.state.syncForNeighborChain.Receive(s.core.clock, st)) SyncBlockOnce(s);
  });
}

void NoticeLoadBlockForDB(SyncNode& s) {
  // The value sent is not looked at; its arrival alone asks GoForkCheck for a pass.
  if (s.core.state.syncSignalChain.TrySend(false)) LogInfo("Put in sync queue");
}

}  // namespace wuzo_chain::mining
