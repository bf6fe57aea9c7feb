#include "platform/net/loop.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

namespace platform::net {

namespace {

// How long a loop that ran out of work watches for more: about a round trip to a peer on the
// same host, so that a reply costs the loop no wake-up, and short beside a quiet session's gaps.
constexpr auto kLoopWatch = std::chrono::microseconds(50);

// A thread's processor time in nanoseconds, from the thread's clock; -1 when it cannot be read
// (the thread has ended).
int64_t ThreadCpu(clockid_t clock) {
  timespec ts;
  if (clock_gettime(clock, &ts) != 0) return -1;
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// The loop whose handed-over work this thread runs, while it runs it.
thread_local Loop* runningAway = nullptr;

unsigned MostWatching() {
  const unsigned n = std::thread::hardware_concurrency() / 2;
  return n < 1 ? 1 : n;
}

}  // namespace

bool Spin::Enter(Clock::time_point now) {
  if (Off(now)) return false;
  if (watching_.fetch_add(1, std::memory_order_relaxed) >= MostWatching()) {
    watching_.fetch_sub(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Spin::Leave(bool lost, Clock::time_point now) {
  watching_.fetch_sub(1, std::memory_order_relaxed);
  if (!lost) {
    if (offFor_.load(std::memory_order_relaxed) != 0) offFor_.store(0, std::memory_order_relaxed);
    return;
  }
  // A loss soon after the last time off doubles it. Watchers that lose at once race here; any
  // of their outcomes will do.
  const Clock::rep last = offFor_.load(std::memory_order_relaxed);
  const bool soon =
      now.time_since_epoch().count() < offUntil_.load(std::memory_order_relaxed) + 2 * last;
  Clock::rep off = soon && last > 0 ? 2 * last : Clock::duration(kOff).count();
  off = std::min<Clock::rep>(off, Clock::duration(kOffAtMost).count());
  offFor_.store(off, std::memory_order_relaxed);
  offUntil_.store(now.time_since_epoch().count() + off, std::memory_order_relaxed);
}

void Spin::Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

void Spin::Yield() { std::this_thread::yield(); }

bool Loop::Lead() {
  // One handler at a time, so that a hand-off runs its work as soon as its handler returns; the
  // loop watches for a moment before each sleep.
  while (!handing_) {
    if (ctx_.poll_one() > 0) continue;
    if (owner_->spin_.Watch(kLoopWatch, [&] { return ctx_.poll_one() > 0; })) continue;
    if (ctx_.run_one() == 0) return false;
  }
  return true;
}

std::function<void()> Loop::NextHanded() {
  std::lock_guard l(handMu_);
  // Work that cannot be spilled runs here in any case.
  if (handed_.empty() || (away_.load() != kAway && handed_.front().spill)) return nullptr;
  std::function<void()> fn = std::move(handed_.front().fn);
  handed_.pop_front();
  return fn;
}

void Loop::SpillHanded() {
  std::deque<Handed> left;
  {
    std::lock_guard l(handMu_);
    // Work that cannot be spilled is alone in its turn, and stays for the thread that is away.
    if (handed_.empty() || !handed_.front().spill) return;
    left.swap(handed_);
  }
  // Runs of work for the same spill go together, in their order.
  std::vector<std::function<void()>> run;
  for (size_t i = 0; i < left.size();) {
    Spill* spill = left[i].spill;
    run.clear();
    for (; i < left.size() && left[i].spill == spill; i++) run.push_back(std::move(left[i].fn));
    if (spill) spill->Take(run);
  }
}

void Loop::Serve(bool lead) {
  clockid_t cpuClock;
  if (pthread_getcpuclockid(pthread_self(), &cpuClock) != 0) cpuClock = CLOCK_THREAD_CPUTIME_ID;
  for (;;) {
    if (!lead) {
      std::unique_lock l(handMu_);
      handCv_.wait(l, [&] { return leadAsked_ || ending_; });
      if (!leadAsked_) return;
      leadAsked_ = false;
      away_.store(kLeading);
    }
    lead = true;
    // What the thread that is away has not started goes first, before anything read now.
    SpillHanded();
    bool handed;
    try {
      handed = Lead();
    } catch (...) {
      // A handler that throws would end the loop for every connection on it: it is dropped,
      // and the loop goes on.
      continue;
    }
    if (!handed) return;
    handing_ = false;
    awayThread_.store(static_cast<int>(gettid()), std::memory_order_relaxed);
    awayClock_.store(cpuClock, std::memory_order_relaxed);
    awayCpu_.store(ThreadCpu(cpuClock), std::memory_order_relaxed);
    const auto since = Spin::Clock::now();
    awaySince_.store(since.time_since_epoch().count(), std::memory_order_relaxed);
    away_.store(kAway);
    owner_->WatchAway(*this, since);
    runningAway = this;
    while (std::function<void()> fn = NextHanded()) {
      try {
        fn();
      } catch (...) {
      }
    }
    runningAway = nullptr;
    int was = kAway;
    // Back before the watcher gave the loop away: this thread leads on, and the other stands by
    // still. Back before the other has begun to lead (on a busy machine it may wait long for a
    // processor): this one takes the lead back. Else this one stands by.
    lead = away_.compare_exchange_strong(was, kLeading);
    std::lock_guard l(handMu_);
    if (!lead && leadAsked_) {
      leadAsked_ = false;
      away_.store(kLeading);
      lead = true;
    }
    standing_ = true;
  }
}

bool Loop::AwayTooLong(Spin::Clock::time_point since, Spin::Clock::time_point now) const {
  const auto away = now - since;
  if (away < kAwayLimit) return false;
  if (away >= kAwayBusyLimit) return true;
  // Work that has had a processor for most of the time is long: the loop goes on without it.
  const int64_t cpu = ThreadCpu(awayClock_.load(std::memory_order_relaxed)) -
                      awayCpu_.load(std::memory_order_relaxed);
  if (cpu < 0 || std::chrono::nanoseconds(2 * cpu) >= away) return true;
  // Else the thread sleeps, waiting for something (a peer, its session's next frame), or waits
  // for a processor; the state follows the name, which is in parentheses and may hold any byte.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d/stat",
                awayThread_.load(std::memory_order_relaxed));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return true;
  buf[n] = 0;
  const char* end = std::strrchr(buf, ')');
  return !end || end[1] != ' ' || end[2] != 'R';
}

bool Loop::HoldAway() {
  if (runningAway != this) return false;
  int was = kAway;
  return away_.compare_exchange_strong(was, kHeld);
}

void Loop::LetGo() {
  away_.store(kAway);
  if (postedHeld_.exchange(false)) (void)TakeOver();
}

bool Loop::TakeOver() {
  int was = kAway;
  if (!away_.compare_exchange_strong(was, kTakenOver)) return false;
  {
    std::lock_guard l(handMu_);
    leadAsked_ = true;
  }
  handCv_.notify_all();
  return true;
}

bool Loop::RunAfterHandler(std::function<void()>& fn, Spill* spill) {
  if (!InThisThread()) return false;
  std::lock_guard l(handMu_);
  if (ending_) return false;
  if (handing_) {
    if (!spill || handed_.empty() || !handed_.back().spill) return false;
  } else if (standing_) {
    standing_ = false;
  } else if (standby_.joinable()) {
    return false;
  } else {
    try {
      standby_ = std::thread([this] { Serve(false); });
    } catch (const std::system_error&) {
      return false;
    }
  }
  handed_.push_back({std::move(fn), spill});
  handing_ = true;
  return true;
}

void Loop::ArmAway(Spin::Clock::time_point now, std::chrono::nanoseconds after) {
  if (awayTimer_ < 0) return;
  awayRing_.store((now + after).time_since_epoch().count(), std::memory_order_relaxed);
  const auto sec = std::chrono::duration_cast<std::chrono::seconds>(after);
  itimerspec t{};
  t.it_value.tv_sec = static_cast<time_t>(sec.count());
  t.it_value.tv_nsec = static_cast<long>((after - sec).count());
  (void)timerfd_settime(awayTimer_, 0, &t, nullptr);
}

void Loops::WatchAway(Loop& lp, Spin::Clock::time_point now) {
  if (!watcherUp_.load(std::memory_order_acquire)) {
    std::lock_guard l(watchMu_);
    if (watchStop_.load() || watchPoll_ < 0) return;
    if (!watcher_.joinable()) {
      try {
        watcher_ = std::thread([this] { Watcher(); });
      } catch (const std::system_error&) {
        // No watcher: the work runs, and the loop waits for it.
        return;
      }
    }
    watcherUp_.store(true, std::memory_order_release);
  }
  // Setting a timer is a system call, and on a virtual machine a costly one, made before the
  // handed work runs: a ring due at least the limit from now will do, as the watcher, finding the
  // loop away for less than the limit, sets the timer again for the rest. A leader away too
  // long is then looked at within twice the limit, as a watcher ticking every limit would.
  const Spin::Clock::time_point ring(
      Spin::Clock::duration(lp.awayRing_.load(std::memory_order_relaxed)));
  if (ring - now < Loop::kAwayLimit) lp.ArmAway(now, 2 * Loop::kAwayLimit);
}

void Loops::Watcher() {
  pthread_setname_np(pthread_self(), kWatcherName);
  epoll_event events[16];
  for (;;) {
    const int n = epoll_wait(watchPoll_, events, 16, -1);
    if (watchStop_.load()) return;
    if (n < 0) continue;  // a signal
    const auto now = Spin::Clock::now();
    for (int i = 0; i < n; i++) {
      auto* lp = static_cast<Loop*>(events[i].data.ptr);
      if (!lp) continue;
      uint64_t rang;
      if (::read(lp->awayTimer_, &rang, sizeof rang) != sizeof rang) continue;  // set again since
      const int away = lp->away_.load();
      // A loop held by its handed-over work is not given away; it is looked at again a tick later,
      // as the work may go on after the hold.
      if (away == Loop::kHeld) {
        lp->ArmAway(now, Loop::kAwayTick);
        continue;
      }
      if (away != Loop::kAway) continue;
      const Spin::Clock::time_point since(
          Spin::Clock::duration(lp->awaySince_.load(std::memory_order_relaxed)));
      // Still away, and not yet too long: looked at again when the limit is reached, and then a
      // tick later each time.
      if (lp->AwayTooLong(since, now)) {
        (void)lp->TakeOver();
      } else {
        const auto left = since + Loop::kAwayLimit - now;
        lp->ArmAway(now, left > Spin::Clock::duration::zero() ? left : Loop::kAwayTick);
      }
    }
  }
}

Loops::Loops(int threads) {
  size_t n = threads > 0 ? static_cast<size_t>(threads) : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; i++) {
    loops_.push_back(std::make_shared<Loop>());
    guards_.push_back(boost::asio::make_work_guard(loops_.back()->ctx_));
  }
  // Without them the loops run all the same, and a leader that is away waits for its work.
  watchPoll_ = epoll_create1(EPOLL_CLOEXEC);
  watchEnd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (watchPoll_ >= 0 && watchEnd_ >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    (void)epoll_ctl(watchPoll_, EPOLL_CTL_ADD, watchEnd_, &ev);
    for (auto& l : loops_) {
      l->awayTimer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
      if (l->awayTimer_ < 0) continue;
      ev.data.ptr = l.get();
      (void)epoll_ctl(watchPoll_, EPOLL_CTL_ADD, l->awayTimer_, &ev);
    }
  }
  for (auto& l : loops_) {
    l->owner_ = this;
    threads_.emplace_back([loop = l.get()] { loop->Serve(true); });
  }
}

Loops::~Loops() {
  Stop();
  // Dropping what is still queued destroys what the handlers hold, connections among them; no
  // other thread may destroy one of this loop's connections meanwhile, which is why Stop does
  // not do it.
  for (auto& l : loops_) {
    l->ctx_.shutdown();
    if (l->awayTimer_ >= 0) ::close(l->awayTimer_);
  }
  if (watchEnd_ >= 0) ::close(watchEnd_);
  if (watchPoll_ >= 0) ::close(watchPoll_);
}

const std::shared_ptr<Loop>& Loops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Loops::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& l : loops_) {
    std::lock_guard g(l->mu_);
    l->stopped_ = true;
  }
  guards_.clear();
  for (auto& l : loops_) {
    l->ctx_.stop();
    {
      std::lock_guard g(l->handMu_);
      l->ending_ = true;
    }
    l->handCv_.notify_all();
  }
  // A loop's first thread starts its second, so once the first has ended the second is there to
  // join or never comes.
  for (auto& t : threads_) t.join();
  for (auto& l : loops_) {
    if (l->standby_.joinable()) l->standby_.join();
  }
  {
    std::lock_guard l(watchMu_);
    watchStop_.store(true);
  }
  if (watchEnd_ >= 0) {
    const uint64_t one = 1;
    (void)::write(watchEnd_, &one, sizeof one);
  }
  if (watcher_.joinable()) watcher_.join();
  for (auto& l : loops_) l->ended_.store(true, std::memory_order_release);
}

}  // namespace platform::net
