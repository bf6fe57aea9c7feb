// A session on an event loop: its reads, its writes and its timers run there, and what may wait
// (handlers, callbacks, a close) goes to the engine's pool.

#include "quellnet/engine/link_loop.h"

#include <algorithm>
#include <cstring>

#include "platform/net/net.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/link_session.h"
#include "quellnet/engine/panic.h"

namespace quellnet::engine {

using platform::error::Error;
using platform::error::Is;

namespace {

// Reads land in one buffer per loop thread, so that an idle session holds none; a body this
// large or more goes straight into its frame.
constexpr size_t kScratch = 64 << 10;
// Reads one session takes before the loop's other work gets its turn.
constexpr int kReadsPerTurn = 16;
// One gather write takes at most this many frames, or about this many bytes.
constexpr size_t kBatchFrames = 64;
constexpr size_t kBatchBytes = 256 << 10;

}  // namespace

boost::asio::steady_timer& LinkSession::SideTimer() { return ls_->side; }

void LinkSession::OffLoop(std::function<void()> fn) {
  // After the dispatches of the frames read before it: behind them on the loop's thread when
  // they wait there.
  if (ls_) {
    LoopFlush();
    if (loop_->HandingOver() && loop_->RunAfterHandler(fn, &ls_->spill)) return;
  }
  engine_.pool().Submit(std::move(fn));
}

void LinkSession::LoopFlush() {
  LoopState& ls = *ls_;
  if (ls.toPool.empty()) return;
  // Every hand-off to another thread costs a wake-up, which on a busy machine waits for a slice:
  // the frames of a read run on the loop's thread, in order, once this handler has returned, and
  // the loop goes to the thread that stands by only if they take long; those not started then go
  // to the pool. A lone frame that a pool thread is watching for goes there, unless frames of
  // this turn already wait on the loop's thread. On a connection whose writes all go through the
  // loop, a handler's reply would take the loop from this thread at once: the pool runs those.
  // While dispatches of this session wait in the pool, the next ones go behind them there.
  Pool& pool = engine_.pool();
  size_t onLoop = 0;
  const bool handing = loop_->HandingOver();
  const bool behind = !handing && ls.queued.load(std::memory_order_acquire) > 0;
  size_t counted = 0;
  if (!handing && !behind && ls.toPool.size() == 1) {
    std::function<void()> lone = ls.Counted(std::move(ls.toPool.front()));
    if (pool.SubmitIfWatched(lone)) {
      ls.toPool.clear();
      return;
    }
    // Counted wherever it runs: on the loop's thread, later flushes of this turn follow it there.
    ls.toPool.front() = std::move(lone);
    counted = 1;
  }
  if (!behind && writeConn_->CanWriteNow()) {
    while (onLoop < ls.toPool.size() && loop_->RunAfterHandler(ls.toPool[onLoop], &ls.spill)) {
      onLoop++;
    }
  }
  for (size_t i = std::max(onLoop, counted); i < ls.toPool.size(); i++) {
    ls.toPool[i] = ls.Counted(std::move(ls.toPool[i]));
  }
  pool.SubmitAll(std::span(ls.toPool).subspan(onLoop));
  ls.toPool.clear();
}

void LinkSession::LoopStart() {
  LoopIo* io = writeConn_->Loop();
  loop_ = io->loop();
  ls_ = std::make_unique<LoopState>(loop_->context(), engine_.pool());
  ls_->pending = writeConn_->TakeReadAhead();
  loopIo_.store(io, std::memory_order_release);
  // Frames queued before this are written by the first pump.
  sendQueue_.SetReady(this);
  loop_->Post([self = shared_from_this()] {
    self->StartSideLoop();
    self->LoopPump();
    self->LoopReadMore();
  });
}

void LinkSession::Ready() {
  if (ls_->kicked.exchange(true)) return;
  loop_->Post([self = shared_from_this()] {
    self->ls_->kicked = false;
    self->LoopPump();
  });
}

// Reading.

void LinkSession::LoopReadMore() {
  LoopState& ls = *ls_;
  if (ls.paused || ls.readEnded) return;
  if (loopIo_.load(std::memory_order_relaxed)->Messages()) return LoopReadMessage();
  // What a read dispatched goes to the pool before the next read, and before this returns.
  ls.batching = true;
  struct Flush {
    LinkSession* s;
    ~Flush() {
      s->LoopFlush();
      s->ls_->batching = false;
    }
  } flush{this};
  if (!ls.pending.empty()) {
    std::string held = std::move(ls.pending);
    ls.pending.clear();
    std::string_view in = held;
    if (!LoopConsume(in)) {
      if (!ls.readEnded) ls.pending.assign(in);
      return;
    }
  }
  thread_local std::unique_ptr<char[]> scratch;
  if (!scratch) scratch = std::make_unique_for_overwrite<char[]>(kScratch);
  // A stream's own buffer of what it received, handed over and decoded where it lies.
  thread_local std::string taken;
  LoopIo* io = loopIo_.load(std::memory_order_relaxed);
  for (int reads = 0; reads < kReadsPerTurn; reads++) {
    // A large body's rest is read into its frame, which grows with what arrives.
    const bool direct = ls.need > 0 && ls.need - ls.filled >= kScratch;
    // A stream that hands its buffer over receives a large body's rest onto the frame itself,
    // which it holds between reads (ls.frame is empty then), possibly with the frames after it.
    const bool takes = io->TakesWhole();
    std::span<uint8_t> into;
    if (direct && !takes) {
      if (ls.frame.size() == ls.filled) {
        const size_t grown = std::min(ls.need, std::max(ls.filled + kScratch, ls.filled * 2));
        ls.frame.resize_and_overwrite(grown, [grown](char*, size_t) { return grown; });
      }
      into = {reinterpret_cast<uint8_t*>(ls.frame.data()) + ls.filled, ls.frame.size() - ls.filled};
    } else if (!direct) {
      into = {reinterpret_cast<uint8_t*>(scratch.get()), kScratch};
    }
    taken.clear();
    const bool whole = !direct && takes;
    auto n = !takes ? io->ReadNow(into) : io->TakeNow(direct ? ls.frame : taken);
    if (!n) return LoopReadEnd(n.error());
    if (*n == 0) {
      io->AsyncWaitReadable([self = shared_from_this()] { self->LoopReadMore(); });
      return;
    }
    if (direct) {
      ls.filled += *n;
      if (ls.filled < ls.need) continue;
      std::string rest;
      if (ls.frame.size() > ls.need) {
        rest.assign(ls.frame, ls.need);
        ls.frame.resize(ls.need);
      }
      std::string frame = std::move(ls.frame);
      ls.frame = std::string();
      ls.filled = ls.need = 0;
      auto p = RecvWsPackageTaking(std::move(frame));
      if (!p) return LoopReadEnd(p.error());
      std::string_view in = rest;
      if (!LoopPacket(std::move(*p))) {
        if (!ls.readEnded) ls.pending.assign(in);
        return;
      }
      LoopFlush();
      if (!LoopConsume(in)) {
        if (!ls.readEnded) ls.pending.assign(in);
        return;
      }
      LoopFlush();
      if (loop_->HandingOver()) break;
      continue;
    }
    std::string_view in = whole ? std::string_view(taken) : std::string_view(scratch.get(), *n);
    if (!LoopConsume(in)) {
      if (!ls.readEnded) ls.pending.assign(in);
      return;
    }
    LoopFlush();
    // The frames of this read run before the next read: the frames read meanwhile would wait for
    // them, and memory would hold them all.
    if (loop_->HandingOver()) break;
  }
  loop_->Post([self = shared_from_this()] { self->LoopReadMore(); });
}

bool LinkSession::LoopConsume(std::string_view& in) {
  LoopState& ls = *ls_;
  while (!in.empty()) {
    if (ls.filled == 0 && in.size() >= 8) {
      // A whole frame in what was read is decoded where it lies.
      auto size = FrameLength(in.data());
      if (!size) {
        LoopReadEnd(size.error());
        return false;
      }
      if (in.size() - 8 >= *size) {
        auto p = RecvWsPackage(in.substr(0, 8 + *size));
        in.remove_prefix(8 + *size);
        if (!p) {
          LoopReadEnd(p.error());
          return false;
        }
        if (!LoopPacket(std::move(*p))) return false;
        continue;
      }
    }
    // A frame in pieces: its length first, then as much of its body as is here.
    const size_t want = ls.need > 0 ? ls.need - ls.filled : 8 - ls.filled;
    const size_t take = std::min(want, in.size());
    ls.frame.resize(ls.filled);
    if (ls.need > 0 && ls.frame.capacity() < ls.filled + take) {
      // Grown as the direct reads grow it, capped at the frame: a frame just over the scratch
      // size then takes one allocation, not a doubling and a copy for its last bytes.
      ls.frame.reserve(
          std::min(ls.need, std::max({ls.filled + take, ls.filled + kScratch, ls.filled * 2})));
    }
    ls.frame.append(in.data(), take);
    ls.filled += take;
    in.remove_prefix(take);
    if (ls.need == 0) {
      if (ls.filled < 8) continue;
      auto size = FrameLength(ls.frame.data());
      if (!size) {
        LoopReadEnd(size.error());
        return false;
      }
      ls.need = static_cast<size_t>(8 + *size);
    }
    if (ls.filled < ls.need) continue;
    std::string frame = std::move(ls.frame);
    ls.frame = std::string();
    ls.filled = ls.need = 0;
    auto p = RecvWsPackageTaking(std::move(frame));
    if (!p) {
      LoopReadEnd(p.error());
      return false;
    }
    if (!LoopPacket(std::move(*p))) return false;
  }
  return true;
}

bool LinkSession::LoopPacket(Packet p) {
  OnFrame();
  if (p.MsgID == MSGID_heartbeat) {
    const bool go = OnHeartbeat(p);
    if (side_ == Side::Accepted) {
      LoopWriteDirect(HeartbeatFrame(0), [weak = weak_from_this()](Error err) {
        auto self = weak.lock();
        if (!err || !self) return;
        if (self->row_.logEveryHeartbeatFailure || !NormalHeartbeatEnd(err)) {
          if (LeveledLogger* l = Log()) l->Warn(self->row_.heartbeatReplyFailure, err.Text());
        }
        self->OffLoop([self] { self->Close(); });
      });
    }
    return go;
  }
  OnData();
  p.Session = shared_from_this();
  MsgHandler handler = HandlerOrLog(p.MsgID);
  if (!handler) return true;
  return Dispatch(std::move(p), std::move(handler));
}

void LinkSession::LoopResume() {
  LoopState& ls = *ls_;
  if (!ls.paused) return;
  std::function<void()> work;
  {
    std::lock_guard l(parkMu_);
    work.swap(parked_);
  }
  // A closing session has dropped what it had not started, and reads on to meet the closed
  // connection.
  if (work && !closing()) {
    if (!budget_->TryTakeOrPark([this] { return ResumeWake(); })) {
      std::lock_guard l(parkMu_);
      if (!closing()) {
        parked_ = std::move(work);
        return;
      }
    } else {
      // Ahead of the frames read next, on the same way as they go.
      ls.toPool.push_back(std::move(work));
      LoopFlush();
    }
  }
  ls.paused = false;
  LoopReadMore();
}

void LinkSession::LoopReadEnd(Error end) {
  LoopState& ls = *ls_;
  ls.readEnded = true;
  // The stream ended inside a frame.
  if (ls.filled > 0 && Is(end, ErrEndOfStream)) end = ErrUnexpectedEnd;
  ls.frame = std::string();
  ls.pending = std::string();
  LogReadEnd(end);
  LoopStopTimers();
  OffLoop([self = shared_from_this()] {
    self->Close();
    self->AfterRecv();
  });
}

void LinkSession::LoopStopTimers() { ls_->side.cancel(); }

// Writing.

void LinkSession::LoopWriteDirect(std::string frame, std::function<void(Error)> done) {
  ls_->direct.push_back({std::move(frame), std::move(done)});
  LoopPump();
}

void LinkSession::LoopPump() {
  LoopState& ls = *ls_;
  if (ls.writing) return;
  const bool queued = !ls.writerEnded;
  if (ls.direct.empty() && (!queued || sendQueue_.Len() == 0)) {
    // Nothing queued; a frame's rest that a sender left comes with a wake-up packet.
    std::lock_guard l(writeMu_);
    if (!writeRest_) return;
  }
  // The write exclusion, which a sender writing its own frame, or a thread writing one directly,
  // may hold: never waited for here; whoever holds it pumps again as it leaves.
  std::shared_ptr<SendPacket> rest;
  size_t from = 0;
  {
    std::lock_guard l(writeMu_);
    if (writing_) {
      loopWantsWrite_ = true;
      return;
    }
    writing_ = true;
    writingMayWait_ = true;
    rest = std::move(writeRest_);
    from = writeRestFrom_;
  }
  ls.batch.clear();
  size_t bytes = 0;
  if (rest) {
    bytes += rest->bs.size() - from;
    ls.batch.push_back({std::move(rest), true, {}});
  }
  while (!ls.direct.empty() && ls.batch.size() < kBatchFrames) {
    ls.batch.push_back({nullptr, false, std::move(ls.direct.front())});
    ls.direct.pop_front();
  }
  while (queued && ls.batch.size() < kBatchFrames && bytes < kBatchBytes) {
    auto p = sendQueue_.TryNext();
    if (!p) break;
    if (workersLeft_.load() <= 0) {
      // Every writer has failed and the session is closing: the frame is never written.
      sendQueue_.SetResult(p->ID, ErrSendCacheClose);
      ls.writerEnded = true;
      break;
    }
    if (p->flushOnly) continue;
    if (row_.dropLateFrames && Clock::now() > p->timeout) {
      sendQueue_.SetResult(p->ID, ErrSendTimeout);
      continue;
    }
    bytes += p->bs.size();
    ls.batch.push_back({std::move(p), false, {}});
  }
  // The pieces point into the items, which the vector no longer moves; a queued frame's owner
  // goes with it, for a connection that keeps the frame past the write.
  ls.pieces.clear();
  thread_local std::vector<std::shared_ptr<const void>> keep;
  keep.clear();
  for (auto& it : ls.batch) {
    if (it.packet) {
      ls.pieces.push_back(it.rest ? std::string_view(it.packet->bs).substr(from)
                                  : std::string_view(it.packet->bs));
      keep.push_back(it.packet);
    } else {
      ls.pieces.push_back(it.direct.frame);
      keep.emplace_back();
    }
  }
  if (ls.batch.empty()) {
    LeaveWrite();
    if (ls.writerEnded) CloseConnection();
    return;
  }
  ls.writing = true;
  ls.timedOut = false;
  // A write not done by its deadline closes the connection, and with it the session: the peer
  // no longer reads, and the stream is out of step.
  ls.writeDeadline.expires_after(engine_.settings().heartBeat_timeout);
  ls.writeDeadline.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || !self->ls_->writing) return;
    self->ls_->timedOut = true;
    self->CloseConnection();
  });
  loopIo_.load(std::memory_order_relaxed)
      ->AsyncWriteKept(ls.pieces, keep, [self = shared_from_this()](Error err) {
        self->LoopWritten(std::move(err));
      });
  keep.clear();
}

void LinkSession::LoopWritten(Error err) {
  LoopState& ls = *ls_;
  ls.writing = false;
  ls.writeDeadline.cancel();
  if (err && ls.timedOut) err = platform::net::ErrTimeout;
  std::vector<LoopState::Item> batch = std::move(ls.batch);
  ls.batch.clear();
  ls.pieces.clear();
  LeaveWrite();
  const auto now = Clock::now();
  for (auto& it : batch) {
    if (!it.packet) {
      if (it.direct.done) it.direct.done(err);
      continue;
    }
    if (it.rest) {
      it.packet->Post(err);
    } else {
      // A frame written after its sender's time counts as a time-out for that sender.
      sendQueue_.SetResult(it.packet->ID, !err && now > it.packet->timeout ? ErrSendTimeout : err);
    }
    if (err) {
      WorkerFailed(err);
      if (workersLeft_.load() <= 0) ls.writerEnded = true;
    }
  }
  if (ls.writerEnded) CloseConnection();
  LoopPump();
}

}  // namespace quellnet::engine
