/*
 * Checks what a sender is told about its frame: a worker's result, a timeout, a full queue or a
 * closed one. The tests play the send worker through Next and SetResult, and so decide when and
 * how a write ends. A timeout of -1ns sets a deadline already past: the call returns
 * ErrSendTimeout without waiting, but its frame stays queued, which several tests use to fill a
 * queue from one thread. No test sets a shortcut, so frames go by way of the queue.
 */
#include "quellnet/engine/send_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "quellnet/engine/testing.h"

namespace quellnet::engine {
namespace {

using namespace std::chrono_literals;

// Takes packets off the queue and posts results the way a test decides.
void Worker(SendQueue& q, int n, platform::error::Error result) {
  // Next blocks on an empty queue, so n must not exceed the frames sent unless the queue is
  // destroyed, which ends the loop early.
  for (int i = 0; i < n; i++) {
    auto p = q.Next();
    if (!p) return;
    q.SetResult(p->ID, result);
  }
}

// Object ids run on from one queue to the next, while packet ids start at 1 in each.
TEST(SendQueue, CountersStartPerQueue) {
  SendQueue a(10, "me"), b(10, "me");
  EXPECT_EQ(b.ObjctID(), a.ObjctID() + 1);
  for (SendQueue* q : {&a, &b}) {
    EXPECT_EQ(q->AddAndWaitTimeout("x", -1ns), ErrSendTimeout);
    // The frame whose sender timed out is still queued, so Next returns it at once.
    EXPECT_EQ(q->Next()->ID, 1u);
  }
}

TEST(SendQueue, Results) {
  SendQueue q(10, "me");
  const auto failed = platform::error::Error::New("write failed");
  struct Case {
    const char* name;
    std::chrono::nanoseconds timeout;
    bool worker;
    platform::error::Error post;
    platform::error::Error want;
  };
  // Only a timeout of exactly 0 becomes the default of 10 s; a negative one is kept. The case
  // without a worker must stay last: its frame remains in the shared queue, and a later case's
  // worker would take that frame in place of its own.
  std::vector<Case> cases = {
      {"written", 1s, true, {}, {}},
      {"write error", 1s, true, failed, failed},
      {"timeout 0 waits for the worker", 0s, true, {}, {}},
      {"negative timeout, nothing posted", -1s, false, {}, ErrSendTimeout},
  };
  for (const auto& c : cases) {
    std::jthread w;
    if (c.worker) w = std::jthread([&] { Worker(q, 1, c.post); });
    EXPECT_EQ(q.AddAndWaitTimeout("frame", c.timeout), c.want) << c.name;
  }
}

TEST(SendQueue, FirstResultWinsAndLateResultsAreDropped) {
  SendQueue q(10, "me");
  const auto first = platform::error::Error::New("first");
  std::jthread w([&] {
    auto p = q.Next();
    q.SetResult(p->ID, first);
    // Dropped either way: the slot is already full, or the sender has returned and removed the
    // packet from the map.
    q.SetResult(p->ID, {});
  });
  EXPECT_EQ(q.AddAndWaitTimeout("frame", 5s), first);
  w.join();
  q.SetResult(1, {});   // its sender has returned
  q.SetResult(99, {});  // never given out
}

TEST(SendQueue, ProgressLineEvery500) {
  testing::LogFile();
  SendQueue q(2000, "me");
  q.SetTargetName("peer58");
  // The log may already hold earlier text, so only what is added after this point is counted.
  const std::string before = testing::LogText();
  // Ids 500, 1000 and 1500 each write a line. It is written before the frame is queued, so id 500
  // finds 499 frames left. The bound of 2000 keeps any of the 1501 from being refused.
  for (int i = 1; i <= 1501; i++) EXPECT_EQ(q.AddAndWaitTimeout("f", -1ns), ErrSendTimeout);
  std::string log = testing::LogText().substr(before.size());
  const std::string head =
      "[P2pSendRecs] objctID:" + std::to_string(q.ObjctID()) + " target:peer58 ";
  EXPECT_EQ(testing::CountIn(log, head), 3) << log;
  EXPECT_EQ(testing::CountIn(log, head + "totalCnt:500 leftCnt:499"), 1) << log;
  EXPECT_EQ(testing::CountIn(log, head + "totalCnt:1000 leftCnt:999"), 1) << log;
  EXPECT_EQ(testing::CountIn(log, head + "totalCnt:1500 leftCnt:1499"), 1) << log;
}

TEST(SendQueue, FullRefusesAtOnce) {
  SendQueue q(SendQueueCacheNum, "me");
  for (int i = 0; i < SendQueueCacheNum; i++) {
    ASSERT_EQ(q.AddAndWaitTimeout("f", -1ns), ErrSendTimeout);
  }
  // The hour shows that a full queue refuses and does not wait for room.
  EXPECT_EQ(q.AddAndWaitTimeout("f", 1h), ErrSendCacheFull);
  EXPECT_EQ(q.Len(), static_cast<size_t>(SendQueueCacheNum));
}

TEST(SendQueue, DestroyWakesEverySender) {
  SendQueue q(10, "me");
  std::vector<std::jthread> senders;
  std::atomic<int> closed{0};
  for (int i = 0; i < 3; i++) {
    senders.emplace_back([&] { closed += q.AddAndWaitTimeout("f", 1h) == ErrSendCacheClose; });
  }
  while (q.Len() < 3) std::this_thread::yield();
  // All three frames must be queued by now: a sender coming after Destroy is refused without
  // queueing, and the three Next calls below would find too few.
  q.Destroy();
  // Joins the senders, so the count is final when it is read.
  senders.clear();
  EXPECT_EQ(closed, 3);
  EXPECT_EQ(q.AddAndWaitTimeout("f", 1h), ErrSendCacheClose);
  // Workers still drain what was queued, then learn the queue is gone.
  for (int i = 0; i < 3; i++) EXPECT_NE(q.Next(), nullptr);
  EXPECT_EQ(q.Next(), nullptr);
}

TEST(SendQueue, QueuedFramesKeepTheOrderOfTheOtherSenders) {
  SendQueue q(10, "me");
  std::jthread waiting([&] { EXPECT_FALSE(q.AddAndWaitTimeout("a", 1h)); });
  while (q.Len() < 1) std::this_thread::yield();
  q.AddQueued("b", 1h, nullptr, nullptr);
  auto waiter = std::make_shared<SendWaiter>();
  q.AddQueued("c", 1h, waiter, nullptr);
  std::string order;
  std::vector<std::shared_ptr<SendPacket>> taken;
  for (int i = 0; i < 3; i++) {
    taken.push_back(q.Next());
    order += taken.back()->bs;
  }
  EXPECT_EQ(order, "abc");
  // Frame c was taken too, but Destroy posts the close to a tracked packet that has a waiter,
  // taken or not. Frame a has none, so its sender waits on for the result.
  q.Destroy();
  // The waiting sender's frame was taken by a worker: it hears how the write went.
  q.SetResult(taken[0]->ID, {});
  EXPECT_EQ(waiter->Wait(), ErrSendCacheClose);
}

// A frame queued on several queues: the first one written ends the wait, else the last failure.
TEST(SendQueue, WaiterOverSeveralQueues) {
  const auto failed = platform::error::Error::New("write failed");
  struct Case {
    const char* name;
    std::vector<std::optional<platform::error::Error>> results;  // none: never taken
    std::chrono::nanoseconds timeout;
    platform::error::Error want;
  };
  const std::vector<Case> cases = {
      {"one written", {std::nullopt, platform::error::Error()}, 1h, {}},
      {"written after a failure", {failed, platform::error::Error()}, 1h, {}},
      {"all failed", {failed, failed}, 1h, failed},
      {"nothing in time", {std::nullopt, std::nullopt}, -1ns, ErrSendTimeout},
      {"one failed, one late", {failed, std::nullopt}, -1ns, ErrSendTimeout},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<SendQueue>> queues;
    auto waiter = std::make_shared<SendWaiter>();
    for (size_t i = 0; i < c.results.size(); i++) {
      queues.push_back(std::make_unique<SendQueue>(10, "me"));
      // Both queues get the frame before any result is posted, so the waiter expects two results
      // when the first failure arrives and does not take it for the last.
      queues.back()->AddQueued("f", c.timeout, waiter, nullptr);
    }
    for (size_t i = 0; i < c.results.size(); i++) {
      if (!c.results[i]) continue;
      auto p = queues[i]->Next();
      queues[i]->SetResult(p->ID, *c.results[i]);
    }
    EXPECT_EQ(waiter->Wait(), c.want) << c.name;
    // A result after the wait finds nothing to post to.
    for (auto& q : queues) q->Destroy();
  }
}

TEST(SendQueue, QueuedWithoutWaiterIsRefusedQuietly) {
  SendQueue q(1, "me");
  q.AddQueued("a", 1h, nullptr, nullptr);
  auto waiter = std::make_shared<SendWaiter>();
  // Frame a fills the only place, so b is refused, and AddQueued posts the refusal to the waiter
  // with no worker involved.
  q.AddQueued("b", 1h, waiter, nullptr);
  EXPECT_EQ(waiter->Wait(), ErrSendCacheFull);
  EXPECT_EQ(q.Len(), 1u);
}

TEST(SendQueue, DestroyWaitsForTheResultOfAFrameBeingWritten) {
  SendQueue q(10, "me");
  const auto failed = platform::error::Error::New("write failed");
  platform::error::Error results[2];
  std::jthread written([&] { results[0] = q.AddAndWaitTimeout("a", 1h); });
  // Taken before the next sender starts, so a and b are sure to be the frames of those names.
  auto a = q.Next();
  std::jthread broken([&] { results[1] = q.AddAndWaitTimeout("b", 1h); });
  auto b = q.Next();
  std::jthread queued([&] { EXPECT_EQ(q.AddAndWaitTimeout("c", 1h), ErrSendCacheClose); });
  while (q.Len() < 1) std::this_thread::yield();
  // The peer may have read a frame before its write returned and closed the session meanwhile:
  // the senders of taken frames learn how their writes went, the queued one that it is closed.
  q.Destroy();
  // Joined before any result is set: the close alone must end this sender's wait.
  queued.join();
  q.SetResult(a->ID, {});
  q.SetResult(b->ID, failed);
  // The joins come before the checks, as each thread writes its own element of results.
  written.join();
  broken.join();
  EXPECT_FALSE(results[0]) << results[0].Text();
  EXPECT_EQ(results[1], failed);
}

}  // namespace
}  // namespace quellnet::engine
