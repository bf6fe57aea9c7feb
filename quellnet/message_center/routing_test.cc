// Classification, the attempts and block counts of Send and Forward, the proxy shortcut, the
// machine filter, and raw hops that find no session.

#include <gtest/gtest.h>

#include "quellnet/config/config.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/routing_fixture.h"
#include "quellnet/protos/message.rec.h"
#include "record/runtime/record.h"

namespace quellnet::message_center {
namespace {

using namespace testing;
using platform::error::Is;

// Some heads meet the conditions of more than one kind, so the table also pins the precedence: a
// search end wins over virtual nodes, and among virtual-node heads accurate wins over one by one.
TEST(Routing, Classification) {
  const std::string id = ID(1), empty;
  struct Case {
    const char* name;
    std::function<void(MessageHead&)> set;
    int kind;
  };
  // All four node-level ids. With Sender and RecvId alone and no flag set, the last case shows
  // that the kind is 0.
  auto base = [&](MessageHead& h) { h.Sender = h.SenderSuperId = h.RecvId = h.RecvSuperId = id; };
  const Case cases[] = {
      {"search end first",
       [&](MessageHead& h) {
         base(h);
         h.SearchVnodeEndId = id;
         h.SenderVnode = h.RecvVnode = id;
         h.OneByOne = true;
       },
       11},
      {"empty search end is not present",
       [&](MessageHead& h) {
         base(h);
         h.SearchVnodeEndId = empty;
       },
       3},
      {"vnode accurate",
       [&](MessageHead& h) {
         h.SenderVnode = h.RecvVnode = id;
         h.Accurate = h.OneByOne = true;
       },
       8},
      {"vnode one by one",
       [&](MessageHead& h) {
         h.SenderVnode = h.RecvVnode = id;
         h.OneByOne = true;
       },
       15},
      {"vnode search", [&](MessageHead& h) { h.SenderVnode = h.RecvVnode = id; }, 7},
      {"empty recv vnode",
       [&](MessageHead& h) {
         base(h);
         h.SenderVnode = id;
         h.RecvVnode = empty;
       },
       3},
      {"node one by one",
       [&](MessageHead& h) {
         h.Sender = h.RecvId = id;
         h.OneByOne = true;
       },
       18},
      {"one by one with a set but empty vnode",
       [&](MessageHead& h) {
         // The super ids are set too, so a head that does not pass as one by one falls through to
         // the nearest-node kind instead of 0.
         base(h);
         h.OneByOne = true;
         h.SenderVnode = empty;
       },
       3},
      {"one by one without sender",
       [&](MessageHead& h) {
         h.RecvId = id;
         h.OneByOne = true;
       },
       0},
      {"point to point",
       [&](MessageHead& h) {
         base(h);
         h.Accurate = true;
       },
       5},
      {"nearest node", base, 3},
      {"empty super id",
       [&](MessageHead& h) {
         base(h);
         h.RecvSuperId = empty;
       },
       0},
      {"sender and receiver only", [&](MessageHead& h) { h.Sender = h.RecvId = id; }, 0},
  };
  for (const Case& c : cases) {
    Message m;
    m.Head.emplace();
    c.set(*m.Head);
    EXPECT_EQ(checkRouterType(m), c.kind) << c.name;
  }
  // A message without a head must classify as 0 and not be dereferenced.
  EXPECT_EQ(checkRouterType(Message{}), 0);
}

// Without the super ids the message has kind 0. Send then reports it as one for this node, with no
// error, even though the receiver is directly connected and known.
TEST(Routing, KindZeroStaysHere) {
  Host h(ID(0x10));
  auto peer = h.Connect(ID(0x20));
  h.Know(ID(0x20));
  Message m;
  m.Head.emplace();
  m.Head->Sender = h.self;
  m.Head->RecvId = ID(0x20);
  EXPECT_EQ(h.Send(m), RouteResult(false, {}));
  EXPECT_EQ(peer->count(), 0u);
}

TEST(Routing, AttemptsAreTwiceTheSessionsAndAtLeastTen) {
  for (auto [sessions, want] : {std::pair{0, 10}, {1, 10}, {5, 10}, {6, 12}, {7, 14}}) {
    EXPECT_EQ(RouteAttempts(sessions), want) << sessions;
  }
  // Every candidate fails: each takes three failures before it is left out, so the attempts
  // run out first.
  for (auto [sessions, want] : {std::pair{4, 10}, {5, 10}, {7, 14}}) {
    // Four peers could take 4 * 3 = 12 failures, five 15 and seven 21, each more than the 10, 10
    // and 14 attempts, so the call ends with Error_retry_over. Three peers would be used up after
    // 9 failures, before the attempts are.
    Host h(ID(0x10));
    std::vector<std::shared_ptr<RecordingSession>> peers;
    for (int i = 0; i < sessions; i++) {
      peers.push_back(h.Connect(ID(0x80 + i)));
      peers.back()->fail = true;
      h.Know(ID(0x80 + i));
    }
    Message m = NodeMessage(h.self, ID(0x90));
    auto [other, err] = h.Send(m, version_search_super);
    EXPECT_FALSE(other);
    EXPECT_TRUE(Is(err, config::Error_retry_over)) << err.Text();
    size_t total = 0;
    for (const auto& p : peers) {
      EXPECT_LE(p->count(), 3u);
      total += p->count();
    }
    EXPECT_EQ(total, static_cast<size_t>(want)) << sessions;
  }
}

// 0x91 is nearer to the receiver 0x90 than 0x40 is, so it gets the first three attempts. Its block
// count then reaches kBlockedAt, the search leaves it out, and the fourth attempt goes to 0x40.
TEST(Routing, SearchTargetFailingThreeTimesIsNotChosenAgain) {
  Host h(ID(0x10));
  auto near = h.Connect(ID(0x91)), far = h.Connect(ID(0x40));
  h.Know(ID(0x91));
  h.Know(ID(0x40));
  near->fail = true;
  Message m = NodeMessage(h.self, ID(0x90));
  EXPECT_EQ(h.Send(m, version_search_super), RouteResult(true, {}));
  EXPECT_EQ(near->count(), 3u);
  ASSERT_EQ(far->count(), 1u);
  EXPECT_EQ(far->sent()[0].version, version_search_super);

  // Once the only candidate is out, the step finds none and the hop has no session.
  far->fail = true;
  Message again = NodeMessage(h.self, ID(0x90));
  auto [other, err] = h.Send(again, version_search_super);
  EXPECT_FALSE(other);
  EXPECT_TRUE(Is(err, config::ERROR_get_node_conn_fail));
  // Block counts last for one call, so near is tried three times again, 3 + 3 = 6, and far comes
  // to 1 + 3 = 4. That is 6 of the 10 attempts, hence an error for the missing target and not
  // Error_retry_over.
  EXPECT_EQ(near->count(), 6u);
  EXPECT_EQ(far->count(), 4u);
}

// With a direct session routerP2P returns the receiver with force set, so the first failure is
// final and no other node is tried. Send hands back the error of the hop itself.
TEST(Routing, DirectTargetIsTriedOnce) {
  Host h(ID(0x10));
  auto recv = h.Connect(ID(0x90));
  h.Know(ID(0x90));
  recv->fail = true;
  Message m = NodeMessage(h.self, ID(0x90), true);
  auto [other, err] = h.Send(m);
  EXPECT_FALSE(other);
  EXPECT_EQ(err, engine::ErrSendTimeout);
  EXPECT_EQ(recv->count(), 1u);

  Message fwd = NodeMessage(ID(0x30), ID(0x90), true);
  fwd.DataPlus = "raw body";
  auto [fother, ferr] = h.Forward(fwd, ID(0x30));
  EXPECT_FALSE(fother);
  // Forward does not pass on the timeout of the hop; it reports ERROR_send_to_sender instead.
  EXPECT_EQ(ferr, config::ERROR_send_to_sender);
  EXPECT_EQ(recv->count(), 2u);
}

// The receiver is connected and known as well, so packets that arrive at the proxy can only come
// from the shortcut. It must apply to the point-to-point and the search kind alike.
TEST(Routing, ProxyShortcutGoesOnlyToTheSendersProxy) {
  Host h(ID(0x10));
  auto proxy = h.Connect(ID(0x50)), recv = h.Connect(ID(0x90));
  h.Know(ID(0x50));
  h.Know(ID(0x90));
  for (uint64_t kind : {version_p2p, version_search_super}) {
    Message m = NodeMessage(h.self, ID(0x90), kind == version_p2p);
    m.Head->SenderProxyId = ID(0x50);
    EXPECT_EQ(h.Send(m, kind), RouteResult(true, {}));
  }
  EXPECT_EQ(proxy->count(), 2u);
  EXPECT_EQ(recv->count(), 0u);

  // Not this node's own message, or this node is the proxy: routed as usual.
  Message relayed = NodeMessage(ID(0x30), ID(0x90), true);
  relayed.Head->SenderProxyId = ID(0x50);
  Message own = NodeMessage(h.self, ID(0x90), true);
  own.Head->SenderProxyId = h.self;
  EXPECT_EQ(h.Send(relayed), RouteResult(true, {}));
  EXPECT_EQ(h.Send(own), RouteResult(true, {}));
  EXPECT_EQ(proxy->count(), 2u);
  // One packet from relayed and one from own, both over the direct session to the receiver.
  EXPECT_EQ(recv->count(), 2u);

  // A proxy id that is set but empty still takes the shortcut, and finds no session.
  Message unnamed = NodeMessage(h.self, ID(0x90), true);
  unnamed.Head->SenderProxyId = "";
  auto [other, err] = h.Send(unnamed);
  // The flag stays true here, unlike after a failed hop in ordinary routing, so a caller cannot
  // tell success from the flag alone and has to look at the error.
  EXPECT_TRUE(other);
  EXPECT_EQ(err, config::ERROR_get_node_conn_fail);
  // Without Sender the sending virtual node names the sender.
  Message byVnode = NodeMessage(h.self, ID(0x90), true);
  byVnode.Head->Sender.reset();
  byVnode.Head->SenderVnode = h.self;
  byVnode.Head->SenderProxyId = ID(0x50);
  EXPECT_EQ(h.Send(byVnode), RouteResult(true, {}));
  EXPECT_EQ(proxy->count(), 3u);
}

// Both sessions are filed under the same id and differ only in their machine. The filter applies
// because the message is accurate and the hop goes to the receiver itself; through another node it
// would not.
TEST(Routing, RecvMachineIdNarrowsTheSessions) {
  Host h(ID(0x10));
  auto m1 = h.Connect(ID(0x90), "m1"), m2 = h.Connect(ID(0x90), "m2");
  h.Know(ID(0x90));
  Message narrowed = NodeMessage(h.self, ID(0x90), true);
  narrowed.Head->RecvMachineID = "m2";
  EXPECT_EQ(h.Send(narrowed), RouteResult(true, {}));
  // A hop returns at the first frame written, so frames of other sessions may still be queued.
  // Counts are stable only after the engine's tasks have finished.
  h.engine->tasks().Wait();
  EXPECT_EQ(m1->count(), 0u);
  EXPECT_EQ(m2->count(), 1u);

  Message both = NodeMessage(h.self, ID(0x90), true);
  EXPECT_EQ(h.Send(both), RouteResult(true, {}));
  h.engine->tasks().Wait();
  EXPECT_EQ(m1->count(), 1u);
  EXPECT_EQ(m2->count(), 2u);

  // A machine that has no session: nothing is sent, and that is not a success.
  Message absent = NodeMessage(h.self, ID(0x90), true);
  absent.Head->RecvMachineID = "m3";
  auto [other, err] = h.Send(absent);
  EXPECT_FALSE(other);
  EXPECT_EQ(err, config::ERROR_get_node_conn_fail);
}

TEST(Routing, OneSuccessOfSeveralSessionsIsEnough) {
  Host h(ID(0x10));
  auto bad = h.Connect(ID(0x90), "m1"), good = h.Connect(ID(0x90), "m2");
  bad->fail = true;
  Message m = NodeMessage(h.self, ID(0x90), true);
  // An Error tests true when it is set, so this expects success although the session of m1 fails.
  // The waiter reports an error only when no session has written the frame.
  EXPECT_FALSE(sendRaw(m, version_p2p, *h.engine, ID(0x90), Timeout(0), kArea));
  good->fail = true;
  EXPECT_EQ(sendRaw(m, version_p2p, *h.engine, ID(0x90), Timeout(0), kArea),
            engine::ErrSendTimeout);
}

TEST(Routing, RawHopWithoutSessionInTheArea) {
  Host h(ID(0x10));
  // The session exists, but under another area, and a hop looks sessions up by area and id
  // together.
  auto elsewhere = h.Connect(ID(0x90), "", "", std::string(32, 'B'));
  Message m = NodeMessage(h.self, ID(0x90), true);
  m.DataPlus = "as received";
  for (auto* hop : {&sendRaw, &forwardRaw}) {
    EXPECT_EQ(hop(m, version_p2p, *h.engine, ID(0x90), Timeout(0), kArea),
              config::ERROR_get_node_conn_fail);
    EXPECT_EQ(hop(m, version_p2p, *h.engine, ID(0x91), Timeout(0), kArea),
              config::ERROR_get_node_conn_fail);
    // A missing target gives the same error as a failed lookup, so a step that found no node can
    // pass its empty result straight to the hop.
    EXPECT_EQ(hop(m, version_p2p, *h.engine, std::nullopt, Timeout(0), kArea),
              config::ERROR_get_node_conn_fail);
  }
  EXPECT_EQ(elsewhere->count(), 0u);
}

// The message carries both a Body and a DataPlus with different bytes, which shows the source each
// hop uses: sendRaw encodes Body, and forwardRaw passes DataPlus on untouched.
TEST(Routing, HopsCarryTheHeadAndTheBody) {
  Host h(ID(0x10));
  auto recv = h.Connect(ID(0x90));
  Message m = NodeMessage(h.self, ID(0x90), true);
  m.DataPlus = "as received";
  EXPECT_FALSE(sendRaw(m, 6, *h.engine, ID(0x90), Timeout(0), kArea));
  EXPECT_FALSE(forwardRaw(m, 6, *h.engine, ID(0x90), Timeout(0), kArea));
  // No wait for the tasks is needed: each hop returned only after the one session had written its
  // frame, which also fixes the order of the two entries.
  auto sent = recv->sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].version, 6u);
  EXPECT_EQ(sent[0].head, m.Head->Proto());
  EXPECT_EQ(sent[0].body, m.Body->Proto().value());
  EXPECT_EQ(sent[1].body, std::optional<std::string>("as received"));
}

// The same missing session shows up as two errors: Forward turns it into ERROR_send_to_sender,
// while Send returns the error of the hop.
TEST(Routing, ForwardWithoutConnectionToTheHop) {
  Host h(ID(0x10));
  h.Know(ID(0x91));  // known, but no session to it
  Message m = NodeMessage(ID(0x30), ID(0x90));
  m.DataPlus = "x";
  EXPECT_EQ(h.Forward(m, ID(0x30), version_search_super),
            RouteResult(false, config::ERROR_send_to_sender));
  Message s = NodeMessage(h.self, ID(0x90));
  EXPECT_EQ(h.Send(s, version_search_super), RouteResult(false, config::ERROR_get_node_conn_fail));
}

// One session gives 10 attempts, and the 12 known nodes are all nearer to 0x90 than 0x40 is. If
// each of them cost an attempt, the call would end before it reached the only node with a session.
TEST(Routing, SendPassesOverKnownNodesWithoutASession) {
  Host h(ID(0x10));
  // More ids nearer to the target than there are attempts, none of them reachable.
  for (int i = 0; i < 12; i++) h.Know(ID(0x90 + i));
  auto far = h.Connect(ID(0x40));
  h.Know(ID(0x40));
  for (uint64_t kind : {version_search_super, version_p2p}) {
    Message m = NodeMessage(h.self, ID(0x90), kind == version_p2p);
    EXPECT_EQ(h.Send(m, kind), RouteResult(true, {})) << kind;
  }
  EXPECT_EQ(far->count(), 2u);
}

// A forwarded search includes the own id among the candidates. Here 0x90 is nearer to the receiver
// 0x91 than 0x10 is, so routerSearchSuper finds this node and the message stays, with no error.
TEST(Routing, ForwardKeepsAMessageThisNodeIsNearestTo) {
  Host h(ID(0x90));
  auto peer = h.Connect(ID(0x10));
  h.Know(ID(0x10));
  Message m = NodeMessage(ID(0x10), ID(0x91));
  EXPECT_EQ(h.Forward(m, ID(0x10), version_search_super), RouteResult(false, {}));
  EXPECT_EQ(peer->count(), 0u);
}

// routerSearchSuper excludes the node a message came from unless that node is also its Sender.
// Both messages arrive from 0x90 for 0x91, and only the Sender differs.
TEST(Routing, SearchGoesBackOnlyToItsSender) {
  Host h(ID(0x10));
  auto peer = h.Connect(ID(0x90));
  h.Know(ID(0x90));
  // The peer nearest to the receiver handed it here: this node is the nearest after it.
  Message passed = NodeMessage(ID(0x30), ID(0x91));
  passed.DataPlus = "x";
  EXPECT_EQ(h.Forward(passed, ID(0x90), version_search_super), RouteResult(false, {}));
  EXPECT_EQ(peer->count(), 0u);
  // A sender's own search left it out of the first hop; it may be the nearest all the same.
  Message own = NodeMessage(ID(0x90), ID(0x91));
  own.DataPlus = "x";
  EXPECT_EQ(h.Forward(own, ID(0x90), version_search_super), RouteResult(true, {}));
  EXPECT_EQ(peer->count(), 1u);
}

// When RecvProxyId is the own id, routerP2P does not search for another node: without a session to
// the receiver it ends the call with an error. The receiver is never added to the node table,
// since a session alone makes it reachable.
TEST(Routing, ProxyOfTheReceiver) {
  Host h(ID(0x50));
  Message m = NodeMessage(ID(0x30), ID(0x90), true);
  m.Head->RecvProxyId = h.self;
  m.DataPlus = "x";
  auto [other, err] = h.Forward(m, ID(0x30));
  EXPECT_TRUE(other);
  EXPECT_EQ(err.Text(), "don't have recv node connection");
  auto recv = h.Connect(ID(0x90));
  EXPECT_EQ(h.Forward(m, ID(0x30)), RouteResult(true, {}));
  EXPECT_EQ(recv->count(), 1u);
}

TEST(Routing, ForwardKeepsTheRequestRegisteredWhileItIsHere) {
  Host h(ID(0x10));
  auto recv = h.Connect(ID(0x90));
  const std::string body = "request body";
  std::vector<bool> during;
  // The probe runs inside the session's Send, while Forward waits for the write. ResponseBytes
  // finds the request then, on the successful and on the failing hop, and no longer finds it once
  // both calls have returned.
  recv->onSend = [&] { during.push_back(flood::ResponseBytes(body, std::string("answer"))); };
  Message m = NodeMessage(ID(0x30), ID(0x90), true);
  m.DataPlus = body;
  EXPECT_EQ(h.Forward(m, ID(0x30)), RouteResult(true, {}));
  recv->fail = true;
  EXPECT_EQ(h.Forward(m, ID(0x30)), RouteResult(false, config::ERROR_send_to_sender));
  EXPECT_EQ(during, (std::vector<bool>{true, true}));
  EXPECT_FALSE(flood::ResponseBytes(body, std::string("late")));

  // A message for this node itself is not registered.
  Message mine = NodeMessage(ID(0x30), h.self, true);
  mine.DataPlus = body;
  EXPECT_EQ(h.Forward(mine, ID(0x30)), RouteResult(false, {}));
  EXPECT_FALSE(flood::ResponseBytes(body, std::string("x")));
}

// Reply leaves Hash as it was and fills in ReplyHash, 32 bytes long, on the caller's message.
TEST(Routing, ReplyCompletesTheAnswerHash) {
  Host h(ID(0x10));
  auto asker = h.Connect(ID(0x90));
  Message m = NodeMessage(h.self, ID(0x90), true);
  m.Body->CreateTime = 5;
  m.Body->Hash = std::string(32, 'h');
  m.Body->SendRand = 9;
  EXPECT_EQ(Reply(m, version_p2p, *h.nm, *h.engine, *h.vnc), RouteResult(true, {}));
  EXPECT_EQ(m.Body->Hash, std::string(32, 'h'));
  EXPECT_EQ(m.Body->ReplyHash.size(), 32u);
  ASSERT_EQ(asker->count(), 1u);
  protos::MessageBody body;
  ASSERT_FALSE(record::runtime::Unmarshal(*asker->sent()[0].body, body));
  // The hash must be in the encoded body too, so it has to be set before the hop encodes the
  // message.
  EXPECT_EQ(body.GetReplyHash(), m.Body->ReplyHash);
}

}  // namespace
}  // namespace quellnet::message_center
