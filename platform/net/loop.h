#pragma once

// Event loops: a fixed set of Asio contexts, one thread each, that run the asynchronous side of
// connections made on them (see Conn's Async calls) and their timers. Owned by whoever runs
// the connections, never one per process, so that several owners live in one process.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace platform::net {

// A thread that has run out of work may watch for more for a moment before it sleeps: where
// processors are to spare, the next event then costs no wake-up. Where they are short, a watcher
// only holds a processor that another thread wants, so a watcher that finds it lost its
// processor while watching turns watching off for every thread for a while, longer each time it
// happens again; and at most half the processors watch at once. Each engine's loops keep one.
class Spin {
 public:
  using Clock = std::chrono::steady_clock;
  // Calls found until it says true, for at most d: true then, else false. False at once, without
  // a call, while watching is off or enough threads watch.
  template <class Found>
  bool Watch(std::chrono::nanoseconds d, Found&& found);

  // A watcher's place, or none; at now.
  bool Enter(Clock::time_point now);
  // True while watching is off, at now.
  bool Off(Clock::time_point now) const {
    return now.time_since_epoch().count() < offUntil_.load(std::memory_order_relaxed);
  }
  // The place given back; lost when the watcher lost its processor meanwhile.
  void Leave(bool lost, Clock::time_point now);

  // The first part of a watch only pauses; after it each turn yields the processor.
  static constexpr auto kPaused = std::chrono::microseconds(10);
  // A watcher that went this long between two looks lost its processor.
  static constexpr auto kLost = std::chrono::microseconds(50);
  // Watching stays off this long after a loss, twice as long after each loss that follows
  // within that time, up to kOffAtMost.
  static constexpr auto kOff = std::chrono::milliseconds(10);
  static constexpr auto kOffAtMost = std::chrono::seconds(1);

  // One turn of a watch that does not give the processor up: a pause for the processor only.
  static void Relax();

 private:
  static void Yield();

  std::atomic<unsigned> watching_{0};
  std::atomic<Clock::rep> offUntil_{0};
  std::atomic<Clock::rep> offFor_{0};  // the last time off, or 0 after a watch not lost
};

template <class Found>
bool Spin::Watch(std::chrono::nanoseconds d, Found&& found) {
  const auto start = Clock::now();
  if (!Enter(start)) return false;
  bool lost = false, got = false;
  for (auto last = start, now = start; now - start < d; last = now) {
    if (found()) {
      got = true;
      break;
    }
    now - start < kPaused ? Relax() : Yield();
    now = Clock::now();
    if (now - last >= kLost) {
      lost = true;
      break;
    }
  }
  Leave(lost, Clock::now());
  return got;
}

class Loops;

// Where work handed over to a loop goes when the loop goes on without it.
class Spill {
 public:
  virtual void Take(std::span<std::function<void()>> fns) = 0;

 protected:
  ~Spill() = default;
};

// One loop. Connections and timers made on it hold it, so that it outlives them: its context
// goes with the last of them.
class Loop {
 public:
  boost::asio::io_context& context() { return ctx_; }
  // Runs fn on the loop; once the loop has stopped, drops it at once instead, so that what it
  // holds (a connection, which holds the loop) does not stay behind in a queue never run.
  // Work posted while the leading thread runs handed-over work goes to the thread that stands by
  // at once: that work may be waiting for it (a write of the handler's own session).
  template <class Fn>
  void Post(Fn&& fn) {
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      boost::asio::post(ctx_, std::forward<Fn>(fn));
    }
    const int away = away_.load();
    if (away == kAway) {
      (void)TakeOver();
    } else if (away == kHeld) {
      // The holder gives the loop away as it lets go, or has let go already.
      postedHeld_.store(true);
      if (away_.load() == kAway && postedHeld_.exchange(false)) (void)TakeOver();
    }
  }
  // True once the loop's thread has ended: nothing queued on it runs any more.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // True on the thread that runs the loop now.
  bool InThisThread() { return ctx_.get_executor().running_in_this_thread(); }
  // Called by a handler on the loop: runs fn on this thread once the handler has returned, so
  // that work which would otherwise wait for another thread to wake and take it starts at once.
  // The loop waits for it meanwhile, unless it takes long (kAwayLimit: it waits for a peer, say):
  // then the loop goes on on a second thread of its own that stood by, and the two take turns.
  // Work given with a spill joins the work handed over earlier in the same turn, and runs after
  // it in order; once the loop goes on without it, what has not started yet goes to the spill,
  // in order, before the loop runs anything else, so that work the first waits for is not held
  // behind it. False, with fn kept, off the loop's thread, when a handler of this turn has
  // already handed over work that cannot be spilled (or this fn cannot be and some was), when
  // the second thread is still running the work of an earlier turn, or once the loop stops.
  bool RunAfterHandler(std::function<void()>& fn, Spill* spill = nullptr);
  // True on the loop's thread while a handler of this turn has handed work over.
  bool HandingOver() { return InThisThread() && handing_; }
  // Runs fn as the loop's own thread would, true then: on that thread, or on the thread running
  // handed-over work while the loop waits for it, which keeps the loop meanwhile (a write straight
  // to a connection of the loop's, say). False, fn not run, anywhere else.
  template <class Fn>
  bool RunAsLoopThread(Fn&& fn) {
    if (InThisThread()) {
      fn();
      return true;
    }
    if (!HoldAway()) return false;
    fn();
    LetGo();
    return true;
  }

  // How long the loop waits for such work before it goes on without it, and how often that is
  // looked at.
  static constexpr auto kAwayLimit = std::chrono::microseconds(200);
  // A thread away for kAwayLimit that neither sleeps (waits for something) nor has had a
  // processor for most of that time waits for one, on a busy machine: giving the loop away then
  // would only add the wake-ups of two more threads (the one that stands by, a pool thread for
  // what was not started). It keeps the loop this long before it is given away all the same.
  static constexpr auto kAwayBusyLimit = std::chrono::milliseconds(2);
  static constexpr auto kAwayTick = std::chrono::microseconds(200);

 private:
  friend class Loops;
  // A thread's life on the loop: it leads (runs the context) or stands by, in turn with the
  // other, until the loop stops.
  void Serve(bool lead);
  // Runs the context until a handler hands work over (true) or the loop stops (false).
  bool Lead();
  // The loop, whose leading thread is away (for kAwayLimit, or work was posted meanwhile), goes
  // to the thread that stands by; false when the leader came back first, or it has gone already.
  bool TakeOver();

  enum : int { kLeading, kAway, kTakenOver, kHeld };
  // For RunAsLoopThread: the thread away keeps the loop from being given away (kAway to kHeld),
  // then lets go, giving it away if work was posted meanwhile.
  bool HoldAway();
  void LetGo();
  std::atomic<bool> postedHeld_{false};

  // Drops what is still queued, once the thread has ended: what the handlers held goes then,
  // not when the last connection does.
  struct Context : boost::asio::io_context {
    Context() : boost::asio::io_context(1) {}
    using boost::asio::execution_context::shutdown;
  };
  Context ctx_;
  std::mutex mu_;
  bool stopped_ = false;  // guarded by mu_
  std::atomic<bool> ended_{false};
  Loops* owner_ = nullptr;  // whose watcher looks at away_; set before the threads start
  // Work handed over and not started yet, in order: pushed by the leading thread's handlers,
  // taken by the thread that runs it or by the next leader, which spills it.
  struct Handed {
    std::function<void()> fn;
    Spill* spill;
  };
  // The next work for the thread that is away, unless the loop went on without it.
  std::function<void()> NextHanded();
  // What is left goes to its spills; at the start of each lead.
  void SpillHanded();
  std::deque<Handed> handed_;  // guarded by handMu_
  bool handing_ = false;       // on the leading thread only: handed_ has work of this turn
  std::atomic<int> away_{kLeading};
  std::atomic<std::chrono::steady_clock::rep> awaySince_{0};
  // The thread that is away: its kernel id, its processor time's clock, and that time as it
  // went away.
  std::atomic<int> awayThread_{0};
  std::atomic<int> awayClock_{0};
  std::atomic<int64_t> awayCpu_{0};
  // Whether the thread away since since should give the loop up at now.
  bool AwayTooLong(std::chrono::steady_clock::time_point since,
                   std::chrono::steady_clock::time_point now) const;
  // Rings for the watcher no sooner than kAwayLimit after a leader went away; each leader going
  // away sets it twice kAwayLimit ahead unless it is due later than kAwayLimit, so that while
  // hand-overs come and go it rings only once they stop, and wakes nobody meanwhile. The
  // watcher sets it again while a leader stays away. awayRing_ is when it was last set to ring.
  int awayTimer_ = -1;
  std::atomic<std::chrono::steady_clock::rep> awayRing_{0};
  void ArmAway(std::chrono::steady_clock::time_point now, std::chrono::nanoseconds after);
  std::mutex handMu_;
  std::condition_variable handCv_;
  bool standing_ = false;   // guarded by handMu_: a thread stands by, free to lead
  bool leadAsked_ = false;  // guarded by handMu_: the thread that stands by leads now
  bool ending_ = false;     // guarded by handMu_
  std::thread standby_;     // started with the first hand-over; joined by Loops::Stop
};

class Loops {
 public:
  // threads < 1 takes one per core.
  explicit Loops(int threads);
  // Stop, then what is still queued goes; each context goes with the last of its connections.
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The loops in turn, so that connections spread over them.
  const std::shared_ptr<Loop>& Next();
  size_t Size() const { return loops_.size(); }
  // Ends the threads once their current handlers return; what is queued stays until the
  // destructor, and work posted later is dropped as it comes.
  void Stop();

  // The name of the thread that watches for leaders away too long, as the system shows it.
  static constexpr const char* kWatcherName = "loops-watch";

 private:
  friend class Loop;
  // A loop's leader has gone away: its timer is armed, and the watcher, which sleeps until one
  // rings, is there to hear it.
  void WatchAway(Loop& lp, std::chrono::steady_clock::time_point now);
  void Watcher();
  Spin spin_;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;  // each loop's first thread
  std::atomic<size_t> next_{0};
  bool stopped_ = false;
  std::mutex watchMu_;
  std::atomic<bool> watchStop_{false};  // set under watchMu_
  std::atomic<bool> watcherUp_{false};
  int watchPoll_ = -1;   // the loops' away timers and watchEnd_
  int watchEnd_ = -1;    // rings the watcher out
  std::thread watcher_;  // started with the first hand-over, under watchMu_
};

}  // namespace platform::net
