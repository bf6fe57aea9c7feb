#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace wuzoim::filestore {

// A one-shot timer of the store, run by the one scheduler shared by every open store. Reset
// re-arms it (also after it fired); Stop disarms it and never waits for a callback that is
// already running, so a callback may take locks that the stopping thread holds.
class Timer {
 public:
  using Duration = std::chrono::nanoseconds;

  static std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn);

  // True when the timer was armed before the call.
  bool Reset(Duration d);
  bool Stop();

  struct State;
  explicit Timer(std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~Timer();

 private:
  std::shared_ptr<State> st_;
};

}  // namespace wuzoim::filestore
