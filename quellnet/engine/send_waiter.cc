/*
 * Collects the results of frames sent to several sessions and holds one caller until a success, a
 * full set of results or the latest deadline.
 */
#include "quellnet/engine/send_waiter.h"

#include "quellnet/engine/send_queue.h"

namespace quellnet::engine {

using platform::error::Error;

void SendWaiter::Expect(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard l(mu_);
  expected_++;
  if (deadline > deadline_) deadline_ = deadline;
}

void SendWaiter::Post(const Error& err) {
  {
    std::lock_guard l(mu_);
    got_++;
    if (err) {
      last_ = err;
    } else {
      written_ = true;
    }
  }
  changed_.notify_all();
}

void SendWaiter::OnEnd(std::function<void()> release) {
  std::lock_guard l(mu_);
  release_.push_back(std::move(release));
}

Error SendWaiter::Wait() {
  Error result;
  std::vector<std::function<void()>> release;
  {
    std::unique_lock l(mu_);
    // With nothing expected, 0 >= 0 holds and Wait returns at once with the empty last_.
    auto done = [&] { return written_ || got_ >= expected_; };
    if (!done() && std::chrono::steady_clock::now() < deadline_) {
      changed_.wait_until(l, deadline_, done);
    }
    if (!written_) result = got_ >= expected_ ? last_ : ErrSendTimeout;
    // Swapped out under the lock, so a callback runs once and may itself call the waiter without
    // deadlock.
    release.swap(release_);
  }
  for (auto& r : release) r();
  return result;
}

}  // namespace quellnet::engine
