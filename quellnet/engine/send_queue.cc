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
  uint64_t id;
  std::string target;
  {
    std::lock_guard l(lock_);
    id = ++cursorID_;
    target = targetName_;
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
  {
    std::lock_guard l(mapMu_);
    packetMap_.emplace(id, p);
  }
  auto forget = [&] {
    std::lock_guard l(mapMu_);
    packetMap_.erase(id);
  };
  {
    std::lock_guard l(queueMu_);
    if (closed_ || cancelled_) {
      forget();
      return ErrSendCacheClose;
    }
    if (queue_.size() >= cache_) {
      forget();
      return ErrSendCacheFull;
    }
    queue_.push_back(p);
  }
  queueChanged_.notify_one();

  Error result;
  {
    std::unique_lock l(p->mu);
    auto done = [&] { return p->resultErr.has_value() || cancelled_; };
    // A deadline already passed needs no wait (which would cost a timer round trip).
    if (!done() && Clock::now() < p->timeout) p->changed.wait_until(l, p->timeout, done);
    if (p->resultErr) {
      result = *p->resultErr;
    } else if (cancelled_) {
      result = ErrSendCacheClose;
    } else {
      result = ErrSendTimeout;
    }
  }
  forget();
  return result;
}

std::shared_ptr<SendPacket> SendQueue::Next() {
  std::unique_lock l(queueMu_);
  queueChanged_.wait(l, [&] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return nullptr;
  auto p = std::move(queue_.front());
  queue_.pop_front();
  return p;
}

void SendQueue::SetResult(uint64_t id, Error err) {
  std::shared_ptr<SendPacket> p;
  {
    std::lock_guard l(mapMu_);
    auto it = packetMap_.find(id);
    if (it == packetMap_.end()) return;
    p = it->second;
  }
  {
    std::lock_guard l(p->mu);
    if (p->resultErr) return;
    p->resultErr = std::move(err);
  }
  p->changed.notify_all();
}

void SendQueue::Destroy() {
  {
    std::lock_guard l(queueMu_);
    closed_ = true;
  }
  queueChanged_.notify_all();
  cancelled_ = true;
  std::lock_guard l(mapMu_);
  for (auto& [id, p] : packetMap_) {
    // Taking the packet's lock orders this wake-up after a sender's check of the flag.
    std::lock_guard pl(p->mu);
    p->changed.notify_all();
  }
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
