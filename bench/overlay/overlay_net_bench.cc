// Point-to-point messages between every ordered pair of 40 nodes linked in memory, each routed
// hop by hop to its exact receiver; and multicasts from every node, each announced to the node's
// logic, client and proxy peers. Reports the rate and how many threads the process created per
// message (every thread start is counted where it is made), over all passes and over the passes
// after the first.

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "quellnet/engine/log.h"
#include "quellnet/message_center/testing/test_host.h"

namespace {
std::atomic<uint64_t> threadsCreated{0};
}  // namespace

// Counts every thread the process starts, whichever library starts it.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) noexcept {
  using Fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_create"));
  threadsCreated.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, start, arg);
}

namespace {

using quellnet::message_center::Message;
using quellnet::message_center::version_p2p;
using quellnet::message_center::testing::Delivery;
using quellnet::message_center::testing::TestNet;
using quellnet::message_center::testing::TestNode;

constexpr int kNodes = 40;

long TaskCount() {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  int64_t delivered = 0;
  void Add() {
    {
      std::lock_guard l(mu);
      delivered++;
    }
    cv.notify_all();
  }
  void WaitFor(int64_t n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return delivered >= n; });
  }
};

void BM_PointToPointAllPairs(benchmark::State& state) {
  // The engine's warnings go to a file, as in the multi-node tests, not to the terminal.
  const auto log = std::filesystem::temp_directory_path() / "bench_overlay_net.log";
  (void)quellnet::engine::GlobalInit("file", log.string(), "warn", 1);
  TestNet net(kNodes);
  net.LinkNearest();
  Counter counter;
  for (int i = 0; i < net.size(); i++) {
    net[i].OnDelivery(
        [&](TestNode&, const Delivery&, const quellnet::engine::SessionPtr&) { counter.Add(); });
  }
  uint64_t id = 1;
  int64_t messages = 0, failed = 0;
  uint64_t threads = 0, warmThreads = 0;
  int64_t warmMessages = 0;
  bool first = true;
  long peakTasks = 0;
  for (auto _ : state) {
    const uint64_t before = threadsCreated.load();
    for (int from = 0; from < kNodes; from++) {
      for (int to = 0; to < kNodes; to++) {
        if (from == to) continue;
        Message m = net[from].NewMessage(id++);
        m.Head->RecvId = net[to].id();
        m.Head->RecvSuperId = net[to].id();
        m.Head->Accurate = true;
        m.Body->Content = "hello";
        auto [isOther, err] = net[from].Send(m, version_p2p);
        if (err || !isOther) failed++;
        messages++;
      }
      peakTasks = std::max(peakTasks, TaskCount());
    }
    counter.WaitFor(messages - failed);
    const uint64_t made = threadsCreated.load() - before;
    threads += made;
    // The first pass also grows the engines' pools to what the load needs.
    if (!first) {
      warmThreads += made;
      warmMessages += kNodes * (kNodes - 1);
    }
    first = false;
  }
  state.SetItemsProcessed(messages);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(messages), benchmark::Counter::kIsRate);
  state.counters["threads_per_msg"] =
      static_cast<double>(threads) / static_cast<double>(std::max<int64_t>(1, messages));
  state.counters["threads_per_msg_warm"] =
      static_cast<double>(warmThreads) / static_cast<double>(std::max<int64_t>(1, warmMessages));
  state.counters["peak_threads"] = static_cast<double>(peakTasks);
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_PointToPointAllPairs)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_MulticastAll(benchmark::State& state) {
  const auto log = std::filesystem::temp_directory_path() / "bench_overlay_net.log";
  (void)quellnet::engine::GlobalInit("file", log.string(), "warn", 1);
  TestNet net(kNodes);
  net.LinkNearest();
  size_t peers = 0;
  for (int i = 0; i < net.size(); i++) {
    peers += net[i].nm->GetLogicNodes().size() + net[i].nm->GetNodesClient().size() +
             net[i].nm->GetProxyAll().size();
  }
  int64_t casts = 0, failed = 0;
  uint64_t threads = 0, warmThreads = 0;
  int64_t warmCasts = 0;
  bool first = true;
  for (auto _ : state) {
    const uint64_t before = threadsCreated.load();
    for (int round = 0; round < 10; round++) {
      for (int i = 0; i < kNodes; i++) {
        if (net[i].mc->SendMulticastMsg(10206, "block")) failed++;
        casts++;
      }
    }
    const uint64_t made = threadsCreated.load() - before;
    threads += made;
    if (!first) {
      warmThreads += made;
      warmCasts += 10 * kNodes;
    }
    first = false;
  }
  state.SetItemsProcessed(casts);
  state.counters["casts_per_s"] =
      benchmark::Counter(static_cast<double>(casts), benchmark::Counter::kIsRate);
  state.counters["peers_per_node"] = static_cast<double>(peers) / kNodes;
  state.counters["threads_per_cast"] =
      static_cast<double>(threads) / static_cast<double>(std::max<int64_t>(1, casts));
  state.counters["threads_per_cast_warm"] =
      static_cast<double>(warmThreads) / static_cast<double>(std::max<int64_t>(1, warmCasts));
  state.counters["failed"] = static_cast<double>(failed);
}
BENCHMARK(BM_MulticastAll)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
