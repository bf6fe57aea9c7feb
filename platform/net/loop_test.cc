#include "platform/net/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <span>
#include <thread>

#include "platform/net/net.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using platform::error::Error;
using platform::error::Result;

// A listener on one loop accepting onto another, and a blocking client.
struct LoopPair {
  Loops loops{2};
  std::unique_ptr<Listener> lis;
  std::unique_ptr<Conn> client, served;
  LoopPair() {
    auto l = Listener::Listen("127.0.0.1", 0, loops.Next());
    EXPECT_TRUE(l.has_value());
    lis = std::move(*l);
    std::promise<Result<std::unique_ptr<Conn>>> accepted;
    auto into = loops.Next();
    auto on = lis->loop();
    lis->AsyncAccept(into, [&, on](Result<std::unique_ptr<Conn>> c) {
      EXPECT_TRUE(on->InThisThread());
      accepted.set_value(std::move(c));
    });
    auto d = Dial("127.0.0.1", lis->Port(), 3s);
    EXPECT_TRUE(d.has_value());
    client = std::move(*d);
    auto a = accepted.get_future().get();
    EXPECT_TRUE(a.has_value());
    served = std::move(*a);
    EXPECT_EQ(served->loop(), into);
  }
};

// Reads what the connection has on its loop until want bytes have come, or it ends.
void ReadOnLoop(Conn& c, std::string& got, size_t want, std::promise<Error>& end) {
  c.AsyncWaitReadable([&c, &got, want, &end] {
    uint8_t buf[4096];
    for (;;) {
      auto n = c.ReadNow(buf);
      if (!n) return end.set_value(n.error());
      if (*n == 0) return ReadOnLoop(c, got, want, end);
      got.append(reinterpret_cast<char*>(buf), *n);
      if (got.size() >= want) return end.set_value(Error());
    }
  });
}

TEST(Loops, AcceptReadAndGatherWrite) {
  LoopPair p;
  // More than a socket buffer holds, in three pieces, so the write waits for the reader.
  const std::string a(3 << 20, 'a'), b = "-", c(2 << 20, 'c');
  const std::string_view pieces[] = {a, b, c};
  std::promise<Error> written;
  boost::asio::post(p.served->loop()->context(),
                    [&] { p.served->AsyncWrite(pieces, [&](Error e) { written.set_value(e); }); });
  std::string got(a.size() + b.size() + c.size(), '\0');
  EXPECT_FALSE(p.client->ReadExact({reinterpret_cast<uint8_t*>(got.data()), got.size()}));
  EXPECT_FALSE(written.get_future().get());
  EXPECT_EQ(got, a + b + c);

  ASSERT_FALSE(p.client->WriteAll("hello"));
  std::string read;
  std::promise<Error> end;
  boost::asio::post(p.served->loop()->context(), [&] { ReadOnLoop(*p.served, read, 5, end); });
  EXPECT_FALSE(end.get_future().get());
  EXPECT_EQ(read, "hello");
}

TEST(Loops, EndsReachTheLoop) {
  {
    // The peer's end wakes a waiting read, which then reads the end.
    LoopPair p;
    std::string read;
    std::promise<Error> end;
    boost::asio::post(p.served->loop()->context(), [&] { ReadOnLoop(*p.served, read, 1, end); });
    p.client->Close();
    EXPECT_EQ(end.get_future().get(), ErrEndOfStream);
  }
  {
    // A close here from another thread wakes both a waiting read and a write the peer holds up.
    LoopPair p;
    std::string read;
    std::promise<Error> end, written;
    const std::string big(16 << 20, 'x');
    const std::string_view pieces[] = {big};
    boost::asio::post(p.served->loop()->context(), [&] {
      ReadOnLoop(*p.served, read, 1, end);
      p.served->AsyncWrite(pieces, [&](Error e) { written.set_value(e); });
    });
    std::this_thread::sleep_for(50ms);
    p.served->Close();
    EXPECT_EQ(end.get_future().get(), ErrClosed);
    EXPECT_EQ(written.get_future().get(), ErrClosed);
    std::promise<Error> late;
    boost::asio::post(p.served->loop()->context(),
                      [&] { p.served->AsyncWrite(pieces, [&](Error e) { late.set_value(e); }); });
    EXPECT_EQ(late.get_future().get(), ErrClosed);
  }
  {
    // Closing the listener ends its waiting accept.
    Loops loops(1);
    auto l = Listener::Listen("127.0.0.1", 0, loops.Next());
    ASSERT_TRUE(l.has_value());
    std::promise<Result<std::unique_ptr<Conn>>> accepted;
    (*l)->AsyncAccept(loops.Next(), [&](auto c) { accepted.set_value(std::move(c)); });
    std::this_thread::sleep_for(20ms);
    (*l)->Close();
    auto r = accepted.get_future().get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), ErrClosed);
  }
}

TEST(Loops, StopDropsWhatIsQueuedAndConnectionsOutliveIt) {
  auto held = std::make_shared<int>(0);
  std::unique_ptr<Conn> c;
  {
    LoopPair p;
    c = std::move(p.served);
    p.loops.Stop();
    // Queued behind the loop's back after the stop: never run, and dropped with what it holds
    // when the loops go.
    boost::asio::post(c->loop()->context(), [held] { *held = 1; });
    EXPECT_EQ(held.use_count(), 2);
    // Posted through the loop: dropped at once.
    c->loop()->Post([held] { *held = 2; });
    EXPECT_EQ(held.use_count(), 2);
  }
  EXPECT_EQ(*held, 0);
  EXPECT_EQ(held.use_count(), 1);
  // The connection keeps its loop's context: closing and dropping it is safe.
  c->Close();
  c.reset();
}

// Work a handler hands over runs on the loop's thread after the handler; work that waits hands
// the loop to its second thread, which runs what comes meanwhile and hands nothing over while the
// first still runs its work; off the loop, twice in one handler, or once stopped, nothing is taken.
TEST(Loops, HandlersHandWorkOverAndTheLoopGoesOnWhileItWaits) {
  Loops loops(1);
  auto loop = loops.Next();
  std::function<void()> off = [] {};
  EXPECT_FALSE(loop->RunAfterHandler(off));
  EXPECT_TRUE(off);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<std::string> order;
  std::promise<bool> secondTaken, keptFirst;
  std::promise<void> started;
  std::shared_future<void> workStarted = started.get_future().share();
  std::string seen;
  std::thread::id handler, worker;
  loop->Post([&] {
    handler = std::this_thread::get_id();
    std::function<void()> work = [&] {
      worker = std::this_thread::get_id();
      seen += "work ";
      started.set_value();
      // Waits for a handler that only a loop that went on can run; bounded, so that a failing
      // run ends.
      (void)released.wait_for(20s);
      order.set_value(seen);
    };
    EXPECT_TRUE(loop->RunAfterHandler(work));
    std::function<void()> again = [] {};
    keptFirst.set_value(!loop->RunAfterHandler(again) && again);
    seen += "handler ";
    loop->Post([&] {
      // The thread that stood by runs the loop now; the first still runs its work.
      std::function<void()> more = [] {};
      secondTaken.set_value(loop->RunAfterHandler(more) || !more);
      workStarted.wait();
      seen += "meanwhile ";
      release.set_value();
    });
  });
  EXPECT_TRUE(keptFirst.get_future().get());
  EXPECT_FALSE(secondTaken.get_future().get());
  EXPECT_EQ(order.get_future().get(), "handler work meanwhile ");
  EXPECT_EQ(worker, handler);

  // Once the first thread has finished its work it stands by, and takes work again.
  std::promise<void> ran;
  std::function<void()> handOver = [&] {
    std::function<void()> work = [&] { ran.set_value(); };
    if (!loop->RunAfterHandler(work)) loop->Post(handOver);
  };
  loop->Post(handOver);
  ran.get_future().get();
  loops.Stop();
  std::function<void()> late = [] {};
  EXPECT_FALSE(loop->RunAfterHandler(late));
  EXPECT_TRUE(late);
}

// Handed-over work runs as the loop's own thread would while it holds the loop: what is posted
// meanwhile waits, past the time after which a loop not held would be given away, and goes to
// the thread that stands by once the work lets go, while the work goes on. Elsewhere nothing
// runs.
TEST(Loops, HandedWorkRunsAsTheLoopThreadWhileItHoldsTheLoop) {
  Loops loops(1);
  auto loop = loops.Next();
  bool ran = false;
  EXPECT_FALSE(loop->RunAsLoopThread([&] { ran = true; }));
  EXPECT_FALSE(ran);
  std::promise<bool> onLoop;
  loop->Post([&] { onLoop.set_value(loop->RunAsLoopThread([] {})); });
  EXPECT_TRUE(onLoop.get_future().get());

  std::promise<void> posted;
  std::future<void> postedRan = posted.get_future();
  std::promise<std::vector<bool>> seen;
  loop->Post([&] {
    std::function<void()> work = [&] {
      bool waited = false;
      const bool held = loop->RunAsLoopThread([&] {
        loop->Post([&] { posted.set_value(); });
        waited = postedRan.wait_for(3 * Loop::kAwayBusyLimit) == std::future_status::timeout;
      });
      seen.set_value({held, waited, postedRan.wait_for(20s) == std::future_status::ready});
    };
    EXPECT_TRUE(loop->RunAfterHandler(work));
  });
  EXPECT_EQ(seen.get_future().get(), (std::vector<bool>{true, true, true}));
}

// A loop that its handed-over work held is still watched: once the work lets go and goes on
// waiting, what the loop has to do (a timer due during the hold) runs on the thread that stands
// by.
TEST(Loops, HandedWorkThatHeldTheLoopAndGoesOnWaitingLetsItGo) {
  Loops loops(1);
  auto loop = loops.Next();
  std::promise<void> fired;
  std::future<void> firedRan = fired.get_future();
  std::promise<bool> seen;
  boost::asio::steady_timer timer(loop->context());
  loop->Post([&] {
    std::function<void()> work = [&] {
      (void)loop->RunAsLoopThread([] { std::this_thread::sleep_for(3 * Loop::kAwayBusyLimit); });
      seen.set_value(firedRan.wait_for(20s) == std::future_status::ready);
    };
    timer.expires_after(Loop::kAwayLimit);
    timer.async_wait([&](boost::system::error_code) { fired.set_value(); });
    EXPECT_TRUE(loop->RunAfterHandler(work));
  });
  EXPECT_TRUE(seen.get_future().get());
}

// Work a turn hands over with a spill runs in order on the loop's thread; once the loop goes on
// without it (the first waits for a handler that only a loop that went on can run), what has not
// started goes to the spill, in order, before the loop runs anything else.
TEST(Loops, HandedWorkNotStartedGoesToTheSpillBeforeTheLoopGoesOn) {
  struct Recorder final : Spill {
    std::mutex mu;
    std::vector<std::function<void()>> got;
    void Take(std::span<std::function<void()>> fns) override {
      std::lock_guard l(mu);
      for (auto& fn : fns) got.push_back(std::move(fn));
    }
  } spill;
  Loops loops(1);
  auto loop = loops.Next();
  std::mutex mu;
  std::string seen;
  auto note = [&](const char* what) {
    std::lock_guard l(mu);
    seen += what;
  };
  std::promise<void> release, startedWait;
  std::shared_future<void> released = release.get_future().share();
  std::promise<size_t> spilledBefore;
  loop->Post([&] {
    std::function<void()> works[] = {
        [&] { note("a"); },
        [&] {
          note("b");
          startedWait.set_value();
          (void)released.wait_for(20s);
        },
        [&] { note("c"); },
        [&] { note("d"); },
    };
    for (auto& w : works) EXPECT_TRUE(loop->RunAfterHandler(w, &spill));
    EXPECT_TRUE(loop->HandingOver());
    note("H");
  });
  startedWait.get_future().get();
  loop->Post([&] {
    note("P");
    size_t spilled;
    {
      std::lock_guard l(spill.mu);
      spilled = spill.got.size();
    }
    spilledBefore.set_value(spilled);
    release.set_value();
  });
  EXPECT_EQ(spilledBefore.get_future().get(), 2u);
  {
    std::lock_guard l(spill.mu);
    for (auto& fn : spill.got) fn();
  }

  // A turn's work without a spill is alone: none joins it, nor does it join spilled work. The
  // thread that waited stands by again once its work has returned.
  std::promise<bool> alone;
  std::function<void()> handOver = [&] {
    std::function<void()> first = [&] { note("1"); };
    if (!loop->RunAfterHandler(first)) return loop->Post(handOver);
    std::function<void()> second = [] {};
    alone.set_value(!loop->RunAfterHandler(second, &spill) && second);
  };
  loop->Post(handOver);
  EXPECT_TRUE(alone.get_future().get());
  loops.Stop();
  EXPECT_EQ(seen, "HabPcd1");
}

// The sleeps of the threads named name so far, from the system's count of their switches.
long SleepsOf(const std::string& name) {
  long sleeps = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string got;
    if (!std::getline(comm, got) || got != name) continue;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) sleeps += std::stol(line.substr(24));
    }
  }
  return sleeps;
}

// Work handed over that returns at once wakes nobody to watch for it: while hand-overs come and
// go the watcher sleeps, and it looks once they have stopped, not on a tick.
TEST(Loops, TheWatcherSleepsWhileHandedWorkEndsSoon) {
  Loops loops(1);
  auto loop = loops.Next();
  // Each hand-over's handler posts the next, so that they follow one another on the loop's
  // thread.
  auto handOvers = [&](int n) {
    int left = n;
    std::promise<void> done;
    std::function<void()> handOver = [&] {
      std::function<void()> work = [&, last = left == 1] {
        if (last) done.set_value();
      };
      if (!loop->RunAfterHandler(work)) return loop->Post(handOver);
      if (--left > 0) loop->Post(handOver);
    };
    loop->Post(handOver);
    done.get_future().get();
  };
  handOvers(1);  // the watcher starts with the first hand-over
  std::this_thread::sleep_for(5ms);
  const long before = SleepsOf(Loops::kWatcherName);
  handOvers(500);
  std::this_thread::sleep_for(30ms);
  // A hand-over that loses its processor for long may be looked at; a ticking watcher would have
  // woken some hundred times.
  EXPECT_LT(SleepsOf(Loops::kWatcherName) - before, 10);
}

// Watching turns off for everyone after a watcher lost its processor, longer after each loss that
// follows soon, and back to the first time after a watch that was not lost; at most half the
// processors watch at once.
TEST(Spin, LossesTurnWatchingOffForLongerEachTime) {
  Spin spin;
  const auto t = Spin::Clock::now();
  ASSERT_TRUE(spin.Enter(t));
  spin.Leave(true, t);
  EXPECT_FALSE(spin.Enter(t + Spin::kOff - std::chrono::microseconds(1)));
  const auto t2 = t + Spin::kOff;
  ASSERT_TRUE(spin.Enter(t2));
  spin.Leave(true, t2);  // soon after the last: twice as long
  EXPECT_FALSE(spin.Enter(t2 + 2 * Spin::kOff - std::chrono::microseconds(1)));
  const auto t3 = t2 + 2 * Spin::kOff;
  ASSERT_TRUE(spin.Enter(t3));
  spin.Leave(false, t3);
  ASSERT_TRUE(spin.Enter(t3));
  spin.Leave(true, t3);  // after a clean watch: the first time again
  EXPECT_TRUE(spin.Enter(t3 + Spin::kOff));
  spin.Leave(false, t3 + Spin::kOff);

  const auto t4 = t3 + Spin::kOff;
  unsigned entered = 0;
  while (entered < 1024 && spin.Enter(t4)) entered++;
  EXPECT_EQ(entered, std::max(1u, std::thread::hardware_concurrency() / 2));
  for (unsigned i = 0; i < entered; i++) spin.Leave(false, t4);
  EXPECT_TRUE(spin.Enter(t4));
  spin.Leave(false, t4);
}

}  // namespace
}  // namespace platform::net
