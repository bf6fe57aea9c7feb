// Closing and destroying never wait for what nothing will give, and every close callback runs
// exactly once.

#include <gtest/gtest.h>

#include <future>

#include "quellnet/engine/memnet/testbed.h"

namespace quellnet::engine::memnet {
namespace hang_test {

using namespace testbed;

// Two engines admitting both areas, with a counter on each side for sessions closed in kArea. The
// callbacks hold this, and the atomic members keep the struct from being copied or moved away from
// under them.
struct Nodes {
  std::unique_ptr<Engine> a = NewEngine(1), b = NewEngine(2);
  Network net;
  std::atomic<int> closedA{0}, closedB{0};
  Nodes() {
    for (Engine* e : {a.get(), b.get()}) {
      e->AddAuth(std::make_shared<AreaAuth>(kArea));
      e->AddAuth(std::make_shared<AreaAuth>(kOther));
    }
    a->SetCloseCallback(kArea, [this](SessionPtr) { closedA++; });
    b->SetCloseCallback(kArea, [this](SessionPtr) { closedB++; });
    net.Add("a", 1, *a, "ma");
    net.Add("b", 2, *b, "mb");
  }
};

// With no connect callback registered, Close has no run to wait for and must return on both sides.
TEST(Hangs, CloseInAnAreaWithoutConnectCallback) {
  Nodes n;
  auto c = Session(n.net.Dial(*n.a, kArea, "b", 2, "kad"));
  ASSERT_TRUE(c);
  SessionPtr accepted;
  ASSERT_TRUE(Eventually(
      [&] { return (accepted = n.b->GetSession(kArea, NodeID(*n.a)).first) != nullptr; }));
  MustReturn("accepted Close", [&] { accepted->Close(); });
  MustReturn("dialled Close", [&] { c->Close(); });
  EXPECT_TRUE(Eventually([&] { return n.closedA == 1 && n.closedB == 1; }));
  // Leaves time for a surplus close callback to arrive before the counts are read again.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(n.closedA, 1);
  EXPECT_EQ(n.closedB, 1);
}

// Close is called by the very callback it would otherwise wait for, so here it must return at
// once. The close callback is put off until the connect callback has returned, which the recorded
// order shows.
TEST(Hangs, ConnectCallbackThatClosesItsOwnSession) {
  Nodes n;
  std::mutex mu;
  std::vector<std::string> order;
  n.a->SetClientConnCallback(kArea, [&](SessionPtr s, std::any) {
    s->Close();
    std::lock_guard l(mu);
    order.push_back("callback returns");
    return platform::error::Error();
  });
  n.a->SetCloseCallback(kArea, [&](SessionPtr) {
    std::lock_guard l(mu);
    order.push_back("close callback");
  });
  std::shared_ptr<Client> c;
  MustReturn("dial", [&] { c = Session(n.net.Dial(*n.a, kArea, "b", 2, "kad")); });
  ASSERT_TRUE(c);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return order.size() == 2;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"callback returns", "close callback"}));
  // The session leaves the index on the closing thread, which may still be on its way.
  EXPECT_TRUE(Eventually([&] { return !n.a->CheckInSessionByIndex(*c); }));
}

// Closing from another thread, unlike closing from inside the callback, has to wait until the
// connect callback is done.
TEST(Hangs, CloseWaitsForARunningConnectCallback) {
  Nodes n;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  n.a->SetClientConnCallback(kArea, [&](SessionPtr, std::any) {
    released.wait();
    returned = true;
    return platform::error::Error();
  });
  // Replaces the callback set by Nodes, so it has to count in closedA itself.
  n.a->SetCloseCallback(kArea, [&](SessionPtr) {
    EXPECT_TRUE(returned);
    n.closedA++;
  });
  auto c = Session(n.net.Dial(*n.a, kArea, "b", 2, "kad"));
  ASSERT_TRUE(c);
  std::jthread closer([&] { c->Close(); });
  // Gives closer time to reach its wait; a Close that did not wait would probably have raised
  // closedA by now.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(n.closedA, 0);
  release.set_value();
  closer.join();
  EXPECT_EQ(n.closedA, 1);
}

TEST(Hangs, DestroyDuringARunningConnectCallback) {
  Nodes n;
  std::promise<void> release, entered;
  std::shared_future<void> released = release.get_future().share();
  n.a->SetClientConnCallback(kArea, [&](SessionPtr, std::any) {
    // A promise can be set only once, so this also relies on the callback running a single time.
    entered.set_value();
    released.wait();
    return platform::error::Error();
  });
  auto c = Session(n.net.Dial(*n.a, kArea, "b", 2, "kad"));
  ASSERT_TRUE(c);
  // Destroy starts only when the callback is known to be running, so that it really has something
  // to wait for.
  entered.get_future().wait();
  std::promise<void> destroyed;
  std::jthread destroyer([&] {
    n.a->Destroy(kArea);
    destroyed.set_value();
  });
  // The area's auth goes before the wait for its sessions, which is how the loop sees that Destroy
  // is under way. The calls for kOther must then return, so Destroy may not hold a lock they need
  // while it waits.
  MustReturn("the other area's registrations", [&] {
    // Destroy is waiting for the callback; the engine answers the other area meanwhile.
    while (n.a->GetAuth(kArea).second) std::this_thread::yield();
    EXPECT_TRUE(n.a->GetAuth(kOther).second);
    n.a->RegisterMsg(kOther, 3, [](Controller&, Packet) {});
    n.a->SetServerConnCallback(kOther,
                               [](SessionPtr, std::any) { return platform::error::Error(); });
    n.a->SetAreaVersion(kOther, 2);
  });
  EXPECT_EQ(n.closedA, 0);
  release.set_value();
  MustReturn("Destroy", [&] { destroyed.get_future().wait(); });
  EXPECT_EQ(n.closedA, 1);  // closed before its close callback was removed
  EXPECT_FALSE(n.a->CheckInSessionByIndex(*c));
}

TEST(Hangs, ThreeClosersOneCloseCallback) {
  Nodes n;
  auto c = Session(n.net.Dial(*n.a, kArea, "b", 2, "kad"));
  ASSERT_TRUE(c);
  {
    // Leaving this scope joins the three threads, so every Close has returned before the count is
    // read.
    std::vector<std::jthread> closers;
    for (int i = 0; i < 3; i++) closers.emplace_back([&] { c->Close(); });
  }
  EXPECT_EQ(n.closedA, 1);
  // The session is already marked as closing, so a further attempt to claim it gives false.
  EXPECT_FALSE(c->SetTryIsClose(true));
}

// Nobody calls Close here: the error from B's callback makes B close the session, and A's side
// follows when the link ends. If B closed while still holding the permit that closing waits for,
// neither count would reach 1.
TEST(Hangs, FailingConnectCallbackClosesAfterGivingThePermit) {
  Nodes n;
  n.b->SetServerConnCallback(kArea, [](SessionPtr, std::any) {
    return platform::error::Error::New("refused by the host");
  });
  ASSERT_TRUE(Session(n.net.Dial(*n.a, kArea, "b", 2, "kad")));
  EXPECT_TRUE(Eventually([&] { return n.closedB == 1 && n.closedA == 1; }));
}

}  // namespace hang_test
}  // namespace quellnet::engine::memnet
