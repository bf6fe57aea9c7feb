// The message centre's sending interface: neighbour requests between two engines over memnet,
// and multicasts and broadcasts against sessions that act as peers (acknowledging, silent,
// failing, throwing or held at a gate). Waits run on an injected clock.

#include "quellnet/message_center/message_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/leveldb/store.h"
#include "platform/testenv/testenv.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/memnet/testbed.h"
#include "quellnet/engine/send_queue.h"
#include "quellnet/engine/send_waiter.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/routing.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/protos/message.rec.h"
#include "quellnet/protos/message_multicast.rec.h"
#include "utils/fake_clock.h"
#include "utils/leveldb.h"

namespace quellnet::message_center {
namespace {

using namespace std::chrono_literals;
using engine::memnet::testbed::ID;
using engine::memnet::testbed::kArea;
using platform::error::Error;

// The unsigned loop variable matters: a byte such as 0xBA as a signed char would give a negative
// index. The bytes 0B BA come out as "0B BA".
std::string Hex(std::string_view b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : b) {
    if (!out.empty()) out += ' ';
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// Sends at most `limit` at a time get through; the test counts and opens.
struct Gate {
  // Guards the counters and held, which the sending thread and the test thread both touch.
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // inflight counts the sends now at the gate, most is the highest inflight seen, and total counts
  // arrivals and never falls.
  int inflight = 0, most = 0, total = 0;
  // The blocking form: the calling thread itself is held until the gate opens, then takes itself
  // off inflight.
  void Pass() {
    std::unique_lock l(mu);
    total++;
    most = std::max(most, ++inflight);
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    inflight--;
  }
  void AwaitInflight(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return inflight >= n; });
  }
  // A send handed to a session's queue: counted as it arrives, its result posted once open.
  void Queue(const std::shared_ptr<engine::SendWaiter>& w) {
    // Announces one result to the waiter before the send is counted. It is matched by one Post,
    // either at the end of this method or in Open.
    if (w) w->Expect(std::chrono::steady_clock::now() + 10s);
    {
      std::lock_guard l(mu);
      total++;
      most = std::max(most, ++inflight);
      cv.notify_all();
      // While the gate is closed the send stays in inflight and its waiter is kept, so the
      // sender's window remains taken.
      if (!open) {
        held.push_back(w);
        return;
      }
      inflight--;
    }
    if (w) w->Post({});
  }
  // Takes the held waiters out under the lock and posts their results after releasing it, so that
  // what a woken sender does next never runs into a lock held here.
  void Open() {
    std::vector<std::shared_ptr<engine::SendWaiter>> done;
    {
      std::lock_guard l(mu);
      open = true;
      // Only queued sends are taken off here; a thread blocked in Pass lowers the count itself
      // when it wakes.
      inflight -= static_cast<int>(held.size());
      done.swap(held);
      cv.notify_all();
    }
    for (const auto& w : done) {
      if (w) w->Post({});
    }
  }
  std::vector<std::shared_ptr<engine::SendWaiter>> held;
};

// A session that plays the peer.
class PeerSession final : public engine::sessionBase {
 public:
  enum Mode { kSilent, kAck, kFail, kThrow, kGated };
  PeerSession(uint64_t index, const std::string& peer, Mode mode, Gate* gate = nullptr)
      : sessionBase(kArea, 0), index_(index), mode_(mode), gate_(gate) {
    SetBaseName(peer);
  }
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override { return "mem"; }
  Error Send(uint64_t id, std::optional<std::string_view> data,
             std::optional<std::string_view> plus, std::chrono::nanoseconds) override {
    {
      // Recorded before the mode takes effect, so failed and throwing sends show up in packets()
      // too.
      std::lock_guard l(mu_);
      packets_.push_back({id, std::string(data.value_or("")), std::string(plus.value_or(""))});
    }
    switch (mode_) {
      // The acknowledgement is given inside the send, before BroadcastsAll begins to wait for it.
      // That works because broadcastsOne registers the tag before it queues the frame, and the tag
      // is the hash found in this body.
      case kAck: {
        protos::MessageBody body;
        EXPECT_FALSE(body.Unmarshal(plus.value_or("")));
        flood::ResponseBytes(body.GetHash(), "ack");  // false where no acknowledgement is awaited
        return {};
      }
      case kFail:
        return engine::ErrSendTimeout;
      case kThrow:
        throw std::runtime_error("peer session broke");
      case kGated:
        gate_->Pass();
        return {};
      case kSilent:
        return {};
    }
    return {};
  }
  // A gated peer's session has a queue of its own, as the engine's sessions do: the sender
  // does not wait for the gate.
  void SendQueued(uint64_t id, std::optional<std::string_view> data,
                  std::optional<std::string_view> plus, std::chrono::nanoseconds timeout,
                  const std::shared_ptr<engine::SendWaiter>& waiter) override {
    // The other modes go through the base class, which ends up in Send above, so each packet is
    // recorded once either way.
    if (mode_ != kGated) return sessionBase::SendQueued(id, data, plus, timeout, waiter);
    {
      std::lock_guard l(mu_);
      packets_.push_back({id, std::string(data.value_or("")), std::string(plus.value_or(""))});
    }
    gate_->Queue(waiter);
  }
  struct Packet {
    uint64_t id;
    std::string head, body;
  };
  // Returns a copy made under the lock, since a broadcast on another thread may still be adding
  // packets.
  std::vector<Packet> packets() const {
    std::lock_guard l(mu_);
    return packets_;
  }

 private:
  const uint64_t index_;
  const Mode mode_;
  Gate* const gate_;
  mutable std::mutex mu_;
  std::vector<Packet> packets_;
};

nodeStore::Node Rec(const std::string& id) {
  nodeStore::Node n;
  n.IdInfo.Id = id;
  return n;
}

// One node: its table, engine, cache and centre.
struct Host {
  explicit Host(uint8_t first, std::string dbPath = "") : self(ID(first)) {
    engine::testing::LogFile();
    auto node = std::make_shared<nodeStore::Node>(Rec(self));
    // As a super node the host names itself as its own super node, so its messages carry its id in
    // both sender fields.
    node->SetIsSuper(true);
    nm = std::make_shared<nodeStore::NodeManager>(node, kArea);
    nm->SetMachineID("machine-" + std::to_string(first));
    e = engine::memnet::testbed::NewEngine(first);
    e->AddAuth(std::make_shared<engine::memnet::testbed::AreaAuth>(kArea));
    if (dbPath.empty()) dbPath = platform::testenv::TempDir("mc") + "/db";
    path = dbPath;
    db = std::make_shared<utils::LevelDB>(path);
    MessageCenter::Options o;
    // Shared by the acknowledgement waits, the neighbour request's wait and the cleaning schedule,
    // so one Advance moves them all.
    o.clock = &clock;
    mc = std::make_unique<MessageCenter>(nm, *e, db, kArea, o);
    clock.AwaitWaits(1);  // the cache cleaning's first wait
  }
  // Puts the session straight into the engine's store, with no dialling. Several calls with the
  // same id give one peer several sessions.
  std::shared_ptr<PeerSession> Peer(const std::string& id, PeerSession::Mode mode,
                                    Gate* gate = nullptr) {
    auto s = std::make_shared<PeerSession>(e->store().nextIndex(), id, mode, gate);
    e->store().addSession(id, s, "", kArea);
    return s;
  }
  // The centre goes first: its cleaning thread uses the database and it holds a reference of its
  // own. Only when both are gone is the store closed and free to be opened again.
  void CloseStore() {
    mc.reset();
    db.reset();
  }

  const std::string self;
  std::string path;
  // Declared before mc and so destroyed after it, because the centre's cleaning thread waits on
  // this clock until it is joined.
  utils::FakeClock clock;
  std::shared_ptr<nodeStore::NodeManager> nm;
  std::unique_ptr<engine::Engine> e;
  std::shared_ptr<utils::LevelDB> db;
  std::unique_ptr<MessageCenter> mc;
};

// How a host wires the answers: the asked node answers on the session the request came on; the
// asking node puts the answer into the group of that session's index under the request's hash.
constexpr uint64_t kAnswer = version_message_recv;

// Runs the whole round trip: b answers on the session the request came on, and a's handler passes
// the answer to the waiting call by session index and hash.
TEST(MessageCenter, NeighbourRequestIsAnsweredOnTheFirstSession) {
  Host a(1), b(2);
  engine::memnet::Network net;
  net.Add("b", 2, *b.e, "mb");
  // Atomic because it is raised in b's handler and read by the test thread.
  std::atomic<int> asked{0};
  b.e->RegisterMsg(kArea, version_neighbor, [&](engine::Controller&, engine::Packet p) {
    asked++;
    protos::MessageHead head;
    protos::MessageBody body;
    ASSERT_FALSE(head.Unmarshal(p.Data));
    ASSERT_FALSE(body.Unmarshal(p.Dataplus));
    EXPECT_EQ(head.GetSender(), a.self);
    EXPECT_EQ(head.GetRecvId(), b.self);
    EXPECT_EQ(head.GetSenderMachineID(), "machine-1");
    // Lets the last part of the test wait for an answer that never comes, while asked still counts
    // the request.
    if (body.GetMessageId() == 99) return;  // never answered
    protos::MessageBody answer;
    // The request's hash is sent back unchanged; it is the tag under which the asking side is
    // waiting.
    answer.Hash = body.GetHash();
    answer.Content =
        body.GetContent() == "route" ? config::CLASS_router_err : "answer to " + body.GetContent();
    EXPECT_FALSE(p.Session->Send(kAnswer, "", *answer.Marshal(), 0s));
  });
  std::mutex mu;
  std::vector<uint64_t> answeredOn;
  a.e->RegisterMsg(kArea, kAnswer, [&](engine::Controller&, engine::Packet p) {
    protos::MessageBody body;
    ASSERT_FALSE(body.Unmarshal(p.Dataplus));
    const uint64_t index = p.Session->GetIndex();
    {
      std::lock_guard l(mu);
      answeredOn.push_back(index);
    }
    // The group's name has to be the same text that SendNeighborMsgWaitRequest makes from the
    // index, the int64 cast included.
    auto group = flood::GroupWaitRecv().GetGroup(std::to_string(static_cast<int64_t>(index)));
    ASSERT_NE(group, nullptr);
    // True only while the request is registered. It would be false if registration came after the
    // send and the answer were quicker.
    EXPECT_TRUE(group->ResponseBytes(body.GetHash(), body.GetContent()));
  });

  ASSERT_TRUE(engine::memnet::testbed::Session(net.Dial(*a.e, kArea, "b", 2, "kad")));
  auto second = a.Peer(b.self, PeerSession::kSilent);  // stored after the dialled one
  auto [first, found] = a.e->GetSession(kArea, b.self);
  ASSERT_TRUE(found);
  ASSERT_NE(first->GetIndex(), second->GetIndex());

  auto r = a.mc->SendNeighborMsgWaitRequest(10201, b.self, "ping", 10s);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, "answer to ping");
  auto marker = a.mc->SendNeighborMsgWaitRequest(10201, b.self, "route", 10s);
  // The router's error marker as content makes the call fail, where other content is handed to the
  // caller as the answer.
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().Text(), "Routing message to recv node err");
  // The silent second session got nothing: a request uses one session, unlike an announcement to a
  // super or proxy peer.
  EXPECT_TRUE(second->packets().empty());
  EXPECT_EQ(answeredOn, (std::vector<uint64_t>{first->GetIndex(), first->GetIndex()}));
  // Both requests took their registration back when they returned, and the empty group went with
  // them.
  EXPECT_EQ(flood::GroupWaitRecv().GetGroup(std::to_string(first->GetIndex())), nullptr);

  // Timeout 0: the answer is awaited waitRequstTime seconds, not given up at once.
  std::atomic<bool> done{false};
  platform::error::Result<std::optional<std::string>> late;
  // Taken before the thread starts, so the wait that comes on top is known to be the request's and
  // the clock is not moved too early.
  const int before = a.clock.Waits();
  std::thread waiter([&] {
    late = a.mc->SendNeighborMsgWaitRequest(99, b.self, "unanswered", 0s);
    done = true;
  });
  a.clock.AwaitWaits(before + 1);
  // After 29 s the call must still be waiting; one more second makes 30 and it gives up.
  a.clock.Advance(29s);
  std::this_thread::yield();
  EXPECT_FALSE(done);
  a.clock.Advance(1s);
  waiter.join();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), config::ERROR_wait_msg_timeout);
  EXPECT_TRUE(engine::memnet::testbed::Eventually([&] { return asked == 3; }));  // handled apart
}

// Goes through the early exits in the order in which the method meets them: offline, bad receiver,
// no session to the peer, failed send.
TEST(MessageCenter, NeighbourRequestFailures) {
  Host a(3);
  const std::string peer = ID(4), other = ID(5);
  struct Case {
    const char* what;
    Address recvid;
    Error want;
  };
  // No session in the area: offline comes before the check of the receiver.
  for (const Case& c : {Case{"empty id", std::string(), config::ERROR_offline},
                        Case{"no id", std::nullopt, config::ERROR_offline},
                        Case{"peer", peer, config::ERROR_offline}}) {
    auto r = a.mc->SendNeighborMsgWaitRequest(1, c.recvid, "x", 1s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  // One session in the area is enough to count as online, so the same bad receivers now get past
  // the first check and fail for their own reason.
  auto failing = a.Peer(peer, PeerSession::kFail);
  for (const Case& c : {Case{"empty id", std::string(), config::ERROR_params_fail},
                        Case{"no id", std::nullopt, config::ERROR_params_fail},
                        Case{"unknown peer", other, config::ERROR_get_node_conn_fail},
                        Case{"send fails", peer, engine::ErrSendTimeout}}) {
    auto r = a.mc->SendNeighborMsgWaitRequest(1, c.recvid, "x", 1s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.want) << c.what;
  }
  EXPECT_EQ(config::ERROR_offline.Text(), "node offline");
  EXPECT_EQ(config::ERROR_params_fail.Text(), "params fail");
  const std::string line =
      "msg send error:send timeout error self:" + nodeStore::B58String(a.self) +
      " target:" + nodeStore::B58String(peer);
  EXPECT_NE(engine::testing::LogText().find(line), std::string::npos);
  // Of the four calls just one reached a session; the others ended before the send.
  ASSERT_EQ(failing->packets().size(), 1u);
  EXPECT_EQ(failing->packets()[0].id, version_neighbor);
  // The failed send returned after registering, so this shows that the registration is taken back
  // on that path as well.
  EXPECT_EQ(flood::GroupWaitRecv().GetGroup(std::to_string(failing->GetIndex())), nullptr);
  EXPECT_EQ(a.clock.Waits(), 1);  // the cleaning's only
}

// Follows one multicast to both of its ends: the announcements the peers see, and the record in
// the store that their content points to.
TEST(MessageCenter, MulticastIsCachedAndAnnounced) {
  Host a(6);
  const std::string logic = ID(7), client = ID(8), proxy = ID(9), absent = ID(10);
  a.nm->AddNode(Rec(logic));
  // One peer of each kind, so that each of the three sources of SendMulticastMsg has to
  // contribute.
  a.nm->AddNodesClient(Rec(client));
  a.nm->AddProxyNode(Rec(proxy));
  a.nm->AddProxyNode(Rec(absent));  // no session: no failure
  ASSERT_EQ(a.nm->GetLogicNodes(), std::vector<std::string>{logic});
  auto sl = a.Peer(logic, PeerSession::kSilent);
  auto sc = a.Peer(client, PeerSession::kFail);  // failed sends are no failure either
  auto sp = a.Peer(proxy, PeerSession::kSilent);
  auto sp2 = a.Peer(proxy, PeerSession::kSilent);  // every session of a peer gets it

  ASSERT_FALSE(a.mc->SendMulticastMsg(10206, "block"));
  std::string hash;
  for (const auto& s : {sl, sc, sp, sp2}) {
    auto got = s->packets();
    ASSERT_EQ(got.size(), 1u);
    // The packet id is the multicast's own, not the 10206 given by the caller, which is found only
    // in the stored body.
    EXPECT_EQ(got[0].id, version_multicast);
    protos::MessageHead head;
    protos::MessageBody body;
    ASSERT_FALSE(head.Unmarshal(got[0].head));
    ASSERT_FALSE(body.Unmarshal(got[0].body));
    EXPECT_EQ(head.GetSender(), a.self);
    EXPECT_EQ(head.GetSenderSuperId(), a.self);
    // An announcement names no receiver, since its head holds only the sender's fields.
    EXPECT_FALSE(head.RecvId.has_value());
    // SendMulticastMsg passes 0 as the announcement's message id.
    EXPECT_EQ(body.GetMessageId(), 0u);
    EXPECT_EQ(body.GetHash().size(), 32u);  // the announcement's own hash
    ASSERT_EQ(body.GetContent().size(), 32u);
    // The first content seen becomes the reference: the announcements differ in their own hashes
    // but must all name the same multicast.
    if (hash.empty()) hash = body.GetContent();
    EXPECT_EQ(body.GetContent(), hash);
  }

  // A chosen hash shows the key layout.
  const std::string chosen = std::string("\x11\x22", 2) + std::string(30, '\x33');
  protos::MessageMulticast rec;
  rec.Head = "h";
  rec.Body = "b";
  ASSERT_FALSE(AddMessageCache(chosen, rec, *a.db));
  // An empty hash is refused and writes nothing, which is why two records and not three are
  // expected below.
  EXPECT_EQ(AddMessageCache("", rec, *a.db), utils::errKeySize);

  // LevelDB lets a directory be opened once at a time, so the host has to let go before the test
  // reads the files directly.
  a.CloseStore();
  auto store = platform::leveldb::Store::Open(a.path);
  ASSERT_TRUE(store);
  std::map<std::string, std::string> all;
  auto it = (*store)->NewIterator();
  for (it->SeekToFirst(); it->Valid(); it->Next()) all[std::string(it->key())] = it->value();
  // The multicast and the record under the chosen hash.
  ASSERT_EQ(all.size(), 2u);
  auto key = MessageCacheKey(chosen);
  ASSERT_TRUE(key);
  // Two parts of 2 + 8 bytes, then 2 + 32 for the hash: 10 + 10 + 34 = 54.
  EXPECT_EQ(key->size(), 54u);
  // Reads as 00 08 and eight bytes of table key, 00 08 and eight bytes holding the number 1, then
  // 00 20, the length 32, and the first two bytes of the hash. This pins the layout that
  // CachePrefix and SaveMapInMap must share.
  EXPECT_EQ(Hex(key->substr(0, 24)),
            "00 08 00 00 00 00 00 00 0B BA 00 08 00 00 00 00 00 00 00 01 00 20 11 22");
  EXPECT_EQ(all.count(*key), 1u);

  auto mkey = MessageCacheKey(hash);
  ASSERT_TRUE(mkey);
  // Ties the two ends together: the hash the peers were told leads to the stored message.
  ASSERT_EQ(all.count(*mkey), 1u);
  protos::MessageMulticast stored;
  ASSERT_FALSE(stored.Unmarshal(all[*mkey]));
  protos::MessageHead head;
  protos::MessageBody body;
  ASSERT_FALSE(head.Unmarshal(stored.GetHead()));
  ASSERT_FALSE(body.Unmarshal(stored.GetBody()));
  EXPECT_EQ(head.GetSender(), a.self);
  EXPECT_EQ(head.GetSenderMachineID(), "machine-6");
  EXPECT_EQ(body.GetMessageId(), 10206u);
  EXPECT_EQ(body.GetContent(), "block");
  EXPECT_EQ(body.GetHash(), hash);
  // Both were left at 0 by SendMulticastMsg and filled in by BuildHash. The cleaning judges a
  // record's age by this creation time.
  EXPECT_NE(body.GetCreateTime(), 0u);
  EXPECT_NE(body.GetSendRand(), 0u);
}

// A peer told of a hash that was never stored could not fetch the message, so the failed store has
// to end the multicast before a frame is queued.
TEST(MessageCenter, MulticastThatCannotBeStoredIsNotAnnounced) {
  const std::string dir = platform::testenv::TempDir("mc-bad");
  {
    std::FILE* f = std::fopen((dir + "/file").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  Host a(11, dir + "/file/db");  // a store under a plain file cannot open
  const std::string peer = ID(12);
  a.nm->AddNode(Rec(peer));
  auto s = a.Peer(peer, PeerSession::kSilent);
  Error err = a.mc->SendMulticastMsg(10206, "block");
  ASSERT_TRUE(err);
  // The error is both returned and logged.
  EXPECT_NE(engine::testing::LogText().find(err.Text()), std::string::npos);
  EXPECT_TRUE(s->packets().empty());
}

// Mixes the ways a white-list peer can turn out: one acknowledges, one stays silent, one has no
// session and one fails to send. The host's own id and a repeated peer must be passed over.
TEST(MessageCenter, WhiteListPeersMustAcknowledge) {
  Host a(13);
  const std::string acks = ID(14), silent = ID(15), absent = ID(16), fails = ID(17), super = ID(18);
  auto sa = a.Peer(acks, PeerSession::kAck);
  auto ss = a.Peer(silent, PeerSession::kSilent);
  auto sf = a.Peer(fails, PeerSession::kFail);
  auto su = a.Peer(super, PeerSession::kSilent);
  const std::string hash(32, '\x42');

  Error result;
  // The broadcast blocks on the fake clock, so it runs on its own thread while this one moves the
  // time.
  std::thread t([&] {
    result = a.mc->BroadcastsAll(config::MSGID_multicast_return, 7,
                                 {acks, silent, a.self, absent, fails, acks}, {super, silent},
                                 {super}, hash);  // super: a logic peer that is a proxy too
  });
  a.clock.AwaitWaits(2);               // the acknowledging peer's wait and the silent one's
  EXPECT_TRUE(su->packets().empty());  // the groups go one after another
  // The fake clock stood still during the sends, so the deadlines fall on the same instant and a
  // single step of 4 s ends the wait.
  a.clock.Advance(4s);
  t.join();
  // The silent peer, the one without a session and the one whose send failed each lead to this
  // same error; the peer that acknowledged does not.
  EXPECT_EQ(result, config::ERROR_wait_msg_timeout);
  for (const auto& s : {sa, ss, sf}) {
    auto got = s->packets();
    // One packet each, although acks is named twice and silent is also in the second list. The
    // failing peer's packet counts because it is recorded before the error.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].id, config::MSGID_multicast_return);
    protos::MessageBody body;
    ASSERT_FALSE(body.Unmarshal(got[0].body));
    EXPECT_EQ(body.GetMessageId(), 7u);
    EXPECT_EQ(body.GetContent(), hash);
  }
  // Named in the second and the third list but served once. It still got its frame although the
  // white list before it ended in an error.
  ASSERT_EQ(su->packets().size(), 1u);
  EXPECT_EQ(su->packets()[0].id, version_multicast);

  // All acknowledged: no error, and no wait ran out.
  EXPECT_FALSE(a.mc->BroadcastsAll(config::MSGID_multicast_return, 7, {acks}, {}, {}, hash));
  // Outside the white list neither a silent peer nor one without a session is an error.
  EXPECT_FALSE(
      a.mc->BroadcastsAll(config::MSGID_multicast_return, 7, {}, {silent, absent}, {}, hash));
}

// The same two peers are served as white list and as super nodes: the throw must not reach the
// caller or keep the second peer from its frame.
TEST(MessageCenter, BroadcastSurvivesAThrowingSend) {
  Host a(19);
  const std::string broken = ID(20), fine = ID(21);
  a.Peer(broken, PeerSession::kThrow);
  auto sf = a.Peer(fine, PeerSession::kAck);
  const int slots = config::CPUNUM.exchange(1);  // a lost slot would hang the second peer
  Error white, super;
  ::testing::internal::CaptureStdout();
  engine::memnet::testbed::MustReturn("broadcast with a throwing send", [&] {
    // The clock is never advanced here. The broken peer's tag is dropped without a wait, and the
    // other peer has acknowledged before it is waited for.
    white = a.mc->BroadcastsAll(config::MSGID_multicast_return, 0, {broken, fine}, {}, {},
                                std::string(32, 'h'));
    super = a.mc->BroadcastsAll(2, 0, {}, {broken, fine}, {}, std::string(32, 'h'));
  });
  std::string out = ::testing::internal::GetCapturedStdout();
  // CPUNUM is shared by the whole process, so the earlier value is put back for the tests that
  // follow.
  config::CPUNUM = slots;
  EXPECT_EQ(white, config::ERROR_wait_msg_timeout);
  // The throw counts as an error only where an acknowledgement is due.
  EXPECT_FALSE(super);
  EXPECT_EQ(sf->packets().size(), 2u);
  // The exception does not vanish: broadcastsOne has it printed, and the captured output holds its
  // text.
  EXPECT_NE(out.find("peer session broke"), std::string::npos);
}

// Holds the first sends at a closed gate to see how many the broadcast lets out before a write has
// settled.
TEST(MessageCenter, AtMostCpunumSendsAtOnce) {
  Host a(22);
  Gate gate;
  std::vector<std::string> peers;
  for (int i = 0; i < 12; i++) {
    peers.push_back(ID(static_cast<uint8_t>(100 + i)));
    a.Peer(peers.back(), PeerSession::kGated, &gate);
  }
  const int slots = config::CPUNUM.exchange(3);
  std::thread t(
      [&] { EXPECT_FALSE(a.mc->BroadcastsAll(2, 0, {}, peers, {}, std::string(32, 'x'))); });
  // Three sends fill the window of 3; without this wait the count below could be read before they
  // have arrived.
  gate.AwaitInflight(3);
  {
    std::lock_guard l(gate.mu);
    EXPECT_EQ(gate.total, 3);  // the fourth waits for a slot
  }
  gate.Open();
  t.join();
  config::CPUNUM = slots;
  // Once the gate is open a send enters and leaves under one lock, so later sends cannot raise the
  // peak that the held ones set.
  EXPECT_EQ(gate.most, 3);
  EXPECT_EQ(gate.total, 12);
}

TEST(MessageCenter, OldMulticastsAreCleaned) {
  Host a(23);
  const int64_t now = utils::UnixSeconds(a.clock.Now());
  // Writes a record with a chosen creation time straight into the cache. Only the body's time
  // matters to the cleaning; the head is a filler.
  auto put = [&](int i, int64_t createTime, bool decodable = true) {
    protos::MessageBody body;
    body.CreateTime = static_cast<uint64_t>(createTime);
    body.MessageId = static_cast<uint64_t>(i);
    protos::MessageMulticast rec;
    rec.Head = "h";
    // The replacement is a body that does not unmarshal, so the cleaning finds no creation time in
    // it.
    rec.Body = decodable ? *body.Marshal() : std::string("\x0C");
    std::string hash(32, '\0');
    // Writes i big-endian into the first four bytes, which keeps the keys apart and in the order
    // of i: 258 gives 00 00 01 02.
    for (int k = 0; k < 4; k++) hash[k] = static_cast<char>(i >> (8 * (3 - k)));
    ASSERT_FALSE(AddMessageCache(hash, rec, *a.db));
  };
  // More than two writes' worth: one pass takes them all.
  const int old = 2 * config::MAX_CLEAN_DATA_LENGTH + 5;
  // One second beyond the limit already, so these go in whichever pass comes first.
  for (int i = 0; i < old; i++) put(i, now - config::MsgCacheTimeOver - 1);  // old already
  // The passes below run one interval later: this one is then exactly at the age limit, kept.
  const int64_t interval =
      std::chrono::duration_cast<std::chrono::seconds>(config::CLEAN_DATA_TIME).count();
  // When the pass runs at now + interval, its age is exactly MsgCacheTimeOver, and the comparison
  // asks for more than that.
  put(old, now + interval - config::MsgCacheTimeOver);
  put(old + 1, now);
  put(old + 2, 0, false);  // no age to judge: kept
  // Another table in the same store is not touched.
  ASSERT_FALSE(a.db->SaveMapInMap(config::DBKEY_broadcast_msg_clear, "k", "k", "v"));

  auto count = [&] {
    auto store = a.db->Store();
    size_t n = 0;
    auto it = (*store)->NewIterator();
    for (it->SeekToFirst(); it->Valid(); it->Next()) n++;
    return n;
  };
  // The old records, the three that are to be kept and the one in the other table.
  ASSERT_EQ(count(), static_cast<size_t>(old + 4));
  // The schedule: a pass every CLEAN_DATA_TIME, the first one after the first interval.
  a.clock.Advance(config::CLEAN_DATA_TIME - 1s);
  // One second short of the interval no pass has run, although the old records were over the limit
  // from the start.
  EXPECT_EQ(count(), static_cast<size_t>(old + 4));
  a.clock.Advance(1s);
  a.clock.AwaitWaits(2);  // the pass is over once the loop waits again
  // What is left is the record at the limit, the fresh one, the one that does not decode and the
  // one in the other table.
  EXPECT_EQ(count(), 4u);
  auto second = a.mc->CleanMessageCache();
  ASSERT_TRUE(second);
  // No time has passed since the first pass, so a second one finds nothing: the first did not stop
  // after a full batch.
  EXPECT_EQ(*second, 0u);
}

}  // namespace
}  // namespace quellnet::message_center
