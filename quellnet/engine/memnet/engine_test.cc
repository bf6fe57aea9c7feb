// The engine's registrations, router, lists, caches and lifecycle.

#include <gtest/gtest.h>

#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/panic.h"

namespace quellnet::engine::memnet {
namespace {

using namespace testbed;

// Setters ignore an empty area and a null auth or callback, and a second auth for the same area
// replaces the first. Getters report a missing entry through the bool, or through an empty address
// with port 0.
TEST(Engine, Registrations) {
  auto e = NewEngine(1);
  e->AddAuth(std::make_shared<AreaAuth>(""));
  e->AddAuth(nullptr);
  EXPECT_FALSE(e->GetAuth("").second);
  auto first = std::make_shared<AreaAuth>(kArea), second = std::make_shared<AreaAuth>(kArea);
  e->AddAuth(first);
  e->AddAuth(second);
  EXPECT_EQ(e->GetAuth(kArea).first, second);
  EXPECT_FALSE(e->GetAuth(kOther).second);

  // Version 0 is a real value, so callers need the bool to tell it from an area that was not set.
  e->SetAreaVersion(kArea, 0);
  EXPECT_EQ(e->GetAreaVersion(kArea), std::make_pair(uint32_t{0}, true));
  e->SetAreaVersion("", 5);
  EXPECT_FALSE(e->GetAreaVersion("").second);

  e->SetGodAddr("", "10.0.0.1", 9000);
  EXPECT_EQ(e->GetGodAddr(""), std::make_pair(std::string(), uint16_t{0}));
  e->SetGodAddr(kArea, "10.0.0.1", 9000);
  EXPECT_EQ(e->GetGodAddr(kArea), std::make_pair(std::string("10.0.0.1"), uint16_t{9000}));
  EXPECT_EQ(e->GetGodAddr(kOther), std::make_pair(std::string(), uint16_t{0}));

  EXPECT_FALSE(e->GetCloseCallback(kArea).second);
  e->SetCloseCallback(kArea, nullptr);
  EXPECT_FALSE(e->GetCloseCallback(kArea).second);
  e->SetCloseCallback(kArea, [](SessionPtr) {});
  EXPECT_TRUE(e->GetCloseCallback(kArea).second);
  EXPECT_FALSE(e->GetServerConnCallback(kArea).second);
  EXPECT_FALSE(e->GetClientConnCallback(kArea).second);
  EXPECT_FALSE(e->GetVersionCallback(kArea).second);
}

// Handlers are keyed by area and message id together: 77 in kOther neither replaces nor reports a
// clash with 77 in kArea. Registering the same pair again replaces the handler and logs it once.
TEST(Engine, Router) {
  auto e = NewEngine(1);
  const std::string covered = "protocol number [77] covered!";
  // Other tests may write to the same log, so the count is compared with its value at the start.
  const int before = testing::CountIn(testing::LogText(), covered);
  int which = 0;
  e->RegisterMsg(kArea, 77, [&](Controller&, Packet) { which = 1; });
  e->RegisterMsg(kOther, 77, [&](Controller&, Packet) { which = 3; });
  EXPECT_EQ(testing::CountIn(testing::LogText(), covered), before);
  e->RegisterMsg(kArea, 77, [&](Controller&, Packet) { which = 2; });
  EXPECT_EQ(testing::CountIn(testing::LogText(), covered), before + 1);
  EXPECT_NE(testing::LogText().find("register message id 77"), std::string::npos);
  ControllerImpl c(*e);
  // Each handler stores its own number, so running the one found tells which was kept: 2, the
  // replacement.
  e->router().GetHandler(kArea, 77)(c, Packet{});
  EXPECT_EQ(which, 2);
  e->router().GetHandler(kOther, 77)(c, Packet{});
  EXPECT_EQ(which, 3);
  EXPECT_FALSE(e->router().GetHandler("nowhere", 77));
  // Removing an area's handlers does not bar the area; a new one can be added straight after.
  e->router().RemoveHandlers(kArea);
  EXPECT_FALSE(e->router().GetHandler(kArea, 77));
  e->router().AddRouter(kArea, 78, [](Controller&, Packet) {});
  EXPECT_TRUE(e->router().GetHandler(kArea, 78));
  c.SetAttribute("k", 5);
  EXPECT_EQ(std::any_cast<int>(c.GetAttribute("k")), 5);
  EXPECT_FALSE(c.GetAttribute("none").has_value());
}

// True only when the engine's own id is strictly greater, with both read as big-endian numbers.
// The single byte ff is 255, far below a long id starting with 02, though a comparison of strings
// would put ff higher. An empty id counts as zero.
TEST(Engine, CompareAddressNet) {
  auto e = NewEngine(2);  // id 02 11 11 ...
  struct Case {
    std::string peer;
    bool ownGreater;
  };
  const Case cases[] = {
      {ID(1), true},
      {ID(2), false},  // equal
      {ID(3), false},
      {std::string(5, '\0') + ID(3), false},  // leading zero bytes do not count
      {std::string(1, '\xff'), true},         // shorter number
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(e->CompareAddressNet(c.peer), c.ownGreater);
  EXPECT_EQ(AddressNet(ID(2)).B58String(), e->name());
}

// With room for two keys, storing c drops whichever of a and b was used longest ago. An empty list
// does not overwrite a stored one, and an empty key stores nothing.
TEST(Engine, SortedListCache) {
  Settings s = Scaled();
  s.sessionSortKeys = 2;
  auto e = NewEngine(1, s);
  EXPECT_FALSE(e->GetSortSessionByKey("none").second);
  e->SetSortSessionByKey("a", {AddressNet(ID(1))});
  e->SetSortSessionByKey("a", {});
  EXPECT_EQ(e->GetSortSessionByKey("a").first.size(), 1u);  // an empty list changes nothing
  e->SetSortSessionByKey("", {AddressNet(ID(1))});
  EXPECT_FALSE(e->GetSortSessionByKey("").second);
  e->SetSortSessionByKey("b", {AddressNet(ID(2))});
  // This read is a needed step: without it a would be the older of the two and would be dropped in
  // place of b.
  EXPECT_TRUE(e->GetSortSessionByKey("a").second);  // a is now the most recent
  e->SetSortSessionByKey("c", {AddressNet(ID(3))});
  EXPECT_TRUE(e->GetSortSessionByKey("a").second);
  EXPECT_FALSE(e->GetSortSessionByKey("b").second);  // least recently used, gone
  EXPECT_TRUE(e->GetSortSessionByKey("c").second);
}

// Each engine draws from its own store, yet the indexes drawn must not coincide.
TEST(Engine, IndexesDifferAcrossEngines) {
  auto a = NewEngine(1), b = NewEngine(2);
  EXPECT_NE(a->store().nextIndex(), b->store().nextIndex());
}

// Destroy works on one area at a time. The listeners close and the engine is suspended only when
// the last admitted area goes, so the test needs two areas, each with a live session.
TEST(Engine, DestroyClosesItsAreaAndFinallyTheListeners) {
  // Declared before the engines: the destructor closes the listeners once more.
  std::atomic<int> closes{0}, restarts{0};
  auto a = NewEngine(1), b = NewEngine(2);
  Network net;
  net.Add("b", 2, *b, "mb");
  for (Engine* e : {a.get(), b.get()}) {
    e->AddAuth(std::make_shared<AreaAuth>(kArea));
    e->AddAuth(std::make_shared<AreaAuth>(kOther));
  }
  // All the handles share the same two counters, so closes reaches 3 when the three listeners have
  // been closed once each.
  auto handle = [&] {
    auto h = std::make_shared<ListenerHandle>();
    h->close = [&] { closes++; };
    h->restart = [&] { restarts++; };
    return h;
  };
  a->SetListeners(handle(), handle(), handle());
  a->SetAreaVersion(kArea, 4);
  std::atomic<int> closedArea{0}, closedOther{0};
  a->SetCloseCallback(kArea, [&](SessionPtr) { closedArea++; });
  a->SetCloseCallback(kOther, [&](SessionPtr) { closedOther++; });
  auto inArea = Session(net.Dial(*a, kArea, "b", 2, "kad"));
  auto inOther = Session(net.Dial(*a, kOther, "b", 2, "kad"));
  ASSERT_TRUE(inArea && inOther);

  a->Destroy(std::string(32, 'Z'));  // never admitted
  EXPECT_EQ(a->GetSessionCnt(kArea), 1);

  // The counts are read without polling: the session is closed and its callback has run before
  // Destroy returns. The callback must therefore be removed after the closing, not before.
  a->Destroy(kArea);
  EXPECT_EQ(closedArea, 1);
  EXPECT_EQ(closedOther, 0);
  EXPECT_EQ(a->GetSessionCnt(kArea), 0);
  EXPECT_EQ(a->GetSessionCnt(kOther), 1);
  EXPECT_EQ(closes, 0);
  EXPECT_FALSE(a->IsSuspend());
  EXPECT_FALSE(a->GetAuth(kArea).second);
  EXPECT_FALSE(a->GetCloseCallback(kArea).second);
  // The version outlives the area's auth and callbacks.
  EXPECT_EQ(a->GetAreaVersion(kArea), std::make_pair(uint32_t{4}, true));

  a->Destroy(kOther);
  EXPECT_EQ(closedOther, 1);
  EXPECT_EQ(closes, 3);
  EXPECT_TRUE(a->IsSuspend());
  // Recovery lifts the suspension and restarts one of the three handles, hence 1 and not 3.
  a->Recovery();
  EXPECT_FALSE(a->IsSuspend());
  EXPECT_EQ(restarts, 1);
}

TEST(Engine, PanicReports) {
  ::testing::internal::CaptureStdout();
  PrintPanicStack();  // no exception in flight: nothing
  CatchPanic();
  AddRuntime("f.go", 1, "t");
  DelRuntime("f.go", 1, "t");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  // Called before the capture starts, so nothing it might print can enter the exact comparison
  // below.
  testing::LogFile();
  ::testing::internal::CaptureStdout();
  try {
    throw std::runtime_error("boom in a task");
  } catch (...) {
    // CatchPanic takes no argument and works on the exception in flight, so it has to be called
    // inside the handler.
    CatchPanic();
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "boom in a task\n");
  EXPECT_NE(testing::LogText().find("] boom in a task"), std::string::npos);
}

}  // namespace
}  // namespace quellnet::engine::memnet
