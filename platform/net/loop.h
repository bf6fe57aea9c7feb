#pragma once

// Event loops: a fixed set of Asio contexts, one thread each, that run the asynchronous side of
// connections made on them (see Conn's Async calls) and their timers. Owned by whoever runs
// the connections, never one per process, so that several owners live in one process.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::net {

// One loop. Connections and timers made on it hold it, so that it outlives them: its context
// goes with the last of them.
class Loop {
 public:
  boost::asio::io_context& context() { return ctx_; }
  // Runs fn on the loop; once the loop has stopped, drops it at once instead, so that what it
  // holds (a connection, which holds the loop) does not stay behind in a queue never run.
  template <class Fn>
  void Post(Fn&& fn) {
    std::lock_guard l(mu_);
    if (stopped_) return;
    boost::asio::post(ctx_, std::forward<Fn>(fn));
  }
  // True once the loop's thread has ended: nothing queued on it runs any more.
  bool Ended() const { return ended_.load(std::memory_order_acquire); }
  // True on the loop's own thread.
  bool InThisThread() { return ctx_.get_executor().running_in_this_thread(); }

 private:
  friend class Loops;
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

 private:
  std::vector<std::shared_ptr<Loop>> loops_;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<size_t> next_{0};
  bool stopped_ = false;
};

}  // namespace platform::net
