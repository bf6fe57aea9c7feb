#include <thread>

#include "wuzoim/filestore/filestore.h"
#include "wuzoim/filestore/record.h"

namespace wuzoim::filestore {

namespace {
constexpr size_t coalesceMinimum = 16384;
constexpr auto maxFlushWait = std::chrono::milliseconds(8);
// A flush that failed is tried again after this long, or at the next append.
constexpr auto flushRetry = std::chrono::milliseconds(100);
}  // namespace

void FileStore::sleepFor(Duration d) const {
  if (fcfg.sleep) {
    fcfg.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

void msgBlock::spinUpFlushLoop() {
  // Caller holds mu.
  if (flusher) return;
  flusher = true;
  farmed = false;
  fkick = false;
  std::weak_ptr<msgBlock> self = weak_from_this();
  ftmr = platform::sched::Scheduler::Default().NewTimer(fs->guarded([self](FileStore&) {
    if (auto mb = self.lock()) mb->flushLoop();
  }));
}

void msgBlock::kickFlusher() {
  // Caller holds mu; a kick while the task is armed or running is absorbed by it.
  if (!ftmr) return;
  fkick = true;
  if (farmed) return;
  farmed = true;
  ftmr->Reset(Duration(0));
}

size_t msgBlock::pendingWriteSize() {
  std::shared_lock lk(mu);
  if (mfd < 0 || !cache_) return 0;
  return bytesPending().size();
}

void msgBlock::flushLoop() {
  std::shared_ptr<Timer> me;
  {
    std::unique_lock lk(mu);
    if (!flusher || !ftmr) return;
    me = ftmr;
    fkick = false;
  }
  auto stillRunning = [&] {
    std::shared_lock lk(mu);
    return flusher && ftmr == me;
  };
  size_t waiting = pendingWriteSize();
  if (waiting > 0) {
    // Coalesce a burst: sleep 1, 2, 4 and 8 ms while fewer than 16 KiB are pending and the
    // amount still grows.
    Duration ts = std::chrono::milliseconds(1), total{0};
    while (waiting < coalesceMinimum) {
      fs->sleepFor(ts);
      if (!stillRunning()) return;
      size_t now = pendingWriteSize();
      total += ts;
      if (total > maxFlushWait || now <= waiting) {
        waiting = now;
        break;
      }
      waiting = now;
      ts *= 2;
    }
  }
  Error err = waiting > 0 ? flushPendingMsgs() : Error();
  bool last;
  {
    std::shared_lock slk(fs->mu);
    last = fs->lmb.get() == this;
  }
  std::unique_lock lk(mu);
  if (!flusher || ftmr != me) return;
  if (err) {
    ftmr->Reset(flushRetry);
    return;
  }
  if (!last && closeFDsLocked().ok()) {
    // A finished block whose bytes are all written needs no task any more.
    ftmr.reset();
    flusher = false;
    farmed = false;
    return;
  }
  if (fkick) {
    ftmr->Reset(Duration(0));
  } else {
    farmed = false;
  }
}

}  // namespace wuzoim::filestore
