#include "quellnet/engine/send_queue.h"

#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"
#include "quellnet/engine/utils_bridge.h"

namespace quellnet::engine {

using platform::error::Error;

const Error ErrSendCacheFull = Error::New("send cache full error");
const Error ErrSendCacheClose = Error::New("send cache close");
const Error ErrSendTimeout = Error::New("send timeout error");

SendQueue::SendQueue(int64_t cache, std::string name, std::chrono::nanoseconds defaultTimeout)
    : name_(std::move(name)),
      objctID_(GetAccNumber()),
      cache_(static_cast<size_t>(cache)),
      defaultTimeout_(defaultTimeout) {}

Error SendQueue::AddAndWaitTimeout(std::string bs, std::chrono::nanoseconds timeout) {
  try {
    return AddAndWait(std::move(bs), timeout);
  } catch (...) {
    CatchPanic();
    return ErrSendCacheClose;
  }
}

Error SendQueue::AddAndWait(std::string bs, std::chrono::nanoseconds timeout) {
  auto p = NewPacket(std::move(bs), timeout);
  Error err;
  if (!Place(p, true, err)) return err;
  return Wait(p);
}

void SendQueue::AddQueued(std::string bs, std::chrono::nanoseconds timeout,
                          const std::shared_ptr<SendWaiter>& waiter, std::shared_ptr<void> owner) {
  bool expected = false;
  try {
    auto p = NewPacket(std::move(bs), timeout);
    if (waiter) {
      waiter->Expect(p->timeout);
      expected = true;
      p->waiter = waiter;
    }
    Error err;
    if (!Place(p, waiter != nullptr, err)) {
      if (waiter) p->Post(err);
      return;
    }
    if (waiter) {
      waiter->OnEnd([this, id = p->ID, owner = std::move(owner)] {
        std::lock_guard l(mapMu_);
        packetMap_.erase(id);
      });
    }
  } catch (...) {
    CatchPanic();
    if (waiter) {
      if (!expected) waiter->Expect(Clock::now());
      waiter->Post(ErrSendCacheClose);
    }
  }
}

std::shared_ptr<SendPacket> SendQueue::NewPacket(std::string bs, std::chrono::nanoseconds timeout) {
  uint64_t id;
  std::string target;
  {
    std::lock_guard l(lock_);
    id = ++cursorID_;
    if (id % 500 == 0) target = targetName_;
  }
  if (timeout == std::chrono::nanoseconds::zero()) timeout = defaultTimeout_;
  if (id % 500 == 0) {
    if (LeveledLogger* l = Log()) {
      l->Warn("[P2pSendRecs] objctID:%d target:%s totalCnt:%d leftCnt:%d", objctID_, target, id,
              Len());
    }
  }
  auto p = std::make_shared<SendPacket>();
  p->ID = id;
  p->timeout = Clock::now() + timeout;
  p->bs = std::move(bs);
  return p;
}

bool SendQueue::Place(const std::shared_ptr<SendPacket>& p, bool tracked, Error& err) {
  const uint64_t id = p->ID;
  if (SendShortcut* sc = shortcut_.load(std::memory_order_acquire)) {
    bool idle;
    {
      std::lock_guard l(queueMu_);
      if (closed_ || cancelled_) {
        err = ErrSendCacheClose;
        return false;
      }
      idle = queue_.empty();
    }
    // With frames queued the sender waits its turn behind them.
    if (idle) {
      switch (sc->TryWrite(p, err)) {
        case SendShortcut::Outcome::Written:
          return false;
        case SendShortcut::Outcome::HandedOff: {
          if (tracked) {
            std::lock_guard l(mapMu_);
            packetMap_.emplace(id, p);
          }
          // A close since the check above found no waiter to tell: the packet's own sender
          // sees the flag as it waits, a waiter is told here.
          if (cancelled_ && p->waiter) p->Post(ErrSendCacheClose);
          return true;
        }
        case SendShortcut::Outcome::Queue:
          break;
      }
    }
  }
  if (tracked) {
    std::lock_guard l(mapMu_);
    packetMap_.emplace(id, p);
  }
  {
    std::lock_guard l(queueMu_);
    Error refused;
    if (closed_ || cancelled_) {
      refused = ErrSendCacheClose;
    } else if (queue_.size() >= cache_) {
      refused = ErrSendCacheFull;
    }
    if (refused) {
      if (tracked) {
        std::lock_guard m(mapMu_);
        packetMap_.erase(id);
      }
      err = refused;
      return false;
    }
    queue_.push_back(p);
  }
  queueChanged_.notify_one();
  TellReady();
  return true;
}

Error SendQueue::Wait(const std::shared_ptr<SendPacket>& p) {
  Error result;
  {
    std::unique_lock l(p->mu);
    // A packet a worker has taken waits for the worker's result: a session closed by a peer that
    // has read the frame must not report the frame as unsent. The worker's write ends soon, as
    // the connection closes before the queue is destroyed.
    auto done = [&] { return p->resultErr.has_value() || (cancelled_ && !p->taken); };
    // A deadline already passed needs no wait (which would cost a timer round trip).
    if (!done() && Clock::now() < p->timeout) p->changed.wait_until(l, p->timeout, done);
    if (p->resultErr) {
      result = *p->resultErr;
    } else if (cancelled_ && !p->taken) {
      result = ErrSendCacheClose;
    } else {
      result = ErrSendTimeout;
    }
  }
  std::lock_guard l(mapMu_);
  packetMap_.erase(p->ID);
  return result;
}

void SendPacket::Post(Error err) {
  {
    std::lock_guard l(mu);
    if (resultErr) return;
    resultErr = err;
  }
  changed.notify_all();
  if (waiter) waiter->Post(err);
}

void SendQueue::WakeWorker() {
  auto p = std::make_shared<SendPacket>();
  p->flushOnly = true;
  {
    std::lock_guard l(queueMu_);
    if (closed_) return;
    queue_.push_back(std::move(p));
  }
  queueChanged_.notify_one();
  TellReady();
}

std::shared_ptr<SendPacket> SendQueue::Next() {
  std::shared_ptr<SendPacket> p;
  {
    std::unique_lock l(queueMu_);
    queueChanged_.wait(l, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return nullptr;
    p = std::move(queue_.front());
    queue_.pop_front();
  }
  MarkTaken(*p);
  return p;
}

std::shared_ptr<SendPacket> SendQueue::TryNext() {
  std::shared_ptr<SendPacket> p;
  {
    std::lock_guard l(queueMu_);
    if (queue_.empty()) return nullptr;
    p = std::move(queue_.front());
    queue_.pop_front();
  }
  MarkTaken(*p);
  return p;
}

// Marked under the lock the sender checks under: a sender either waits for this worker's
// result, or returned before the worker could begin the write.
void SendQueue::MarkTaken(SendPacket& p) {
  std::lock_guard l(p.mu);
  p.taken = true;
}

void SendQueue::SetResult(uint64_t id, Error err) {
  std::shared_ptr<SendPacket> p;
  {
    std::lock_guard l(mapMu_);
    auto it = packetMap_.find(id);
    if (it == packetMap_.end()) return;
    p = it->second;
  }
  p->Post(std::move(err));
}

void SendQueue::Destroy() {
  {
    std::lock_guard l(queueMu_);
    closed_ = true;
  }
  queueChanged_.notify_all();
  cancelled_ = true;
  std::vector<std::shared_ptr<SendPacket>> queued;
  {
    std::lock_guard l(mapMu_);
    for (auto& [id, p] : packetMap_) {
      if (p->waiter) {
        queued.push_back(p);
        continue;
      }
      // Taking the packet's lock orders this wake-up after a sender's check of the flag.
      std::lock_guard pl(p->mu);
      p->changed.notify_all();
    }
  }
  // A sender that did not wait on the slot hears of the close through its waiter.
  for (auto& p : queued) p->Post(ErrSendCacheClose);
  TellReady();
}

void SendQueue::SetTargetName(std::string name) {
  std::lock_guard l(lock_);
  targetName_ = std::move(name);
}

std::string SendQueue::TargetName() const {
  std::lock_guard l(lock_);
  return targetName_;
}

size_t SendQueue::Len() const {
  std::lock_guard l(queueMu_);
  return queue_.size();
}

}  // namespace quellnet::engine
