#include "quellnet/engine/link_session.h"

#include "quellnet/engine/engine.h"
#include "quellnet/engine/link_loop.h"
#include "quellnet/engine/panic.h"

namespace quellnet::engine {

using platform::error::Error;
using platform::error::Is;

const TransportRow kTcpRow = {
    CONN_TYPE_TCP,
    true,
    false,
    false,
    "client The message is not registered, message number:%d",
    "server The message is not registered, message number\xef\xbc\x9a%d",
    true,
    false,
};

thread_local const LinkSession* LinkSession::runningCallback = nullptr;

namespace {

bool NormalWorkerEnd(const Error& err) { return Is(err, ErrClosedHere) || Is(err, ErrResetByPeer); }

}  // namespace

bool NormalReadEnd(const Error& err) {
  return Is(err, ErrEndOfStream) || Is(err, ErrClosedHere) || Is(err, ErrResetByPeer);
}

bool NormalHeartbeatEnd(const Error& err) {
  return Is(err, ErrClosedHere) || Is(err, ErrResetByPeer) || Is(err, ErrAbortedHere);
}

LinkSession::LinkSession(Engine& engine, uint64_t index, std::string areaName, Side side,
                         const TransportRow& row)
    : sessionBase(std::move(areaName), row.connType),
      engine_(engine),
      index_(index),
      side_(side),
      row_(row),
      sendQueue_(engine.settings().sendQueueCache, engine.name(), engine.settings().SendTimeOut) {}

LinkSession::~LinkSession() = default;

void LinkSession::Attach(std::shared_ptr<FrameConn> conn) {
  std::lock_guard l(connMu_);
  conn_ = std::move(conn);
  if (!controller_) controller_ = std::make_unique<ControllerImpl>(engine_);
}

Controller& LinkSession::controller() {
  std::lock_guard l(connMu_);
  return *controller_;
}

void LinkSession::CloseConnection() {
  std::shared_ptr<FrameConn> c;
  {
    std::lock_guard l(connMu_);
    c = conn_;
  }
  if (c) c->Close();
}

std::string LinkSession::GetRemoteHost() const {
  std::lock_guard l(connMu_);
  return conn_ ? conn_->RemoteAddr() : "";
}

void LinkSession::SetName(const std::string& name) {
  engine_.store().renameSession(index_, name);
  SetBaseName(name);
}

bool LinkSession::SetTryIsClose(bool isClose) {
  uint32_t from = isClose ? 0 : 1;
  return isClose_.compare_exchange_strong(from, isClose ? 1 : 0);
}

Error LinkSession::WriteDirect(std::string_view frame) {
  std::shared_ptr<FrameConn> c;
  {
    std::lock_guard l(connMu_);
    c = conn_;
  }
  if (!c) return ErrClosedHere;
  EnterWrite(*c);
  Error err = WriteWithDeadline(*c, frame);
  LeaveWrite();
  return err;
}

Error LinkSession::WriteWithDeadline(FrameConn& c, std::string_view frame) {
  const Clock::time_point deadline = Clock::now() + engine_.settings().heartBeat_timeout;
  Error err = c.WriteFrame(frame, deadline);
  if (err && Clock::now() >= deadline) CloseConnection();
  return err;
}

void LinkSession::EnterWrite(FrameConn& c) {
  std::shared_ptr<SendPacket> rest;
  size_t from;
  {
    std::unique_lock l(writeMu_);
    writeFree_.wait(l, [&] { return !writing_; });
    writing_ = true;
    writingMayWait_ = true;
    rest = std::move(writeRest_);
    from = writeRestFrom_;
  }
  if (!rest) return;
  Error err = WriteWithDeadline(c, std::string_view(rest->bs).substr(from));
  rest->Post(err);
  if (err) WorkerFailed(err);
}

void LinkSession::LeaveWrite() {
  bool pump;
  {
    std::lock_guard l(writeMu_);
    writing_ = false;
    pump = std::exchange(loopWantsWrite_, false);
  }
  writeFree_.notify_all();
  // The loop's writer found the exclusion taken and went on with other work: it goes on here.
  if (pump) loop_->Post([self = shared_from_this()] { self->LoopPump(); });
}

SendShortcut::Outcome LinkSession::TryWrite(const std::shared_ptr<SendPacket>& p, Error& err) {
  if (workersLeft_.load() <= 0) return Outcome::Queue;
  {
    // Another sender's write that does not wait is over in a moment, and waiting for it costs
    // less than the queue's two hand-offs; a writer that may wait on the peer is not waited for,
    // nor is a frame's rest that needs one.
    std::unique_lock l(writeMu_);
    writeFree_.wait(l, [&] { return !writing_ || writingMayWait_ || writeRest_; });
    if (writing_ || writeRest_) return Outcome::Queue;
    if (row_.dropLateFrames && Clock::now() > p->timeout) {
      err = ErrSendTimeout;
      return Outcome::Written;
    }
    writing_ = true;
    writingMayWait_ = false;
  }
  auto n = writeConn_->WriteNow(std::shared_ptr<const std::string>(p, &p->bs));
  if (n && *n > 0 && *n < p->bs.size()) {
    // The connection took part of the frame: the rest goes before any other write, by the next
    // writer, and a send worker is woken to be that writer.
    {
      std::lock_guard l(writeMu_);
      writeRest_ = p;
      writeRestFrom_ = *n;
    }
    LeaveWrite();
    sendQueue_.WakeWorker();
    return Outcome::HandedOff;
  }
  LeaveWrite();
  if (n && *n == 0) return Outcome::Queue;
  if (!n) {
    err = n.error();
    WorkerFailed(err);
  }
  // A result that comes after the sender's time counts as a time-out, as in the queue.
  if (Clock::now() > p->timeout) err = ErrSendTimeout;
  return Outcome::Written;
}

void LinkSession::WorkerFailed(const Error& err) {
  if (row_.logEveryWorkerFailure || !NormalWorkerEnd(err)) {
    if (LeveledLogger* l = Log()) l->Warn("loopSend error:%s", err.Text());
  }
  // The last worker's end closes the connection.
  if (workersLeft_.fetch_sub(1) == 1) CloseConnection();
}

Error LinkSession::Send(uint64_t msgID, std::optional<std::string_view> data,
                        std::optional<std::string_view> dataplus,
                        std::chrono::nanoseconds timeout) {
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) return frame.error();
  return sendQueue_.AddAndWaitTimeout(std::move(*frame), timeout);
}

void LinkSession::SendQueued(uint64_t msgID, std::optional<std::string_view> data,
                             std::optional<std::string_view> dataplus,
                             std::chrono::nanoseconds timeout,
                             const std::shared_ptr<SendWaiter>& waiter) {
  auto frame = MarshalPacket(msgID, data, dataplus);
  if (!frame) {
    if (waiter) {
      waiter->Expect(Clock::now());
      waiter->Post(frame.error());
    }
    return;
  }
  sendQueue_.AddQueued(std::move(*frame), timeout, waiter, shared_from_this());
}

void LinkSession::run() {
  auto self = shared_from_this();
  {
    std::lock_guard l(connMu_);
    writeConn_ = conn_;
    budget_ = engine_.PeerBudget(GetName(), GetMachineID());
  }
  workersLeft_ = engine_.settings().sendWorkers;
  if (writeConn_ && writeConn_->CanWriteNow()) sendQueue_.SetShortcut(this);
  if (writeConn_ && writeConn_->Loop()) return LoopStart();
  engine_.tasks().Start([self] { self->loopSend(); });
  engine_.tasks().Start([self] { self->recv(); });
  StartSideTask();
}

void LinkSession::loopSend() {
  // One writer stands for the workers: each write failure ends one of them, and the connection
  // closes once all have ended or the queue is gone.
  for (;;) {
    auto p = sendQueue_.Next();
    if (!p) break;
    if (workersLeft_.load() <= 0) {
      // Every writer has failed and the session is closing: the frame is never written.
      sendQueue_.SetResult(p->ID, ErrSendCacheClose);
      break;
    }
    if (p->flushOnly) {
      if (writeConn_) {
        EnterWrite(*writeConn_);
        LeaveWrite();
      }
      continue;
    }
    if (row_.dropLateFrames && Clock::now() > p->timeout) {
      sendQueue_.SetResult(p->ID, ErrSendTimeout);
      continue;
    }
    Error err = WriteDirect(p->bs);
    // A frame written after its sender's time counts as a time-out for that sender, whether or
    // not the sender is still waiting when the result comes.
    sendQueue_.SetResult(p->ID, !err && Clock::now() > p->timeout ? ErrSendTimeout : err);
    if (err) {
      WorkerFailed(err);
      if (workersLeft_.load() <= 0) break;
    }
  }
  CloseConnection();
}

void LinkSession::recv() {
  Guarded([&] {
    std::shared_ptr<FrameConn> c;
    {
      std::lock_guard l(connMu_);
      c = conn_;
    }
    Error end;
    while (c) {
      auto p = c->ReadFrame();
      if (!p) {
        end = p.error();
        break;
      }
      OnFrame();
      if (p->MsgID == MSGID_heartbeat) {
        (void)OnHeartbeat(*p);
        if (side_ == Side::Accepted) {
          Error err = WriteDirect(HeartbeatFrame(0));
          if (err) {
            if (row_.logEveryHeartbeatFailure || !NormalHeartbeatEnd(err)) {
              if (LeveledLogger* l = Log()) l->Warn(row_.heartbeatReplyFailure, err.Text());
            }
            break;
          }
        }
        continue;
      }
      OnData();
      p->Session = shared_from_this();
      MsgHandler handler = HandlerOrLog(p->MsgID);
      if (!handler) continue;
      (void)Dispatch(std::move(*p), std::move(handler));
    }
    LogReadEnd(end);
    Close();
    AfterRecv();
  });
}

void LinkSession::LogReadEnd(const Error& end) {
  if (!end || NormalReadEnd(end) || (row_.quietReadEnd && row_.quietReadEnd(end))) return;
  if (LeveledLogger* l = Log()) {
    if (side_ == Side::Outgoing) {
      l->Warn("network error Client:%s", end.Text());
    } else {
      l->Warn("network error ServerConn %s", end.Text());
    }
  }
}

MsgHandler LinkSession::HandlerOrLog(uint64_t msgID) {
  MsgHandler handler = engine_.router().GetHandler(GetAreaName(), msgID);
  if (!handler) {
    if (LeveledLogger* l = Log()) {
      if (side_ == Side::Outgoing) {
        l->Warn(row_.clientUnregistered, msgID);
      } else {
        l->Warn(row_.serverUnregistered, msgID);
      }
    }
  }
  return handler;
}

bool LinkSession::Dispatch(Packet p, MsgHandler handler) {
  return Budgeted(DispatchWork(std::move(p), std::move(handler)));
}

std::function<void()> LinkSession::DispatchWork(Packet p, MsgHandler handler) {
  // The handler found at the read goes with the packet: a second look-up per frame would take
  // the router's lock again and copy the handler once more.
  return [self = shared_from_this(), p = std::move(p), handler = std::move(handler)]() mutable {
    Guarded([&] { self->handlerProcess(p, handler); });
    handler = nullptr;
    p = Packet();  // what it held goes before the peer may send more
    self->GiveBudget();
  };
}

bool LinkSession::Budgeted(std::function<void()> work) {
  if (!OnLoop()) {
    if (TakeBudget()) engine_.pool().Submit(std::move(work));
    return true;
  }
  if (budget_->TryTakeOrPark([this] { return ResumeWake(); })) {
    ls_->toPool.push_back(std::move(work));
    if (!ls_->batching) LoopFlush();
    return true;
  }
  {
    std::lock_guard l(parkMu_);
    if (closing()) return true;  // dropped: reading goes on to meet the closed connection
    parked_ = std::move(work);
  }
  ls_->paused = true;
  return false;
}

std::function<void()> LinkSession::ResumeWake() {
  return [weak = weak_from_this()] {
    if (auto s = weak.lock()) s->loop_->Post([s] { s->LoopResume(); });
  };
}

// A closing session drops what it has not started.
bool LinkSession::TakeBudget() {
  return budget_->Take([&] { return closing(); });
}

void LinkSession::handlerProcess(Packet& p, const MsgHandler& handler) {
  auto interceptors = engine_.interceptor().getInterceptors();
  Controller& c = controller();
  for (auto& i : interceptors) {
    if (i->In(c, p)) return;
  }
  // The packet goes on by move to the last one that gets it: the handler when no interceptor
  // sees it after.
  if (interceptors.empty()) {
    handler(c, std::move(p));
    return;
  }
  handler(c, p);
  for (auto it = interceptors.rbegin(); it != interceptors.rend(); ++it) {
    if (std::next(it) == interceptors.rend()) {
      (*it)->Out(c, std::move(p));
    } else {
      (*it)->Out(c, p);
    }
  }
}

bool LinkSession::HoldPermit() {
  std::lock_guard l(gateMu_);
  if (closing()) return false;
  permitHeld_ = true;
  return true;
}

void LinkSession::GivePermit() {
  {
    std::lock_guard l(gateMu_);
    permitHeld_ = false;
  }
  gateCv_.notify_all();
}

void LinkSession::CallbackReturned(const Error& err) {
  bool deferred;
  {
    std::lock_guard l(gateMu_);
    permitHeld_ = false;
    deferred = closeAfterCallback_;
  }
  gateCv_.notify_all();
  if (deferred) {
    FinishClose();
  } else if (err) {
    Close();
  }
}

void LinkSession::Close() {
  if (!SetTryIsClose(true)) return;
  {
    std::unique_lock l(gateMu_);
    if (permitHeld_ && runningCallback == this) {
      // The connect callback closes its own session: the callback step finishes the close
      // once the callback has returned.
      closeAfterCallback_ = true;
      return;
    }
    gateCv_.wait(l, [&] { return !permitHeld_; });
  }
  FinishClose();
}

void LinkSession::FinishClose() {
  {
    std::lock_guard l(sigMu_);
    closed_ = true;
  }
  sigCv_.notify_all();
  auto [cb, found] = engine_.GetCloseCallback(GetAreaName());
  if (found) cb(shared_from_this());
  engine_.store().removeSession(GetAreaName(), *this);
  CloseConnection();
  sendQueue_.Destroy();
  if (OnLoop()) {
    std::function<void()> dropped;
    {
      std::lock_guard l(parkMu_);
      dropped.swap(parked_);
    }
    loop_->Post([self = shared_from_this()] { self->LoopStopTimers(); });
  }
  // A receive task waiting for its peer's budget drops its frame, and meets the closed
  // connection.
  std::shared_ptr<DispatchBudget> budget;
  {
    std::lock_guard l(connMu_);
    budget = budget_;
  }
  if (budget) budget->WakeAll();
}

bool LinkSession::WaitClosedFor(std::chrono::nanoseconds d) {
  std::unique_lock l(sigMu_);
  return sigCv_.wait_for(l, d, [&] { return closed_; });
}

}  // namespace quellnet::engine
