#pragma once

// The send queue of one session: senders add a frame without waiting for room and wait until a
// send worker has written it, it failed, or their time ran out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/error/error.h"
#include "quellnet/engine/conn.h"
#include "quellnet/engine/send_waiter.h"

namespace quellnet::engine {

inline constexpr int64_t SendQueueCacheNum = 100000;
inline constexpr std::chrono::nanoseconds SendTimeOut = std::chrono::seconds(10);

extern const platform::error::Error ErrSendCacheFull;   // "send cache full error"
extern const platform::error::Error ErrSendCacheClose;  // "send cache close"
extern const platform::error::Error ErrSendTimeout;     // "send timeout error"

struct SendPacket {
  uint64_t ID = 0;
  Clock::time_point timeout;
  std::string bs;

  // Carries no frame: it only wakes a send worker, which then finishes a frame that a sender
  // left half-written.
  bool flushOnly = false;

  // The one-slot result holder: the first result posted is kept.
  std::mutex mu;
  std::condition_variable changed;
  std::optional<platform::error::Error> resultErr;
  // A sender that queued the frame without waiting on the slot; it hears the first result too.
  std::shared_ptr<SendWaiter> waiter;
  // Guarded by mu: a send worker has taken the packet, and posts its result. The write may have
  // reached the peer already, so the queue's destruction does not end its sender's wait.
  bool taken = false;

  // Posts to the slot; a post to a full slot is dropped.
  void Post(platform::error::Error err);
};

// A way for a sender to write its frame itself, at once, when it need not wait for the
// connection; the send workers take the rest.
class SendShortcut {
 public:
  enum class Outcome {
    Written,    // the frame is written, or failed: the result is in err
    Queue,      // not written: the frame goes to the queue
    HandedOff,  // partly written: the packet's result comes through its slot
  };
  virtual ~SendShortcut() = default;
  virtual Outcome TryWrite(const std::shared_ptr<SendPacket>& p, platform::error::Error& err) = 0;
};

class SendReady {
 public:
  virtual ~SendReady() = default;
  virtual void Ready() = 0;
};

class SendQueue {
 public:
  // defaultTimeout is what a call with a timeout of 0 gets (SendTimeOut unless scaled).
  SendQueue(int64_t cache, std::string name, std::chrono::nanoseconds defaultTimeout = SendTimeOut);
  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  platform::error::Error AddAndWaitTimeout(std::string bs, std::chrono::nanoseconds timeout);
  // Adds a frame as AddAndWaitTimeout does, in the same order with the other senders' frames,
  // but returns at once: the result goes to the waiter, or nowhere without one. owner keeps the
  // queue alive until the waiter has ended.
  void AddQueued(std::string bs, std::chrono::nanoseconds timeout,
                 const std::shared_ptr<SendWaiter>& waiter, std::shared_ptr<void> owner);

  // The next packet for a send worker, waiting for one; nullptr once the queue is destroyed and
  // empty. The worker owes the packet a result: its sender waits for it past Destroy, within the
  // sender's own time.
  std::shared_ptr<SendPacket> Next();
  // As Next, for a writer that must not wait (an event loop): nullptr when nothing is queued.
  std::shared_ptr<SendPacket> TryNext();
  // Told of every packet queued and of Destroy, by the thread that did it, for a writer that
  // does not wait in Next; set once.
  void SetReady(SendReady* r) { ready_.store(r, std::memory_order_release); }
  void SetResult(uint64_t id, platform::error::Error err);
  void Destroy();
  // Senders try the shortcut while nothing is queued; set once, before senders use it.
  void SetShortcut(SendShortcut* s) { shortcut_.store(s, std::memory_order_release); }
  // Queues a flushOnly packet, past the cache bound, unless the queue is destroyed.
  void WakeWorker();

  void SetTargetName(std::string name);
  std::string TargetName() const;
  uint64_t ObjctID() const { return objctID_; }
  size_t Len() const;

 private:
  platform::error::Error AddAndWait(std::string bs, std::chrono::nanoseconds timeout);
  std::shared_ptr<SendPacket> NewPacket(std::string bs, std::chrono::nanoseconds timeout);
  static void MarkTaken(SendPacket& p);
  // Writes the frame at once or queues it. True when its result comes through its slot later
  // (then it is in packetMap_ when tracked); false when err is the result.
  bool Place(const std::shared_ptr<SendPacket>& p, bool tracked, platform::error::Error& err);
  platform::error::Error Wait(const std::shared_ptr<SendPacket>& p);

  const std::string name_;
  const uint64_t objctID_;
  const size_t cache_;
  const std::chrono::nanoseconds defaultTimeout_;

  mutable std::mutex lock_;  // cursorID_ and targetName_
  uint64_t cursorID_ = 0;
  std::string targetName_;

  mutable std::mutex queueMu_;
  std::condition_variable queueChanged_;
  std::deque<std::shared_ptr<SendPacket>> queue_;
  bool closed_ = false;

  std::mutex mapMu_;
  std::unordered_map<uint64_t, std::shared_ptr<SendPacket>> packetMap_;

  std::atomic<bool> cancelled_{false};
  std::atomic<SendShortcut*> shortcut_{nullptr};
  std::atomic<SendReady*> ready_{nullptr};
  void TellReady() {
    if (SendReady* r = ready_.load(std::memory_order_acquire)) r->Ready();
  }
};

}  // namespace quellnet::engine
