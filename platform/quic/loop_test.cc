// Connections made on event loops: a stream driven by the loop calls carries more than its
// window both ways, the loop's waiters end with the stream and the connection, connections in
// numbers cost no thread of their own, a listener on several loops spreads its peers, and a wait
// for the peer's stream on the loop ends with the stream, its deadline or the connection.

#include "platform/net/loop.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "platform/quic/quic.h"

namespace platform::quic {
namespace loop_test {

using namespace std::chrono_literals;
using platform::error::Error;

Config LoopCfg(std::shared_ptr<platform::net::Loop> loop) {
  static const KeyPair kp = [] {
    CertificateRequest req;
    req.commonName = "localhost";
    auto p = SelfSigned(req);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return *p;
  }();
  Config c;
  c.alpn = {"loop-test"};
  c.certPem = kp.certPem;
  c.keyPem = kp.keyPem;
  c.loop = std::move(loop);
  return c;
}

long Threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
  }
  return -1;
}

// Runs fn on the loop and waits for it.
template <class Fn>
auto OnLoop(platform::net::Loop& loop, Fn fn) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto f = task.get_future();
  loop.Post([&task] { task(); });
  return f.get();
}

// Echoes a stream with the loop calls alone, until it ends; the end is the one it met. A whole
// echo takes the stream's own buffer and hands it back to be kept, holding none of it itself.
struct LoopEcho : std::enable_shared_from_this<LoopEcho> {
  std::shared_ptr<Stream> s;
  bool whole = false;
  std::string held;
  std::promise<Error> end;
  void Wait() {
    s->AsyncWaitReadable([self = shared_from_this()] { self->Take(); });
  }
  void Take() {
    if (whole) return TakeWhole();
    std::string got(16 << 10, '\0');
    auto n = s->ReadNow({reinterpret_cast<uint8_t*>(got.data()), got.size()});
    if (!n) return end.set_value(n.error());
    if (*n == 0) return Wait();
    got.resize(*n);
    held = std::move(got);
    const std::string_view pieces[] = {std::string_view(held).substr(0, 1),
                                       std::string_view(held).substr(1)};
    s->AsyncWrite(pieces, [self = shared_from_this()](Error err) {
      if (err) return self->end.set_value(err);
      self->Take();
    });
  }
  void TakeWhole() {
    auto got = std::make_shared<std::string>();
    auto n = s->TakeNow(*got);
    if (!n) return end.set_value(n.error());
    if (*n == 0) return Wait();
    EXPECT_EQ(*n, got->size());
    const std::string_view pieces[] = {std::string_view(*got).substr(0, 1),
                                       std::string_view(*got).substr(1)};
    const std::shared_ptr<const void> keep[] = {got, got};
    got.reset();
    s->AsyncWrite(pieces, keep, [self = shared_from_this()](Error err) {
      if (err) return self->end.set_value(err);
      self->Take();
    });
  }
};

TEST(QuicLoop, LoopCallsCarryMoreThanTheWindowsAndConnectionsCostNoThread) {
  platform::net::Loops loops(2);
  Config lisCfg = LoopCfg(loops.Next());
  lisCfg.moreLoops = {loops.Next()};
  auto lis = Listener::Listen("127.0.0.1", 0, lisCfg);
  ASSERT_TRUE(lis.has_value()) << lis.error().Text();
  const long before = Threads();
  // Enough that the system's spreading leaves neither socket without a peer.
  constexpr int kConns = 24;
  struct End {
    std::shared_ptr<Conn> client, server;
    std::shared_ptr<Stream> cs;
    std::shared_ptr<LoopEcho> echo;
  };
  std::vector<End> ends(kConns);
  for (auto& e : ends) {
    auto d = Dial("127.0.0.1", (*lis)->Port(), LoopCfg(loops.Next()), Clock::now() + 5s);
    ASSERT_TRUE(d.has_value()) << d.error().Text();
    e.client = *d;
    e.cs = *e.client->OpenStream();
    ASSERT_FALSE(e.cs->WriteAll("!"));
    auto a = (*lis)->Accept(Clock::now() + 5s);
    ASSERT_TRUE(a.has_value()) << a.error().Text();
    e.server = *a;
    auto ss = e.server->AcceptStream(Clock::now() + 5s);
    ASSERT_TRUE(ss.has_value());
    e.echo = std::make_shared<LoopEcho>();
    e.echo->s = *ss;
    e.echo->whole = &e == &ends.back();
    e.server->Loop()->Post([echo = e.echo] { echo->Wait(); });
  }
  // Every connection and its echo run on the two loops, which were there before them.
  EXPECT_EQ(Threads(), before);
  // Each peer's datagrams keep to the socket that took its first: every connection carries on.
  std::set<platform::net::Loop*> used;
  for (auto& x : ends) {
    used.insert(x.server->Loop().get());
    ASSERT_FALSE(x.cs->WriteAll("ping"));
    std::string got(5, '\0');
    ASSERT_FALSE(x.cs->ReadExact({reinterpret_cast<uint8_t*>(got.data()), 5}));
    EXPECT_EQ(got, "!ping");
  }
  EXPECT_EQ(used.size(), 2u);

  // Three windows' worth, written whole before a byte is read back: the echo's writes wait on
  // the window the client frees by reading, and the echo that takes whole buffers frees the
  // window as the one that copies does.
  std::string sent(3 << 20, '\0');
  for (size_t i = 0; i < sent.size(); i++) sent[i] = static_cast<char>(i * 7 + i / 4096);
  std::string back(sent.size(), '\0');
  for (End* x : {&ends.back(), &ends.front()}) {
    auto writer = std::async(std::launch::async, [&] { return x->cs->WriteAll(sent); });
    ASSERT_FALSE(x->cs->ReadExact({reinterpret_cast<uint8_t*>(back.data()), back.size()}));
    EXPECT_FALSE(writer.get());
    EXPECT_TRUE(back == sent) << x->echo->whole;
  }
  End& e = ends.front();

  // With nothing waiting, a write from another thread is taken whole at once.
  ASSERT_EQ(e.cs->WriteNow("now").value_or(0), 3u);
  ASSERT_FALSE(e.cs->ReadExact({reinterpret_cast<uint8_t*>(back.data()), 3}));
  EXPECT_EQ(back.substr(0, 3), "now");

  // The peer's end of its direction ends the echo's read with the end of the stream.
  ASSERT_FALSE(e.cs->CloseWrite());
  auto ended = e.echo->end.get_future();
  EXPECT_EQ(ended.get(), ErrEndOfStream);
  for (auto& x : ends) x.client->CloseWithError(0, "");
}

TEST(QuicLoop, WaitersEndWithTheConnection) {
  platform::net::Loops loops(1);
  auto& loop = loops.Next();
  auto lis = Listener::Listen("127.0.0.1", 0, LoopCfg(loop));
  ASSERT_TRUE(lis.has_value()) << lis.error().Text();
  auto client = *Dial("127.0.0.1", (*lis)->Port(), LoopCfg(loop), Clock::now() + 5s);
  auto cs = *client->OpenStream();
  ASSERT_FALSE(cs->WriteAll("!"));
  auto server = *(*lis)->Accept(Clock::now() + 5s);
  auto ss = *server->AcceptStream(Clock::now() + 5s);

  // A read that waits, and a write larger than the windows that the peer never reads.
  std::promise<void> readable;
  std::promise<Error> written;
  const std::string big(5 << 20, 'x');
  OnLoop(*loop, [&] {
    uint8_t b[1];
    EXPECT_EQ(ss->ReadNow(b).value_or(9), 1u);
    EXPECT_EQ(ss->ReadNow(b).value_or(9), 0u);
    ss->AsyncWaitReadable([&] { readable.set_value(); });
    const std::string_view pieces[] = {big};
    ss->AsyncWrite(pieces, [&](Error err) { written.set_value(err); });
    return 0;
  });
  // A write from another thread goes behind what waits, never before it: it takes nothing.
  EXPECT_EQ(ss->WriteNow("z").value_or(9), 0u);
  server->CloseWithError(0, "");
  EXPECT_EQ(written.get_future().get(), ErrClosed);
  EXPECT_EQ(ss->WriteNow("z").error(), ErrClosed);
  readable.get_future().get();
  // Calls after the end fail at once, on the loop.
  std::promise<Error> late;
  OnLoop(*loop, [&] {
    uint8_t b[1];
    EXPECT_EQ(ss->ReadNow(b).error(), ErrClosed);
    const std::string_view pieces[] = {"y"};
    ss->AsyncWrite(pieces, [&](Error err) { late.set_value(err); });
    return 0;
  });
  EXPECT_EQ(late.get_future().get(), ErrClosed);
  EXPECT_TRUE(platform::error::Is(client->AcceptStream(Clock::now() + 5s).error(), ErrPeerClosed));

  // Closing the listener frees its port at once, from a thread other than its loop's.
  const uint16_t port = (*lis)->Port();
  (*lis)->Close();
  EXPECT_TRUE(Listener::Listen("127.0.0.1", port, LoopCfg(loop)).has_value());
}

TEST(QuicLoop, AcceptStreamOnTheLoopEndsAsItsWaitDoes) {
  platform::net::Loops loops(1);
  auto& loop = loops.Next();
  auto lis = Listener::Listen("127.0.0.1", 0, LoopCfg(loop));
  ASSERT_TRUE(lis.has_value()) << lis.error().Text();
  enum class Then { OpenStream, Nothing, CloseHere };
  struct Case {
    const char* what;
    Then then;
    Error want;  // none: a stream
  };
  const Case cases[] = {
      {"a stream comes", Then::OpenStream, {}},
      {"nothing comes by the deadline", Then::Nothing, ErrTimeout},
      {"the connection is closed here", Then::CloseHere, ErrClosed},
  };
  for (const auto& c : cases) {
    auto client = *Dial("127.0.0.1", (*lis)->Port(), LoopCfg(loop), Clock::now() + 5s);
    auto server = *(*lis)->Accept(Clock::now() + 5s);
    std::promise<platform::error::Result<std::shared_ptr<Stream>>> got;
    const auto deadline = Clock::now() + (c.then == Then::Nothing ? 100ms : 5s);
    OnLoop(*loop, [&] {
      server->AsyncAcceptStream(deadline, [&](auto r) { got.set_value(std::move(r)); });
      return 0;
    });
    if (c.then == Then::OpenStream) {
      auto cs = *client->OpenStream();
      ASSERT_FALSE(cs->WriteAll("!")) << c.what;
    } else if (c.then == Then::CloseHere) {
      server->CloseWithError(0, "");
    }
    auto r = got.get_future().get();
    if (!c.want) {
      ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Text();
      uint8_t b = 0;
      EXPECT_FALSE((*r)->ReadExact({&b, 1})) << c.what;
      EXPECT_EQ(b, '!') << c.what;
    } else {
      ASSERT_FALSE(r.has_value()) << c.what;
      EXPECT_EQ(r.error(), c.want) << c.what;
    }
  }
}

}  // namespace loop_test
}  // namespace platform::quic
