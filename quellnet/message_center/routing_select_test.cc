// Kind 18: the value-ordered choice among the own id and the ring peers, its destination count,
// and what Send and Forward do with the selection.

#include <gtest/gtest.h>

#include "quellnet/config/config.h"
#include "quellnet/message_center/routing_fixture.h"

namespace quellnet::message_center {
namespace {

using namespace testing;

// Ring peers A > B > C around the reference R (between B and C); the own id D is the smallest.
struct Ring {
  const std::string A = ID(0x90), B = ID(0x70), R = ID(0x50), C = ID(0x30), D = ID(0x10);
  Host h{D};
  std::shared_ptr<RecordingSession> a = h.Connect(A, "", "up"), b = h.Connect(B, "", "up"),
                                    c = h.Connect(C, "", "up");

  Message Toward(const std::string& ref, std::optional<std::string> content) {
    Message m;
    m.Head.emplace();
    m.Head->Sender = D;
    m.Head->RecvId = ref;
    m.Head->OneByOne = true;
    m.Body.emplace();
    m.Body->Content = std::move(content);
    return m;
  }
  std::vector<std::string> Select(const std::string& ref, uint16_t n, BlockAddr block = {}) {
    auto [ids, err] =
        routerSearchNodeOnebyone2(Toward(ref, std::nullopt), 18, h.Context(), block, n);
    EXPECT_FALSE(err);
    return ids;
  }
  std::vector<size_t> Counts() {
    h.engine->tasks().Wait();
    return {a->count(), b->count(), c->count()};
  }
};

using Ids = std::vector<std::string>;

TEST(OnebyoneSelection, NearestOnBothSidesOfTheReference) {
  Ring r;
  EXPECT_EQ(r.Select(r.R, 3), (Ids{r.B, r.C, r.A}));
  EXPECT_EQ(r.Select(r.R, 9), (Ids{r.B, r.C, r.A, r.D}));
  // Nothing above the reference: the largest going down; all above: the smallest going up.
  EXPECT_EQ(r.Select(ID(0xF0), 2), (Ids{r.A, r.B}));
  EXPECT_EQ(r.Select(ID(0x01), 2), (Ids{r.D, r.C}));
  // A count of 0 cuts everything in the middle case, even a directly connected receiver.
  EXPECT_TRUE(r.Select(r.R, 0).empty());
  EXPECT_TRUE(r.Select(r.B, 0).empty());
  // In the edge cases the receiver entries come on top of the count.
  EXPECT_EQ(r.Select(r.A, 0), (Ids{r.A}));
  EXPECT_EQ(r.Select(r.A, 1), (Ids{r.A, r.A}));
  // A receiver that is a ring peer and one of the nearest is selected twice.
  EXPECT_EQ(r.Select(r.B, 3), (Ids{r.B, r.A, r.B}));
  // A peer failed three times is no candidate, but still the receiver.
  EXPECT_EQ(r.Select(r.R, 3, {{r.B, 3}}), (Ids{r.A, r.C, r.D}));
  EXPECT_EQ(r.Select(r.B, 2, {{r.B, 3}}), (Ids{r.B, r.A}));
}

TEST(OnebyoneSelection, OrderIsCachedInTheEngineBySet) {
  Ring r;
  std::vector<AddressNet> ids{r.C, r.A, r.D, r.B};
  auto [ordered, above] = GetSortSession(r.Toward(r.R, std::nullopt), ids, *r.h.engine);
  EXPECT_EQ(ordered, (std::vector<AddressNet>{r.A, r.B, r.C, r.D}));
  EXPECT_EQ(above, 2u);
  EXPECT_EQ(ids, ordered);
  auto [cached, found] = r.h.engine->GetSortSessionByKey(r.A + r.B + r.C + r.D);
  ASSERT_TRUE(found);
  EXPECT_EQ(cached.size(), 4u);
  // The reference is RecvVnode when there is one.
  Message byVnode = r.Toward(r.R, std::nullopt);
  byVnode.Head->RecvVnode = ID(0x80);
  EXPECT_EQ(GetSortSession(byVnode, ids, *r.h.engine).second, 1u);
}

TEST(OnebyoneSelection, DestinationCount) {
  struct Case {
    std::optional<std::string> content;
    uint16_t want;
  };
  const Case cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {std::string("\x05", 1), 1},
      {std::string("\x01\x00", 2), 1},
      {std::string("\x05\x00rest", 6), 5},
      {std::string("\x00\x01", 2), 256},
      {std::string("\x00\x00", 2), 0},
  };
  for (const Case& c : cases) {
    Message m;
    m.Body.emplace();
    m.Body->Content = c.content;
    EXPECT_EQ(SearchNum(m), c.want) << (c.content ? c.content->size() : 99);
  }
}

TEST(OnebyoneSelection, SendOnASuperNodeFansOut) {
  Ring r;
  Message m = r.Toward(r.R, std::string("\x03\x00", 2));
  EXPECT_EQ(r.h.Send(m, 18), RouteResult(true, {}));
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{1, 1, 1}));
  // The own id among the selected: the message is also for this node.
  Message low = r.Toward(ID(0x01), std::string("\x02\x00", 2));
  EXPECT_EQ(r.h.Send(low, 18), RouteResult(false, {}));
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{1, 1, 2}));
  // Zero asked for: nothing selected, nothing sent, and still no error.
  Message none = r.Toward(r.R, std::string("\x00\x00", 2));
  EXPECT_EQ(r.h.Send(none, 18), RouteResult(true, {}));
  // For this node itself.
  Message mine = r.Toward(r.D, std::string("\x03\x00", 2));
  EXPECT_EQ(r.h.Send(mine, 18), RouteResult(false, {}));
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{1, 1, 2}));
}

TEST(OnebyoneSelection, UndecodableBodyEndsTheCallAndSendsNothing) {
  Ring r;
  for (bool forward : {false, true}) {
    Message m = r.Toward(r.R, std::nullopt);
    m.DataPlus = std::string("\x22\x05\x01", 3);  // a field longer than the bytes
    auto [other, err] = forward ? r.h.Forward(m, r.A, 18) : r.h.Send(m, 18);
    EXPECT_TRUE(other);
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{0, 0, 0}));
}

TEST(OnebyoneSelection, NodeThatIsNotSuperUsesItsFirstRingPeer) {
  Host h(ID(0x10), false);
  Message m;
  m.Head.emplace();
  m.Head->Sender = h.self;
  m.Head->RecvId = ID(0x50);
  m.Head->OneByOne = true;
  auto [other, err] = h.Send(m, 18);
  EXPECT_TRUE(other);
  EXPECT_EQ(err.Text(), "do not get any super node in conns");
  auto peer = h.Connect(ID(0x90), "", "down");
  EXPECT_EQ(h.Send(m, 18), RouteResult(true, {}));
  EXPECT_EQ(peer->count(), 1u);

  // Alone, a super node selects itself.
  Host alone(ID(0x10));
  EXPECT_EQ(alone.Send(m, 18), RouteResult(false, {}));
}

// A forwarded body as a hop receives it: messages are told apart by it.
std::string Body(uint64_t id) {
  MessageBody b;
  b.MessageId = id;
  return b.Proto().value();
}

TEST(OnebyoneSelection, ForwardDoesNotSpreadWhatASuperNodeSpread) {
  Ring r;
  r.h.Know(r.A, true);
  r.h.Know(r.B, false);
  Message fromSuper = r.Toward(r.R, std::nullopt);
  fromSuper.DataPlus = Body(1);
  EXPECT_EQ(r.h.Forward(fromSuper, r.A, 18), RouteResult(false, {}));
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{0, 0, 0}));
  // B would be the one nearest, but the message came from it: the next nearest gets it.
  Message fromClient = r.Toward(r.R, std::nullopt);
  fromClient.DataPlus = Body(2);
  EXPECT_EQ(r.h.Forward(fromClient, r.B, 18), RouteResult(true, {}));
  EXPECT_EQ(r.Counts(), (std::vector<size_t>{1, 0, 0}));
  auto sent = r.a->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, Body(2));
}

TEST(OnebyoneSelection, ForwardNeverGoesBackAndDropsWhatCameRound) {
  for (bool super : {true, false}) {
    SCOPED_TRACE(super);
    Host h(ID(0x10), super);
    auto up = h.Connect(ID(0x90), "", "up"), down = h.Connect(ID(0x05), "", "down");
    h.Know(ID(0x90), false);
    h.Know(ID(0x05), false);
    auto message = [](const std::string& recv, uint64_t id) {
      Message m;
      m.Head.emplace();
      m.Head->Sender = m.Head->RecvId = recv;
      m.Head->OneByOne = true;
      MessageBody b;
      b.MessageId = id;
      b.Content = std::string("\x09\x00", 2);  // every destination there is
      m.DataPlus = b.Proto().value();
      return m;
    };
    // Even with the node it came from as its receiver, a message does not go back to it.
    Message fromUp = message(ID(0x90), 1), fromDown = message(ID(0x05), 2);
    h.Forward(fromUp, ID(0x90), 18);
    h.Forward(fromDown, ID(0x05), 18);
    h.engine->tasks().Wait();
    ASSERT_EQ(up->count(), 1u);
    ASSERT_EQ(down->count(), 1u);
    EXPECT_EQ(down->sent()[0].body, fromUp.DataPlus);
    EXPECT_EQ(up->sent()[0].body, fromDown.DataPlus);
    // The same message coming round from the other side is dropped.
    Message again = message(ID(0x90), 1);
    EXPECT_EQ(h.Forward(again, ID(0x05), 18), RouteResult(true, {}));
    h.engine->tasks().Wait();
    EXPECT_EQ(up->count() + down->count(), 2u);
  }
}

TEST(VnodeWalk, StartWithoutIndexZeroHasNoCandidates) {
  Host h(ID(0x10));
  h.Connect(ID(0x90));
  h.Know(ID(0x90));
  h.vnc->DelVnodeByIndex(0);
  Message m;
  m.Head.emplace();
  m.Head->Sender = h.self;
  m.Head->SenderVnode = h.self;
  m.Head->RecvVnode = ID(0x50);
  m.Head->OneByOne = true;
  ASSERT_EQ(checkRouterType(m), 15);
  StepResult r = routerSearchVnodeOnebyone(m, h.Context(), std::nullopt, {});
  EXPECT_TRUE(r.isOther);
  EXPECT_FALSE(r.targetId);
  EXPECT_FALSE(r.err);
  EXPECT_TRUE(r.force);
}

}  // namespace
}  // namespace quellnet::message_center
