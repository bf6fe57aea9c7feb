/*
 * Adapts the network time source and the process's default scheduler to the platform clock
 * interface. Timers hand their duration straight to the scheduler and do not consult Now, while
 * WaitFor blocks the calling thread itself.
 */
#include "wuzo_chain/node/clock.h"

#include <condition_variable>
#include <mutex>

#include "platform/sched/scheduler.h"
#include "quellnet/ntp/ntp.h"

namespace wuzo_chain::node {

namespace {

class SchedTimer final : public platform::clock::Timer {
 public:
  explicit SchedTimer(std::shared_ptr<platform::sched::Timer> t) : t_(std::move(t)) {}
  bool Stop() override { return t_->Stop(); }
  bool Reset(platform::clock::Duration d) override { return t_->Reset(d); }

 private:
  std::shared_ptr<platform::sched::Timer> t_;
};

}  // namespace

platform::clock::Duration NtpClock::Now() {
  return std::chrono::duration_cast<platform::clock::Duration>(
      quellnet::ntp::GetNtpTime().time_since_epoch());
}

std::shared_ptr<platform::clock::Timer> NtpClock::AfterFunc(platform::clock::Duration d,
                                                            std::function<void()> fn) {
  return std::make_shared<SchedTimer>(
      platform::sched::Scheduler::Default().AfterFunc(d, std::move(fn)));
}

std::shared_ptr<platform::clock::Timer> NtpClock::Every(platform::clock::Duration period,
                                                        std::function<void()> fn) {
  return std::make_shared<SchedTimer>(
      platform::sched::Scheduler::Default().Every(period, std::move(fn)));
}

bool NtpClock::WaitFor(platform::clock::Duration d, std::stop_token st) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is constantly false, so a spurious wake-up does not end the wait: only d running
  // out or a stop request does. With a token stopped beforehand it returns at once.
  cv.wait_for(lock, st, d, [] { return false; });
  // A stop that arrives just as d runs out also gives false.
  return !st.stop_requested();
}

}  // namespace wuzo_chain::node
