/*
 * Runs tasks on threads and ties the timers, waits and tasks of one owner together so that they
 * can be ended as a group. ThreadStarter keeps a list of threads, while a Scope wraps another
 * clock and starter and counts what it hands them in a State shared with the wrapped functions.
 * Close marks that state closed, requests the stop, stops the timers and then waits for both
 * counts to reach zero. A count is raised under the same lock that guards the closed flag, so work
 * is either refused or waited for.
 */
#include "platform/clock/clock.h"

#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>

namespace platform::clock {

void PrintFault(std::exception_ptr e) {
  std::string text = "unknown fault";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    text = ex.what();
  } catch (...) {
  }
  std::fprintf(stderr, "task stopped abnormally: %s\n", text.c_str());
}

ThreadStarter::~ThreadStarter() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closing_ = true;
    // Only the thread handles move out. The list entries stay, because a running task still writes
    // done through its iterator, and it needs mu_ for that, so the joins below happen unlocked.
    for (auto& t : tasks_) threads.push_back(std::move(t.thread));
  }
  stop_.request_stop();
  for (auto& t : threads) t.join();
}

void ThreadStarter::ReapLocked(std::vector<std::thread>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool ThreadStarter::Start(std::function<void(std::stop_token)> fn) {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
    ReapLocked(finished);
    auto it = tasks_.emplace(tasks_.end());
    // The new thread marks its entry under the lock held here, so the entry is complete first.
    it->thread = std::thread([this, it, fn = std::move(fn), token = stop_.get_token()]() mutable {
      try {
        fn(token);
      } catch (...) {
        (onFault_ ? onFault_ : PrintFault)(std::current_exception());
      }
      // Drops the captures before the lock is taken and the entry is marked, since their
      // destructors may call back into the starter.
      fn = nullptr;
      std::lock_guard l(mu_);
      it->done = true;
    });
  }
  for (auto& t : finished) t.join();
  return true;
}

bool Scope::State::Enter() {
  std::lock_guard lock(mu);
  if (closed) return false;
  inflight++;
  return true;
}

void Scope::State::Leave() {
  std::lock_guard lock(mu);
  if (--inflight == 0) idle.notify_all();
}

void Scope::State::Report(std::exception_ptr e) { (onFault ? onFault : PrintFault)(e); }

Scope::Scope(Clock& clock, TaskStarter& starter, FaultHandler onFault)
    : clock_(clock), starter_(starter) {
  state_->onFault = std::move(onFault);
}

std::function<void()> Scope::Guard(std::function<void()> fn) {
  // Holds the state rather than the scope, so a run that comes after the scope is gone still finds
  // closed set and returns.
  return [state = state_, fn = std::move(fn)] {
    if (!state->Enter()) return;
    try {
      fn();
    } catch (...) {
      state->Report(std::current_exception());
    }
    state->Leave();
  };
}

std::shared_ptr<Timer> Scope::Track(std::shared_ptr<Timer> t) {
  bool closed;
  {
    std::lock_guard lock(state_->mu);
    std::erase_if(state_->timers, [](const std::weak_ptr<Timer>& w) { return w.expired(); });
    state_->timers.push_back(t);
    closed = state_->closed;
  }
  // The timer was armed before it was listed. If Close swapped the list out first, it missed this
  // one, so it is stopped here.
  if (closed) t->Stop();
  return t;
}

std::shared_ptr<Timer> Scope::AfterFunc(Duration d, std::function<void()> fn) {
  return Track(clock_.AfterFunc(d, Guard(std::move(fn))));
}

std::shared_ptr<Timer> Scope::Every(Duration period, std::function<void()> fn) {
  return Track(clock_.Every(period, Guard(std::move(fn))));
}

bool Scope::WaitFor(Duration d, std::stop_token st) {
  std::stop_source either;
  std::stop_callback byCaller(st, [&] { either.request_stop(); });
  std::stop_callback byScope(state_->stop.get_token(), [&] { either.request_stop(); });
  return clock_.WaitFor(d, either.get_token());
}

bool Scope::Start(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    // Counted before the starter is asked, so a Close in between waits for the task; done() takes
    // the count back if the starter refuses.
    state_->running++;
  }
  auto done = [state = state_] {
    std::lock_guard lock(state->mu);
    if (--state->running == 0) state->idle.notify_all();
  };
  bool started =
      starter_.Start([state = state_, fn = std::move(fn), done](std::stop_token base) mutable {
        {
          // Tasks share the scope's token, so a task that a closing scope wakes already sees
          // it stopped; a starter that stops its tasks stops the whole scope.
          std::stop_callback byStarter(base, [state] { state->stop.request_stop(); });
          try {
            fn(state->stop.get_token());
          } catch (...) {
            state->Report(std::current_exception());
          }
          // The captures go before done() lets Close return, since they may refer to things the
          // owner destroys next.
          fn = nullptr;
        }
        done();
      });
  if (!started) done();
  return started;
}

void Scope::Close() {
  std::vector<std::weak_ptr<Timer>> timers;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    timers.swap(state_->timers);
  }
  // Stop callbacks run on this thread and Stop may lock the clock, so both happen with mu
  // released.
  state_->stop.request_stop();
  for (auto& w : timers) {
    if (auto t = w.lock()) t->Stop();
  }
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [&] { return state_->running == 0 && state_->inflight == 0; });
}

size_t Scope::RunningTasks() const {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

}  // namespace platform::clock
