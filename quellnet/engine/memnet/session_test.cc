// Sessions between engines over memnet: dispatch, interceptors, heartbeats, keep-alive and bad
// input.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "quellnet/engine/memnet/testbed.h"

namespace quellnet::engine::memnet {
namespace {

using namespace testbed;

// Two engines, both registered on the network and both given the two areas, so that a test can
// dial either way in either area.
struct Pair {
  std::unique_ptr<Engine> a = NewEngine(1), b = NewEngine(2);
  Network net;
  Pair() {
    for (Engine* e : {a.get(), b.get()}) {
      e->AddAuth(std::make_shared<AreaAuth>(kArea));
      e->AddAuth(std::make_shared<AreaAuth>(kOther));
    }
    net.Add("a", 1, *a, "ma");
    net.Add("b", 2, *b, "mb");
  }
  // a's session to b, and b's accepted session to a.
  std::pair<std::shared_ptr<Client>, SessionPtr> Connect(const std::string& area = kArea) {
    auto c = Session(net.Dial(*a, area, "b", 2, "kad"));
    SessionPtr accepted;
    // The accepting engine files its session in a task of its own, so it is polled for; accepted
    // stays null if it never comes, which a caller that needs it must check.
    Eventually([&] {
      accepted = b->GetSession(area, NodeID(*a)).first;
      return accepted != nullptr;
    });
    return {c, accepted};
  }
};

// Id 7 is registered in both areas of b, so a packet dispatched by id alone could show up as
// b-other. b's handler answers on the session the packet came with, which brings pong to a's
// handler for the same id.
TEST(Sessions, PacketsReachTheHandlersOfTheirOwnArea) {
  Pair p;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](const char* who) {
    return [&, who](Controller&, Packet pk) {
      std::lock_guard l(mu);
      seen.push_back(std::string(who) + ":" + pk.Data);
      if (std::string(who) == "b-area") {
        // An empty Error tests false, so EXPECT_FALSE on a send asserts that it succeeded.
        EXPECT_FALSE(pk.Session->Send(7, "pong", std::nullopt, 0s));
      }
    };
  };
  p.b->RegisterMsg(kArea, 7, record("b-area"));
  p.b->RegisterMsg(kOther, 7, record("b-other"));
  p.a->RegisterMsg(kArea, 7, record("a-area"));
  auto [c, accepted] = p.Connect();
  ASSERT_TRUE(c && accepted);
  EXPECT_FALSE(c->Send(7, "ping", std::nullopt, 0s));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return seen.size() == 2;
  }));
  std::lock_guard l(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"b-area:ping", "a-area:pong"}));
  EXPECT_EQ(accepted->GetName(), NodeID(*p.a));
  EXPECT_EQ(c->GetName(), NodeID(*p.b));
  EXPECT_EQ(accepted->GetMachineID(), "ma");
  EXPECT_EQ(c->GetMachineID(), "mb");
  EXPECT_EQ(c->GetConnType(), "TCP");
}

// Logs its calls in a list shared with the test. Its In returns stop_: true ends the packet's way,
// so neither the handler nor an Out is reached.
class Recorder final : public Interceptor {
 public:
  Recorder(std::string name, bool stop, std::vector<std::string>& log, std::mutex& mu)
      : stop_(stop), name_(std::move(name)), log_(log), mu_(mu) {}
  bool In(Controller&, Packet) override {
    std::lock_guard l(mu_);
    log_.push_back(name_ + ".In");
    return stop_;
  }
  void Out(Controller&, Packet) override {
    std::lock_guard l(mu_);
    log_.push_back(name_ + ".Out");
  }
  std::atomic<bool> stop_;

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// What each interceptor and the handler see of the packet's payload.
class Seen final : public Interceptor {
 public:
  Seen(std::vector<std::string>& seen, std::mutex& mu) : seen_(seen), mu_(mu) {}
  bool In(Controller&, Packet p) override { return Add("In " + p.Data + p.Dataplus); }
  void Out(Controller&, Packet p) override { Add("Out " + p.Data + p.Dataplus); }

 private:
  // The false result is what In returns, letting the packet go on.
  bool Add(std::string s) {
    std::lock_guard l(mu_);
    seen_.push_back(std::move(s));
    return false;
  }
  std::vector<std::string>& seen_;
  std::mutex& mu_;
};

// The packet is handed on by move to the last that gets it, never before.
TEST(Sessions, HandlerAndInterceptorsGetThePacketWhole) {
  for (int interceptors : {0, 1, 2}) {
    Pair p;
    std::mutex mu;
    std::vector<std::string> seen;
    for (int i = 0; i < interceptors; i++) p.b->AddInterceptor(std::make_shared<Seen>(seen, mu));
    p.b->RegisterMsg(kArea, 7, [&](Controller&, Packet pk) {
      std::lock_guard l(mu);
      seen.push_back("handler " + pk.Data + pk.Dataplus);
    });
    auto [c, accepted] = p.Connect();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Send(7, "head", "body", 0s));
    // One line from the handler plus an In and an Out from each interceptor: 1, 3 and 5 lines for
    // the three rounds.
    const size_t want = 1 + 2 * static_cast<size_t>(interceptors);
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return seen.size() == want;
    }));
    std::lock_guard l(mu);
    for (const std::string& s : seen) EXPECT_TRUE(s.ends_with(" headbody")) << s << interceptors;
  }
}

// In runs in the order of adding and Out in reverse, like nested calls, which gives five entries
// for the first packet. For the second, B.In returns true, so the log stops after two entries and
// even A, whose In let it pass, gets no Out.
TEST(Sessions, InterceptorsWrapTheHandler) {
  Pair p;
  std::mutex mu;
  std::vector<std::string> calls;
  auto first = std::make_shared<Recorder>("A", false, calls, mu);
  auto second = std::make_shared<Recorder>("B", false, calls, mu);
  p.b->AddInterceptor(first);
  p.b->AddInterceptor(second);
  std::atomic<int> handled{0};
  p.b->RegisterMsg(kArea, 7, [&](Controller& c, Packet pk) {
    EXPECT_EQ(&c.GetNet(), p.b.get());
    EXPECT_EQ(c.GetSession(kArea, NodeID(*p.a)).first, pk.Session);
    std::lock_guard l(mu);
    calls.push_back("handler");
    handled++;
  });
  auto [c, accepted] = p.Connect();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->Send(7, "x", std::nullopt, 0s));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls.size() == 5;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"A.In", "B.In", "handler", "B.Out", "A.Out"}));
    calls.clear();
  }
  second->stop_ = true;
  EXPECT_FALSE(c->Send(7, "y", std::nullopt, 0s));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return calls.size() == 2;
  }));
  std::this_thread::sleep_for(50ms);  // nothing more follows
  std::lock_guard l(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"A.In", "B.In"}));
  EXPECT_EQ(handled, 1);
}

// All three packets go over one session, so the arrival of the last shows that an unknown id and a
// throwing handler did not end it.
TEST(Sessions, UnregisteredIdsAndThrowingHandlersLoseOnlyTheirPacket) {
  Pair p;
  std::atomic<int> good{0};
  p.b->RegisterMsg(kArea, 7, [&](Controller&, Packet) { good++; });
  p.b->RegisterMsg(kArea, 8,
                   [&](Controller&, Packet) { throw std::runtime_error("handler fault"); });
  ::testing::internal::CaptureStdout();
  auto link = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  ASSERT_FALSE(link->dialler()->WriteFrame(99, "lost"));
  ASSERT_FALSE(link->dialler()->WriteFrame(8, "throws"));
  ASSERT_FALSE(link->dialler()->WriteFrame(7, "kept"));
  ASSERT_TRUE(Eventually([&] { return good == 1; }));
  // Handlers of one session may run side by side, so good reaching 1 does not prove that the
  // throwing handler's text is out yet.
  std::this_thread::sleep_for(50ms);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("handler fault\n"), std::string::npos) << out;
  // Asked before the log is awaited: the raw dialler answers no heartbeat, so the session lasts
  // only the heartbeat time-out, and the frame report may take longer to come.
  EXPECT_TRUE(p.b->GetSession(kArea, ID(9)).second);
  // The engine's log is written by its queue task, so the lines may follow a little later.
  auto logged = [](const std::string& text) {
    return Eventually([&] { return testing::LogText().find(text) != std::string::npos; });
  };
  // The literal is split because a hex escape takes every hex digit that follows, so 99 written
  // straight after \x9a would become part of it.
  EXPECT_TRUE(
      logged("server The message is not registered, message number\xef\xbc\x9a"
             "99"));
  EXPECT_TRUE(logged("0 frame :[func:")) << testing::LogText();
}

// The raw accepting end reads but never replies. The engine sends four heartbeats and then closes,
// which the read sees as ErrEndOfStream because the close falls between frames.
TEST(Sessions, UnansweredHeartbeatsCloseTheDiallingSide) {
  Pair p;
  std::atomic<int> closed{0};
  p.a->SetCloseCallback(kArea, [&](SessionPtr) { closed++; });
  auto r = p.net.DialRaw(*p.a, kArea, ID(9), "kad", Machine("m9"));
  ASSERT_TRUE(Session(r));
  int heartbeats = 0;
  for (;;) {
    auto pk = r.link->acceptor()->ReadPacket();
    if (!pk) {
      EXPECT_EQ(pk.error(), ErrEndOfStream);
      break;
    }
    EXPECT_EQ(pk->MsgID, 0u);
    heartbeats++;
  }
  EXPECT_EQ(heartbeats, 4);
  EXPECT_TRUE(Eventually([&] { return closed == 1; }));
  EXPECT_FALSE(p.a->GetSession(kArea, ID(9)).second);
}

TEST(Sessions, AnsweredHeartbeatsCarryTheVersionAndKeepTheSession) {
  Pair p;
  p.a->SetAreaVersion(kArea, 7);
  auto r = p.net.DialRaw(*p.a, kArea, ID(9), "kad", Machine("m9"));
  ASSERT_TRUE(Session(r));
  // Eight rounds are twice the four heartbeats after which an unanswered session is closed. The
  // reply carries no data, which is enough to keep the session.
  for (int i = 0; i < 8; i++) {
    auto pk = r.link->acceptor()->ReadPacket();
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(pk->MsgID, 0u);
    EXPECT_EQ(HeartbeatVersion(pk->Data), 7u);
    ASSERT_FALSE(r.link->acceptor()->WriteFrame(0));
  }
  EXPECT_TRUE(p.a->GetSession(kArea, ID(9)).second);
}

TEST(Sessions, DataInEveryIntervalSuppressesHeartbeats) {
  Settings s = Scaled();
  // The long interval leaves room for jitter: data comes every 10ms or so, and the 60 sends last
  // at least 600ms, so more than one 400ms interval passes in which a heartbeat would otherwise be
  // due.
  s.heartBeat_interval = 400ms;
  Pair p;
  // The new engine starts without authenticators, and net still maps its address to the replaced
  // one, so this test uses a raw link only.
  p.a = NewEngine(1, s);
  p.a->AddAuth(std::make_shared<AreaAuth>(kArea));
  p.a->RegisterMsg(kArea, 7, [](Controller&, Packet) {});
  auto r = p.net.DialRaw(*p.a, kArea, ID(9), "kad", Machine("m9"));
  ASSERT_TRUE(Session(r));
  std::atomic<bool> sending{true};
  std::atomic<int> duringData{0}, after{0};
  // Sorts heartbeats by whether data is still flowing. It runs until a read fails, which the Close
  // at the end of the test brings about, so that the jthread can join.
  std::jthread reader([&] {
    while (auto pk = r.link->acceptor()->ReadPacket()) {
      if (pk->MsgID == 0) (sending ? duringData : after)++;
    }
  });
  for (int i = 0; i < 60; i++) {
    ASSERT_FALSE(r.link->acceptor()->WriteFrame(7, "d"));
    std::this_thread::sleep_for(10ms);
  }
  sending = false;
  EXPECT_TRUE(Eventually([&] { return after > 0; }));
  EXPECT_EQ(duringData, 0);
  Session(r)->Close();
}

TEST(Sessions, AcceptedSideAnswersHeartbeatsAndCallsTheVersionCallback) {
  Pair p;
  std::mutex mu;
  std::vector<uint32_t> versions;
  p.b->SetVersionCallback(kArea, [&](SessionPtr s, uint32_t v) {
    EXPECT_EQ(s->GetName(), ID(9));
    std::lock_guard l(mu);
    versions.push_back(v);
    return platform::error::Error();
  });
  auto link = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  // Only the first and last beats reach the callback: a missing, zero or short version is passed
  // over, and of the last one's five bytes the first four give 9. All five beats are answered all
  // the same.
  const std::pair<const char*, std::optional<std::string>> beats[] = {
      {"version 7", Uint32ToBytes(7)},
      {"no data", std::nullopt},
      {"version 0", Uint32ToBytes(0)},
      {"two bytes", std::string("\x07\x00", 2)},
      {"version 9 and more", Uint32ToBytes(9) + "x"},
  };
  for (const auto& [name, data] : beats) {
    ASSERT_FALSE(link->dialler()->WriteFrame(0, data)) << name;
    // Filled with ones so that the zeros checked below must have come over the pipe. Eight zero
    // bytes are a length header of 0 with no body, the whole frame of a heartbeat without data.
    std::string reply(8, '\1');
    ASSERT_FALSE(link->dialler()->ReadExact(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(reply.data()), reply.size())))
        << name;
    EXPECT_EQ(reply, std::string(8, '\0')) << name;
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return versions.size() == 2;
  }));
  std::this_thread::sleep_for(30ms);
  std::lock_guard l(mu);
  std::sort(versions.begin(), versions.end());
  EXPECT_EQ(versions, (std::vector<uint32_t>{7, 9}));
}

TEST(Sessions, KeepAliveClosesOnlyASilentSession) {
  Pair p;
  std::atomic<int> closed{0};
  p.b->SetCloseCallback(kArea, [&](SessionPtr) { closed++; });
  const std::string line =
      "\xe6\x9c\x8d\xe5\x8a\xa1\xe7\xab\xaf\xe8\xbf\x9e\xe6\x8e\xa5\xe6\x96\xad\xe5\xbc\x80";
  // The log may already hold this line from earlier tests, so only the growth from here on is
  // counted.
  const int before = testing::CountIn(testing::LogText(), line);
  // Closed by this side: the keep-alive timer stops with it and writes nothing.
  auto quiet = p.net.AcceptRaw(*p.b, kArea, ID(8), Machine("m8"));
  p.b->GetSession(kArea, ID(8)).first->Close();
  auto silent = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  auto pk = silent->dialler()->ReadPacket();
  EXPECT_FALSE(pk.has_value());
  EXPECT_EQ(pk.error(), ErrEndOfStream);
  EXPECT_TRUE(Eventually([&] { return closed == 2; }));
  // Twice the 600ms keep-alive time, long enough for a timer left running by the first session to
  // have written a second line.
  std::this_thread::sleep_for(Scaled().KeepConnTimeout * 2);
  EXPECT_EQ(testing::CountIn(testing::LogText(), line) - before, 1);
}

TEST(Sessions, BadInputClosesOnlyItsSession) {
  Pair p;
  std::atomic<int> got{0};
  p.a->RegisterMsg(kArea, 7, [&](Controller&, Packet) { got++; });
  p.b->RegisterMsg(kArea, 7, [&](Controller&, Packet) { got++; });
  auto [c, accepted] = p.Connect();
  ASSERT_TRUE(c && accepted);
  auto oversize = p.net.AcceptRaw(*p.b, kArea, ID(8), Machine("m8"));
  auto undecodable = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  // The header is little-endian, so its last byte is the highest: 0x40 shifted up by 56 bits. No
  // body is sent, so the engine must refuse the frame on the header alone.
  std::string head(8, '\0');
  head[7] = '\x40';  // L = 2^62
  ASSERT_FALSE(oversize->dialler()->WriteAll(head));
  // A length of 2, then a protobuf tag for a length-delimited field that claims 5 bytes where none
  // are left. The explicit 10 keeps the string from ending at the first zero byte.
  ASSERT_FALSE(undecodable->dialler()->WriteAll(std::string("\x02\0\0\0\0\0\0\0\x0a\x05", 10)));
  EXPECT_TRUE(Eventually([&] {
    return !p.b->GetSession(kArea, ID(8)).second && !p.b->GetSession(kArea, ID(9)).second;
  }));
  const std::string log = testing::LogText();
  EXPECT_NE(log.find("network error ServerConn packet size too big"), std::string::npos);
  EXPECT_NE(log.find("recv packet proto unmarshal error:"), std::string::npos);
  EXPECT_FALSE(c->Send(7, "a", std::nullopt, 0s));
  EXPECT_FALSE(accepted->Send(7, "b", std::nullopt, 0s));
  EXPECT_TRUE(Eventually([&] { return got == 2; }));
}

TEST(Sessions, SendOldWritesInOrderAndRefusesOnceClosed) {
  Pair p;
  auto link = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  auto s = std::dynamic_pointer_cast<ServerConn>(p.b->GetSession(kArea, ID(9)).first);
  ASSERT_TRUE(s);
  for (int i = 0; i < 20; i++) EXPECT_FALSE(s->SendOld(5, std::to_string(i), std::nullopt, false));
  for (int i = 0; i < 20; i++) {
    auto pk = link->dialler()->ReadPacket();
    ASSERT_TRUE(pk.has_value());
    EXPECT_EQ(pk->Data, std::to_string(i));
  }
  EXPECT_FALSE(s->SendJSON(6, nlohmann::json{{"k", 1}}, false));
  auto pk = link->dialler()->ReadPacket();
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(pk->Data, "{\"k\":1}");
  EXPECT_TRUE(s->SendJSON(6, nlohmann::json("\xff"), false));  // not UTF-8: nothing written
  link->dialler()->Close();
  // The session learns of the peer's close in its own time, so sends may still succeed for a while
  // before the refusal comes.
  ASSERT_TRUE(
      Eventually([&] { return s->SendOld(5, "x", std::nullopt, false) == ErrSendChannelClose; }));
}

TEST(Sessions, SendOldDropsBeyondWhatItHolds) {
  Settings s = Scaled();
  s.outChanCapacity = 10;
  Pair p;
  p.b = NewEngine(2, s);
  p.b->AddAuth(std::make_shared<AreaAuth>(kArea));
  auto link = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  auto conn = std::dynamic_pointer_cast<ServerConn>(p.b->GetSession(kArea, ID(9)).first);
  ASSERT_TRUE(conn);
  // A stalled link lets no frame out, so the engine's writer is stuck on one frame and whatever
  // follows piles up until the limit of 10.
  link->Stall(true);
  ASSERT_FALSE(conn->SendOld(5, "first", std::nullopt, false));  // its writer waits on the peer
  ASSERT_TRUE(Eventually([&] {
    // Once the writer holds the first frame, ten more fill what is held.
    return conn->SendOld(5, "probe", std::nullopt, false) == ErrSendChannelFull;
  }));
  EXPECT_NE(testing::LogText().find("conn send err chan is full :"), std::string::npos);
  // Overflow also ends the session, although the link is still stalled: closing this end wakes a
  // write waiting in the pipe.
  EXPECT_TRUE(Eventually([&] { return !p.b->GetSession(kArea, ID(9)).second; }));
}

TEST(Sessions, AFrameTakenInPartIsFinishedBeforeAnyOther) {
  Pair p;
  auto link = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  auto s = p.b->GetSession(kArea, ID(9)).first;
  ASSERT_TRUE(s);
  // Every sender's own write takes 5 bytes; the rest waits for the next writer, and heartbeat
  // replies must not come between.
  link->LimitWriteNow(5);
  constexpr int kSenders = 4, kEach = 25, kHeartbeats = 10;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < kSenders; i++) {
    senders.emplace_back([&, i] {
      for (int k = 0; k < kEach; k++) {
        if (s->Send(7, "sender " + std::to_string(i), std::nullopt, 0s)) failed++;
      }
    });
  }
  for (int i = 0; i < kHeartbeats; i++) ASSERT_FALSE(link->dialler()->WriteFrame(MSGID_heartbeat));
  // A frame cut into by another would break ReadPacket or give a wrong payload, so reading 100
  // data frames and 10 replies whole shows that the pieces stayed together. At this limit the
  // 8-byte length header alone takes two writes.
  int data = 0, replies = 0;
  while (data < kSenders * kEach || replies < kHeartbeats) {
    auto pk = link->dialler()->ReadPacket();
    ASSERT_TRUE(pk.has_value()) << pk.error().Text();
    if (pk->MsgID == MSGID_heartbeat) {
      replies++;
    } else {
      EXPECT_EQ(pk->MsgID, 7u);
      EXPECT_TRUE(pk->Data.starts_with("sender ")) << pk->Data;
      data++;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(data, kSenders * kEach);
  EXPECT_EQ(replies, kHeartbeats);

  // A peer with no room: the frame waits in the queue, and its sender's time runs out.
  link->Stall(true);
  // While the link is stalled, WriteNow takes 0 bytes, so the frame cannot leave within its 20ms.
  EXPECT_EQ(s->Send(7, "late", std::nullopt, 20ms), ErrSendTimeout);
  link->Stall(false);
  link->LimitWriteNow(SIZE_MAX);
  EXPECT_FALSE(s->Send(7, "again", std::nullopt, 0s));
  std::vector<std::string> rest;
  // The late frame may or may not come first, so reading goes on until the frame sent after it.
  while (rest.empty() || rest.back() != "again") {
    auto pk = link->dialler()->ReadPacket();
    ASSERT_TRUE(pk.has_value()) << pk.error().Text();
    rest.push_back(pk->Data);
  }
  EXPECT_LE(rest.size(), 2u);  // the late frame, when a worker had taken it before its time
}

TEST(Sessions, DispatchHoldsBackOnlyTheBusyPeer) {
  Settings s = Scaled();
  s.maxDispatchPerPeer = 4;
  Pair p;
  p.b = NewEngine(2, s);
  p.b->AddAuth(std::make_shared<AreaAuth>(kArea));
  std::mutex mu;
  std::condition_variable changed;
  bool release = false;
  int inHandler = 0, most = 0, done = 0, other = 0;
  // Handlers of the busy peer stay inside until release, and most keeps the highest number that
  // were in at once. The wait gives up mu, so others can enter meanwhile; a packet reading "other"
  // leaves at once.
  p.b->RegisterMsg(kArea, 7, [&](Controller&, Packet pk) {
    std::unique_lock l(mu);
    if (pk.Data == "other") {
      other++;
      return;
    }
    most = std::max(most, ++inHandler);
    changed.notify_all();
    changed.wait(l, [&] { return release; });
    inHandler--;
    done++;
  });
  // The busy peer's two sessions share its budget.
  auto busy = p.net.AcceptRaw(*p.b, kArea, ID(8), Machine("m8"));
  auto busyToo = p.net.AcceptRaw(*p.b, kArea, ID(8), Machine("m8"));
  auto calm = p.net.AcceptRaw(*p.b, kArea, ID(9), Machine("m9"));
  // Ten packets over two sessions against a budget of 4: four enter and six stay back until
  // release.
  for (int i = 0; i < 5; i++) {
    ASSERT_FALSE(busy->dialler()->WriteFrame(7, "busy"));
    ASSERT_FALSE(busyToo->dialler()->WriteFrame(7, "busy"));
  }
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(changed.wait_for(l, 20s, [&] { return inHandler == 4; }));
  }
  // Sent while four handlers of the busy peer are blocked, so its arrival shows that another peer
  // is not held up.
  ASSERT_FALSE(calm->dialler()->WriteFrame(7, "other"));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return other == 1;
  }));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(most, 4);
    release = true;
  }
  changed.notify_all();
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard l(mu);
    return done == 10;
  }));
  EXPECT_EQ(most, 4);
}

}  // namespace
}  // namespace quellnet::engine::memnet
