/*
 * Runs a real bus against a Recorder that stores the integers it is given. The pool calls it from
 * other threads, so the tests wait on its condition variable and read its fields without the lock
 * only once the bus is gone or every expected event has arrived.
 */
#include "wuzo_chain/event/event.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace wuzo_chain::event {
namespace {

class Recorder : public Subscriber {
 public:
  void OnExit() override {
    std::lock_guard lock(mu);
    exits++;
    cv.notify_all();
  }
  void OnListen(const std::shared_ptr<const Event>& e) override {
    std::lock_guard lock(mu);
    got.push_back(std::any_cast<int>(e->Payload));
    cv.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> got;
  int exits = 0;
};

TEST(EventBus, DeliveryUnsubscribeAndClose) {
  auto a = std::make_shared<Recorder>(), b = std::make_shared<Recorder>();
  {
    auto bus = NewEventBus();
    bus->Publish("t", 0);  // nobody subscribed yet: lost
    bus->Subscriber("t", a);
    bus->Subscriber("t", a);  // once only
    bus->Subscriber("t", b);
    bus->Subscriber("u", a);
    bus->Publish("t", 1);
    bus->Publish("", 9);  // the empty topic is never delivered
    a->WaitFor(1);
    b->WaitFor(1);
    bus->UnSubscriber("t", a);
    bus->Publish("t", 2);
    // Close drops what is still queued, so event 2 has to be seen first.
    b->WaitFor(2);
    bus->Close();
    bus->Close();
    bus->Publish("t", 3);
  }  // the bus waits for its calls
  EXPECT_EQ(a->got, std::vector<int>{1});
  EXPECT_EQ(b->got, (std::vector<int>{1, 2}));
  EXPECT_EQ(a->exits, 1);  // on "u" only, after leaving "t"
  EXPECT_EQ(b->exits, 1);
}

TEST(EventBus, ManyEventsAllArrive) {
  auto a = std::make_shared<Recorder>();
  auto bus = NewEventBus(2);
  bus->Subscriber("t", a);
  // With two pool threads the order of arrival is not fixed, so only the count is checked below.
  for (int i = 0; i < 20'000; i++) bus->Publish("t", i);  // beyond the queue's room
  a->WaitFor(20'000);
  EXPECT_EQ(a->got.size(), 20'000u);
}

}  // namespace
}  // namespace wuzo_chain::event
