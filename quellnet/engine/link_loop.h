#pragma once

// What a session on an event loop keeps between the loop's calls: the frame being read, the
// work held back by the peer's budget, the writes under way and the timers. Used on the loop's
// thread only.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/net/loop.h"
#include "quellnet/engine/pool.h"
#include "quellnet/engine/send_queue.h"

namespace quellnet::engine {

struct LoopState {
  LoopState(boost::asio::io_context& ctx, Pool& pool)
      : spill(pool, *this), side(ctx), writeDeadline(ctx) {}

  // Reading: a frame that came in pieces (its length, then its body), and bytes read past a
  // frame that was held back.
  std::string frame;
  size_t filled = 0;  // of frame
  size_t need = 0;    // the whole frame's size once its length is in, else 0
  std::string pending;
  // Nothing is read while the budget holds a dispatch back (the session's parked work).
  bool paused = false;
  bool readEnded = false;
  // The dispatches of the frames in one read, which go on together; only while a read is being
  // taken apart (batching), else each goes at once.
  std::vector<std::function<void()>> toPool;
  bool batching = false;
  // Dispatches handed to the pool that have not begun (taken on the pool's threads): while there
  // are some, the next ones go behind them in the pool, not to the loop's thread, where they could
  // begin first.
  std::atomic<int> queued{0};
  // fn, counted in queued until it begins. It holds its session, and so this.
  std::function<void()> Counted(std::function<void()> fn) {
    queued.fetch_add(1, std::memory_order_relaxed);
    return [this, fn = std::move(fn)]() mutable {
      queued.fetch_sub(1, std::memory_order_release);
      fn();
    };
  }
  // Where dispatches that the loop's thread was to run go when the loop goes on without them.
  struct ToPool final : platform::net::Spill {
    ToPool(Pool& p, LoopState& s) : pool(p), state(s) {}
    void Take(std::span<std::function<void()>> fns) override {
      for (auto& fn : fns) fn = state.Counted(std::move(fn));
      pool.SubmitAll(fns);
    }
    Pool& pool;
    LoopState& state;
  } spill;

  // Writing: one gather write at a time, of frames from the direct list and the queue.
  // done holds the session weakly: what the session holds must not hold it.
  struct Direct {
    std::string frame;
    std::function<void(platform::error::Error)> done;
  };
  struct Item {
    std::shared_ptr<SendPacket> packet;  // a queued frame, or a frame's rest (rest)
    bool rest = false;
    Direct direct;
  };
  std::deque<Direct> direct;
  std::vector<Item> batch;
  std::vector<std::string_view> pieces;
  bool writing = false;
  bool writerEnded = false;
  bool timedOut = false;
  std::atomic<bool> kicked{false};  // a pump is posted

  boost::asio::steady_timer side;  // heartbeats or the keep-alive
  boost::asio::steady_timer writeDeadline;
};

}  // namespace quellnet::engine
