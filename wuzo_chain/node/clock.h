#pragma once

// The production clock of a chain node: network time from the process's network clock, timers
// on the shared scheduler.

#include "platform/clock/clock.h"

namespace wuzo_chain::node {

class NtpClock final : public platform::clock::Clock {
 public:
  platform::clock::Duration Now() override;
  std::shared_ptr<platform::clock::Timer> AfterFunc(platform::clock::Duration d,
                                                    std::function<void()> fn) override;
  std::shared_ptr<platform::clock::Timer> Every(platform::clock::Duration period,
                                                std::function<void()> fn) override;
  bool WaitFor(platform::clock::Duration d, std::stop_token st) override;
};

}  // namespace wuzo_chain::node
