#pragma once

// Frames queued on several sessions at once, without a task per frame: the sender goes on at
// the first frame written, or once every frame has failed or its time has run out.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/error/error.h"

namespace quellnet::engine {

class SendWaiter {
 public:
  SendWaiter() = default;
  SendWaiter(const SendWaiter&) = delete;
  SendWaiter& operator=(const SendWaiter&) = delete;

  // One more frame whose result is to come by the deadline.
  void Expect(std::chrono::steady_clock::time_point deadline);
  // The result of one expected frame.
  void Post(const platform::error::Error& err);
  // Runs when the wait has ended, without the waiter's lock: it lets go of what a queue keeps
  // for the frame's result.
  void OnEnd(std::function<void()> release);

  // Once, after every Expect: until a frame is written, every result has come, or the last
  // deadline has passed. No error on a success; else the last failure, or the send time-out
  // when some result did not come in time.
  platform::error::Error Wait();

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t expected_ = 0;
  size_t got_ = 0;
  bool written_ = false;
  platform::error::Error last_;
  std::chrono::steady_clock::time_point deadline_{};
  std::vector<std::function<void()>> release_;
};

}  // namespace quellnet::engine
