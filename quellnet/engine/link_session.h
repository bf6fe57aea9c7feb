#pragma once

// The sessions once connected, built once over a frame connection and a transport row: the
// receive task, the send worker, heartbeats (dialling side), heartbeat replies and keep-alive
// (accepting side), dispatch, Send and Close. A connection that runs on an event loop (TCP,
// WebSocket) has these as the loop's reads, writes and timers instead of tasks (link_loop.cc,
// link_messages.cc).

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "quellnet/engine/budget.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/packet.h"
#include "quellnet/engine/router.h"
#include "quellnet/engine/send_queue.h"
#include "quellnet/engine/session.h"

namespace quellnet::engine {

class Engine;

// One connection as a session sees it.
class FrameConn {
 public:
  virtual ~FrameConn() = default;
  // One whole frame by the deadline; the session holds its write exclusion around the call. A
  // frame not written by then leaves the connection out of step.
  virtual platform::error::Error WriteFrame(std::string_view frame, Clock::time_point deadline) = 0;
  // Connections that can write without waiting (see ByteStream::WriteNow); WriteFrame of the
  // rest then finishes a frame that WriteNow took part of. The frame stays as it is, and may be
  // kept instead of copied (ByteStream::WriteFrameNow).
  virtual bool CanWriteNow() const { return false; }
  virtual platform::error::Result<size_t> WriteNow(std::shared_ptr<const std::string>) {
    return size_t{0};
  }
  // The next frame; only the session's receive task calls it.
  virtual platform::error::Result<Packet> ReadFrame() = 0;
  virtual void Close() = 0;
  virtual std::string RemoteAddr() const = 0;
  // A connection that runs on an event loop (see ByteStream::Loop): the session then has no
  // tasks of its own.
  virtual LoopIo* Loop() { return nullptr; }
  virtual std::string TakeReadAhead() { return {}; }
};

// Frames on a byte stream (TCP, a QUIC stream).
class StreamFrameConn final : public FrameConn {
 public:
  explicit StreamFrameConn(std::shared_ptr<ByteStream> s) : stream_(std::move(s)) {}
  platform::error::Error WriteFrame(std::string_view frame, Clock::time_point deadline) override {
    return stream_->WriteAllUntil(frame, deadline);
  }
  bool CanWriteNow() const override { return stream_->CanWriteNow(); }
  platform::error::Result<size_t> WriteNow(std::shared_ptr<const std::string> frame) override {
    return stream_->WriteFrameNow(std::move(frame));
  }
  platform::error::Result<Packet> ReadFrame() override { return RecvPackage(*stream_); }
  void Close() override { stream_->Close(); }
  std::string RemoteAddr() const override { return stream_->RemoteAddr(); }
  LoopIo* Loop() override { return stream_->Loop(); }
  std::string TakeReadAhead() override { return stream_->TakeReadAhead(); }
  ByteStream& Stream() { return *stream_; }

 private:
  std::shared_ptr<ByteStream> stream_;
};

// What differs by transport.
struct TransportRow {
  uint8_t connType;
  bool dropLateFrames;                     // workers do not write a frame past its deadline
  bool logEveryWorkerFailure;              // else not for a connection closed here or reset
  bool logEveryHeartbeatFailure;           // else not for closed here, reset or aborted here
  LogFormat<uint64_t> clientUnregistered;  // the message id
  LogFormat<uint64_t> serverUnregistered;
  // The defaults of the rest are TCP's.
  bool keepAlive = true;        // accepted sessions drop a peer silent for the keep-alive time
  bool duplicateFirst = false;  // a dial's duplicate test comes before its block test
  LogFormat<std::string> heartbeatReplyFailure = "loopSend error:%s";
  // Read ends, besides the normal ones, that end the session without a log line.
  bool (*quietReadEnd)(const platform::error::Error&) = nullptr;
  // The dialling side's refusals.
  const char* blockedError = "Connecting address is blocked ";
  // The peer's base58 name and machine id.
  LogFormat<std::string, std::string> duplicateError = "Node has been connect : %s  machineID: %s";
  const char* modeError = "do not match AddClientConn conn mod";
};

extern const TransportRow kTcpRow;

// A read that ended with no fault: the peer finished, this side closed, the peer reset.
bool NormalReadEnd(const platform::error::Error& err);
// A heartbeat write that failed because this side closed, the peer reset or this side aborted.
bool NormalHeartbeatEnd(const platform::error::Error& err);

enum class Side { Outgoing, Accepted };

struct LoopState;

class LinkSession : public sessionBase,
                    public std::enable_shared_from_this<LinkSession>,
                    private SendShortcut,
                    private SendReady {
 public:
  LinkSession(Engine& engine, uint64_t index, std::string areaName, Side side,
              const TransportRow& row);
  ~LinkSession() override;

  void Close() override;
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override;
  platform::error::Error Send(uint64_t msgID, std::optional<std::string_view> data,
                              std::optional<std::string_view> dataplus,
                              std::chrono::nanoseconds timeout) override;
  void SendQueued(uint64_t msgID, std::optional<std::string_view> data,
                  std::optional<std::string_view> dataplus, std::chrono::nanoseconds timeout,
                  const std::shared_ptr<SendWaiter>& waiter) override;
  void SetName(const std::string& name) override;
  bool SetTryIsClose(bool isClose);

  // The connection from the handshake on; the controller comes with it.
  void Attach(std::shared_ptr<FrameConn> conn);
  // Closes the connection of a session that is dropped before it is filed.
  void CloseConnection();
  void run();

  SendQueue& sendQueue() { return sendQueue_; }
  Controller& controller();
  Side side() const { return side_; }
  const TransportRow& row() const { return row_; }
  bool closing() const { return isClose_.load() != 0; }

  // The close permit: held while a connect callback runs. Hold fails on a closing session.
  bool HoldPermit();
  void GivePermit();
  // The callback has returned: gives the permit, then closes the session when the callback
  // failed or closed it meanwhile.
  void CallbackReturned(const platform::error::Error& err);
  // The session whose connect callback this thread runs, if any.
  static thread_local const LinkSession* runningCallback;

  platform::error::Error WriteDirect(std::string_view frame);

 protected:
  Engine& engine_;

  // Accepted TCP sessions: every frame re-arms the keep-alive.
  virtual void OnFrame() {}
  virtual void StartSideTask() = 0;
  // The same on the loop, for a session there: the side's timers.
  virtual void StartSideLoop() = 0;
  // The packet to handler, found when it was read. False when the session should read no more
  // for now (its peer's budget is full, see Budgeted).
  bool Dispatch(Packet p, MsgHandler handler);
  // Runs work on the pool within the peer's dispatch budget. A session on a thread of its own
  // waits for room; one on a loop cannot wait: it keeps the work, reads nothing more, and goes on
  // once the budget has room (false then). A closing session drops the work.
  bool Budgeted(std::function<void()> work);

  // A session on a loop.
  bool OnLoop() const { return loopIo_.load(std::memory_order_acquire) != nullptr; }
  // Its timer for heartbeats or the keep-alive; used on the loop only.
  boost::asio::steady_timer& SideTimer();
  // A frame written outside the send queue, before the queued ones; done on the loop.
  void LoopWriteDirect(std::string frame, std::function<void(platform::error::Error)> done);
  // Work that may wait (a close runs the close callback and waits for a connect callback), moved
  // off the loop to the pool.
  void OffLoop(std::function<void()> fn);
  // The peer's dispatch budget, for work on the engine's pool: the receive task waits for room
  // (which holds back this peer alone), and fails on a closing session; each unit taken is
  // given back when its work has ended.
  bool TakeBudget();
  void GiveBudget() { budget_->Give(); }
  void FinishClose();
  // Waits until the session closes or d passes; true when it closed.
  bool WaitClosedFor(std::chrono::nanoseconds d);

  std::mutex sigMu_;
  std::condition_variable sigCv_;
  bool closed_ = false;  // guarded by sigMu_; ends the heartbeat and keep-alive waits

 private:
  void recv();
  void loopSend();
  // A sender writes its own frame when the connection takes it at once.
  Outcome TryWrite(const std::shared_ptr<SendPacket>& p, platform::error::Error& err) override;
  // The write exclusion. Entering first finishes the frame a sender left half-written.
  void EnterWrite(FrameConn& c);
  void LeaveWrite();
  // A failed write of a queued frame: it ends one of the send workers.
  void WorkerFailed(const platform::error::Error& err);
  void handlerProcess(Packet& p, const MsgHandler& handler);
  // The end of the reading, logged unless it is a normal one.
  void LogReadEnd(const platform::error::Error& end);
  // The message's handler; none is logged.
  MsgHandler HandlerOrLog(uint64_t msgID);
  // The packet's handling on the pool, the budget given back after.
  std::function<void()> DispatchWork(Packet p, MsgHandler handler);

  // The loop side (link_loop.cc).
  void LoopStart();
  void Ready() override;  // the send queue has a packet
  void LoopReadMore();
  // Takes frames from in; false when reading stops (in then holds what is left).
  bool LoopConsume(std::string_view& in);
  bool LoopPacket(Packet p);
  // A connection of messages: one read under way at a time (link_messages.cc).
  void LoopReadMessage();
  void LoopMessage(platform::error::Error err);
  void LoopReadEnd(platform::error::Error end);
  void LoopResume();
  // Hands the dispatches of what was read on, to the loop's thread or the pool.
  void LoopFlush();
  // For the budget to keep while the session's dispatch is held back: resumes the session on its
  // loop, unless it has gone.
  std::function<void()> ResumeWake();
  void LoopPump();
  void LoopWritten(platform::error::Error err);
  void LoopStopTimers();
  // Writes one frame with the write deadline; a frame not written by then closes the connection,
  // and with it the session: the peer no longer reads, and the stream is out of step.
  platform::error::Error WriteWithDeadline(FrameConn& c, std::string_view frame);
  // False as Dispatch's is.
  virtual bool OnHeartbeat(const Packet& p) = 0;
  virtual void OnData() {}
  virtual void AfterRecv() {}

  const uint64_t index_;
  const Side side_;
  const TransportRow& row_;
  SendQueue sendQueue_;
  std::atomic<uint32_t> isClose_{0};

  mutable std::mutex connMu_;
  std::shared_ptr<FrameConn> conn_;
  std::unique_ptr<ControllerImpl> controller_;
  // The connection the writers use, fixed when the session starts.
  std::shared_ptr<FrameConn> writeConn_;
  // Send workers not yet ended by a write failure; 0 until the session starts.
  std::atomic<int> workersLeft_{0};

  std::mutex writeMu_;
  std::condition_variable writeFree_;
  bool writing_ = false;                   // guarded by writeMu_
  bool writingMayWait_ = false;            // guarded by writeMu_: the writer may wait on the peer
  std::shared_ptr<SendPacket> writeRest_;  // guarded by writeMu_: a frame not yet whole
  size_t writeRestFrom_ = 0;               // guarded by writeMu_

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  bool permitHeld_ = false;
  bool closeAfterCallback_ = false;

  // The peer's, fixed when the session starts (under connMu_; the session's tasks read it
  // without, as they start after).
  std::shared_ptr<DispatchBudget> budget_;

  // A session on a loop: fixed when it starts. The loop goes after what runs on it.
  std::shared_ptr<platform::net::Loop> loop_;
  std::atomic<LoopIo*> loopIo_{nullptr};
  std::unique_ptr<LoopState> ls_;
  // The dispatch the budget holds back on the loop. It holds the session, so a close drops it
  // (a closing session drops what it has not started): a loop that stops before it resumes the
  // session leaves no cycle.
  std::mutex parkMu_;
  std::function<void()> parked_;
  bool loopWantsWrite_ = false;  // guarded by writeMu_: the loop found the exclusion taken
};

}  // namespace quellnet::engine
