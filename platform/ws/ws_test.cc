#include "platform/ws/ws.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/net/loop.h"
#include "platform/ws/testcert.h"

namespace platform::ws {
namespace {

using namespace std::chrono_literals;
using platform::error::Error;
using platform::error::Is;
using platform::error::Result;

// A server's upgraded connections and refusals, as its handler learns of them.
struct Upgrades {
  std::unique_ptr<Server> server;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::unique_ptr<Conn>> conns;  // under mu, as refused
  std::vector<Error> refused;
  UpgradeOptions upgrade;

  void Listen(const ServerOptions& so) {
    auto s = Server::Listen("127.0.0.1", 0, so);
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server = std::move(*s);
  }
  void Took(Result<std::unique_ptr<Conn>> c) {
    std::lock_guard l(mu);
    if (c) {
      conns.push_back(std::move(*c));
    } else {
      refused.push_back(c.error());
    }
    cv.notify_all();
  }
  template <class P>
  void Until(P p) {
    std::unique_lock l(mu);
    cv.wait(l, p);
  }
  Conn& Next(size_t i = 0) {
    Until([&] { return conns.size() > i; });
    std::lock_guard l(mu);
    return *conns[i];
  }
  std::string Url(const char* scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(server->Port());
  }
};

// A server whose handler upgrades with the given options and hands each connection over.
struct Served : Upgrades {
  std::thread serving;
  bool doUpgrade = true;
  int handling = 0;  // threads started for connections and not ended, under mu

  explicit Served(ServerOptions so = {}) {
    Listen(so);
    serving = std::thread([this] {
      EXPECT_EQ(server->Serve([this](Request& r) { Handle(r); }, CountedThreads()),
                ErrServerClosed);
    });
  }
  // The handlers run on threads of their own, which may still be upgrading a request when the
  // test ends: they finish before what they write to goes.
  ~Served() {
    server->Close();
    serving.join();
    std::unique_lock l(mu);
    cv.wait(l, [&] { return handling == 0; });
  }
  void Handle(Request& r) {
    if (doUpgrade) Took(r.Upgrade(upgrade));
  }
  // A thread for each connection, counted until it has ended.
  std::function<void(std::function<void()>)> CountedThreads() {
    return [this](std::function<void()> fn) {
      {
        std::lock_guard l(mu);
        handling++;
      }
      std::thread([this, fn = std::move(fn)] {
        fn();
        std::lock_guard l(mu);
        handling--;
        cv.notify_all();
      }).detach();
    };
  }
};

// The same served on a loop: the handler and the upgrade's end run there, and every connection
// from its accept until its handler has it, or until it fails, holds one of `held`.
struct ServedOnLoop : Upgrades {
  platform::net::Loops loops{1};
  std::thread serving;
  std::vector<Error> failures;  // under mu
  std::atomic<bool> doUpgrade{true};
  std::atomic<int> held{0}, offLoop{0};

  explicit ServedOnLoop(ServerOptions so = {}) {
    so.loop = [this] { return loops.Next(); };
    Listen(so);
    serving = std::thread([this] {
      auto keep = [this] {
        held++;
        return std::shared_ptr<void>(new int, [this](int* p) {
          delete p;
          held--;
        });
      };
      auto sink = [this](const Error& err) {
        std::lock_guard l(mu);
        failures.push_back(err);
        cv.notify_all();
      };
      EXPECT_EQ(server->ServeAsync([this](std::unique_ptr<Request> r) { Handle(std::move(r)); },
                                   keep, sink),
                ErrServerClosed);
    });
  }
  // What the loop would still run writes here: it ends first, and the connections go while
  // their loop's context is still there.
  ~ServedOnLoop() {
    server->Close();
    serving.join();
    loops.Stop();
    std::lock_guard l(mu);
    conns.clear();
  }
  void Handle(std::unique_ptr<Request> r) {
    if (!loops.Next()->InThisThread()) offLoop++;
    if (!doUpgrade) return;
    r->AsyncUpgrade(upgrade, [this](Result<std::unique_ptr<Conn>> c) {
      if (!loops.Next()->InThisThread()) offLoop++;
      Took(std::move(c));
    });
  }
  // True once no connection holds one, within 10 s.
  bool NoneHeld() {
    for (int i = 0; i < 1000 && held != 0; i++) std::this_thread::sleep_for(10ms);
    return held == 0;
  }
};

std::unique_ptr<Conn> MustDial(const std::string& url, Options o = {}) {
  auto c = Dial(url, o);
  EXPECT_TRUE(c.has_value()) << url << ": " << c.error().Text();
  return c ? std::move(*c) : nullptr;
}

// The whole answer of a raw HTTP exchange, until the server ends the connection.
std::string RawExchange(uint16_t port, const std::string& request) {
  auto c = platform::net::Dial("127.0.0.1", port, 3s);
  EXPECT_TRUE(c.has_value());
  EXPECT_FALSE((*c)->WriteAll(request));
  std::string got;
  uint8_t b[512];
  for (;;) {
    auto n = (*c)->ReadSome(b);
    if (!n) break;
    got.append(reinterpret_cast<char*>(b), *n);
    if (got.starts_with("HTTP/1.1 101")) break;  // the upgraded connection stays open
  }
  return got;
}

std::string UpgradeRequest(const std::string& extra) {
  return "GET /any/path HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n" +
         extra + "\r\n";
}

TEST(Ws, MessagesBothWaysWithTheirTypes) {
  Served s;
  auto c = MustDial(s.Url(), Options{.writeBufferSize = 1 << 20});
  ASSERT_TRUE(c);
  Conn& a = s.Next();
  EXPECT_EQ(a.RemoteAddr(), c->LocalAddr());
  EXPECT_EQ(c->RemoteAddr(), "127.0.0.1:" + std::to_string(s.server->Port()));

  // Longer than the write buffer, so it goes out in several frames and comes in as one.
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7);
  struct Case {
    MessageType type;
    std::string payload;
  };
  const Case cases[] = {{MessageType::Binary, std::string("\x01\0\x02", 3)},
                        {MessageType::Text, "hello"},
                        {MessageType::Binary, ""},
                        {MessageType::Binary, big}};
  for (const auto& k : cases) {
    ASSERT_FALSE(c->Write(k.type, k.payload));
    MessageType t{};
    auto got = a.Read(&t);
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_EQ(*got, k.payload);
    EXPECT_EQ(t, k.type);
    ASSERT_FALSE(a.Write(k.type, *got));
    auto back = c->Read(&t);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->size(), k.payload.size());
    EXPECT_EQ(t, k.type);
  }
}

TEST(Ws, ConcurrentReaderAndWriters) {
  Served s;
  auto c = MustDial(s.Url());
  ASSERT_TRUE(c);
  Conn& a = s.Next();
  constexpr int kEach = 200;
  std::thread echo([&] {
    for (int i = 0; i < 2 * kEach; i++) {
      auto m = a.Read();
      ASSERT_TRUE(m.has_value());
      ASSERT_FALSE(a.Write(MessageType::Binary, *m));
    }
  });
  auto writer = [&](char tag) {
    for (int i = 0; i < kEach; i++)
      EXPECT_FALSE(c->Write(MessageType::Binary, std::string(100, tag)));
  };
  std::thread w1(writer, 'x'), w2(writer, 'y');
  int x = 0, y = 0;
  for (int i = 0; i < 2 * kEach; i++) {
    auto m = c->Read();
    ASSERT_TRUE(m.has_value());
    ASSERT_EQ(m->size(), 100u);
    (m->front() == 'x' ? x : y)++;
    EXPECT_EQ(*m, std::string(100, m->front()));  // no two messages interleave
  }
  w1.join();
  w2.join();
  echo.join();
  EXPECT_EQ(x, kEach);
  EXPECT_EQ(y, kEach);
}

TEST(Ws, EndsCloseCodesAndLimits) {
  Served s;
  // A close message carries its code to the reader.
  for (uint16_t code : {1000, 1001}) {
    auto c = MustDial(s.Url());
    Conn& a = s.Next(code - 1000);
    std::thread closer([&] { EXPECT_FALSE(c->WriteClose(code, "bye")); });
    auto r = a.Read();
    closer.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCloseReceived)) << r.error().Text();
    EXPECT_EQ(a.CloseCode(), code);
    EXPECT_EQ(r.error().Text(), "websocket: close " + std::to_string(code));
  }
  {
    // Ending the connection sends no close message: the peer sees the stream end.
    auto c = MustDial(s.Url());
    Conn& a = s.Next(2);
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(c->Close());
    EXPECT_EQ(c->Read().error(), platform::net::ErrClosed);
    EXPECT_EQ(c->Write(MessageType::Binary, "x"), platform::net::ErrClosed);
    EXPECT_EQ(a.Read().error(), platform::net::ErrEndOfStream);
    EXPECT_EQ(a.CloseCode(), 0);
  }
  {
    // A message over the limit fails the read and ends the connection.
    auto c = MustDial(s.Url());
    Conn& a = s.Next(3);
    a.SetReadLimit(1024);
    ASSERT_FALSE(c->Write(MessageType::Binary, std::string(1024, 'a')));
    EXPECT_EQ(a.Read()->size(), 1024u);
    ASSERT_FALSE(c->Write(MessageType::Binary, std::string(2048, 'a')));
    EXPECT_EQ(a.Read().error(), ErrReadLimit);
    EXPECT_FALSE(c->Read());
  }
  {
    // A deadline fails the blocked read; a cleared one leaves the next alone.
    auto c = MustDial(s.Url());
    Conn& a = s.Next(4);
    a.SetDeadline(Clock::now() + 1h);
    a.SetDeadline(std::nullopt);
    ASSERT_FALSE(c->Write(MessageType::Binary, "x"));
    EXPECT_TRUE(a.Read().has_value());
    a.SetDeadline(Clock::now() + 50ms);
    EXPECT_EQ(a.Read().error(), platform::net::ErrTimeout);
    EXPECT_EQ(c->Read().error(), platform::net::ErrEndOfStream);
  }
  {
    // A write that the peer does not take by its deadline fails and ends the connection.
    auto c = MustDial(s.Url());
    Conn& a = s.Next(5);
    const std::string chunk(1 << 20, 'w');
    Error err;
    for (int i = 0; i < 1000 && !err; i++) {
      err = a.Write(MessageType::Binary, chunk, Clock::now() + 100ms);
    }
    EXPECT_EQ(err, platform::net::ErrTimeout);
    EXPECT_EQ(a.Read().error(), platform::net::ErrTimeout);
    EXPECT_EQ(a.Write(MessageType::Binary, "x"), platform::net::ErrTimeout);
  }
}

TEST(Ws, RequestsThatAreNotUpgradedAndOrigins) {
  Served s;
  s.upgrade.origins = {"https://Allowed.example"};
  const uint16_t port = s.server->Port();
  // Without an Origin, and with a listed one (in any case): upgraded.
  EXPECT_TRUE(RawExchange(port, UpgradeRequest("")).starts_with("HTTP/1.1 101"));
  EXPECT_TRUE(RawExchange(port, UpgradeRequest("Origin: https://allowed.example\r\n"))
                  .starts_with("HTTP/1.1 101"));
  auto foreign = RawExchange(port, UpgradeRequest("Origin: https://evil.example\r\n"));
  EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
  // A plain GET is no upgrade: the library answers with an error.
  auto plain = RawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(plain.starts_with("HTTP/1.1 400")) << plain;
  {
    // The handlers learn of a refusal after the client has read it, and hold an upgraded
    // connection only once the client may have read its answer; each request has a thread of
    // its own, so they may learn in any order.
    std::unique_lock l(s.mu);
    s.cv.wait(l, [&] { return s.refused.size() >= 2 && s.conns.size() >= 2; });
    ASSERT_EQ(s.refused.size(), 2u);
    EXPECT_EQ(std::count(s.refused.begin(), s.refused.end(), ErrOriginRefused), 1);
    EXPECT_EQ(s.conns.size(), 2u);
  }
  // A handler that leaves the request alone: 200, empty.
  s.doUpgrade = false;
  auto left = RawExchange(port, UpgradeRequest(""));
  EXPECT_TRUE(left.starts_with("HTTP/1.1 200")) << left;
  EXPECT_NE(left.find("Content-Length: 0"), std::string::npos) << left;
  EXPECT_EQ(left.find("Server:"), std::string::npos) << left;
}

TEST(Ws, DialFailures) {
  struct Case {
    std::string url;
    std::string inText;
  };
  auto lis = *platform::net::Listener::Listen("127.0.0.1", 0);
  const std::string silent = "127.0.0.1:" + std::to_string(lis->Port());
  lis.reset();
  const Case cases[] = {
      {"http://127.0.0.1:1", "malformed"},
      {"ws://" + silent, "dial tcp " + silent + ": connection refused"},
  };
  for (const auto& c : cases) {
    auto r = Dial(c.url, {});
    ASSERT_FALSE(r) << c.url;
    EXPECT_NE(r.error().Text().find(c.inText), std::string::npos) << r.error().Text();
  }
  // A peer that accepts and says nothing: the handshake time-out.
  auto mute = *platform::net::Listener::Listen("127.0.0.1", 0);
  auto r =
      Dial("ws://127.0.0.1:" + std::to_string(mute->Port()), Options{.handshakeTimeout = 100ms});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), platform::net::ErrTimeout)) << r.error().Text();
}

TEST(Ws, SecureServerAndTheTrustStore) {
  auto files = testing::MakeCert();
  ASSERT_FALSE(files.cert.empty()) << "the openssl command failed";
  EXPECT_FALSE(Server::Listen("127.0.0.1", 0, {.certFile = files.cert, .keyFile = "/nonexistent"}));
  Served s(ServerOptions{.certFile = files.cert, .keyFile = files.key});
  unsetenv("SSL_CERT_FILE");
  auto untrusted = Dial(s.Url("wss"), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().Text().find("certificate"), std::string::npos)
      << untrusted.error().Text();
  setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
  auto c = MustDial(s.Url("wss"));
  // The certificate names 127.0.0.1, not this name for the same host.
  auto other = Dial("wss://localhost:" + std::to_string(s.server->Port()), {});
  unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(c);
  EXPECT_FALSE(other);
  Conn& a = s.Next();
  ASSERT_FALSE(c->Write(MessageType::Binary, "over tls"));
  EXPECT_EQ(*a.Read(), "over tls");
  EXPECT_FALSE(c->Close());
  EXPECT_EQ(a.Read().error(), platform::net::ErrEndOfStream);
}

// Connections made on an event loop, dialled and accepted, plain and over TLS: the loop's
// writes go out whole and in order, its reads take messages larger than a piece and stop at the
// read limit, a blocking reader on another thread sees the same stream, and a close on the
// loop's own thread ends a read under way there instead of waiting for the loop.
TEST(Ws, ConnectionsOnALoop) {
  auto files = testing::MakeCert();
  ASSERT_FALSE(files.cert.empty()) << "the openssl command failed";
  setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
  platform::net::Loops loops(1);
  for (bool secure : {false, true}) {
    ServerOptions so;
    if (secure) so = {.certFile = files.cert, .keyFile = files.key};
    so.loop = [&] { return loops.Next(); };
    Served s(so);
    Options o;
    o.loop = loops.Next();
    auto c = MustDial(s.Url(secure ? "wss" : "ws"), o);
    ASSERT_TRUE(c);
    Conn& a = s.Next();
    EXPECT_EQ(c->Loop(), loops.Next());
    EXPECT_EQ(a.Loop(), loops.Next());

    // On the loop: three messages out, then the accepted side's echoes in.
    const std::string big(300 << 10, 'b');
    const std::vector<std::string_view> out = {"one", big, "three"};
    std::promise<Error> written;
    std::promise<std::vector<std::string>> echoed;
    std::vector<std::string> got;
    std::string into;
    std::function<void()> readOne = [&] {
      c->AsyncRead(into, [&](Error err) {
        if (err) return echoed.set_value({err.Text()});
        got.push_back(std::move(into));
        if (got.size() == out.size()) return echoed.set_value(std::move(got));
        readOne();
      });
    };
    loops.Next()->Post([&] {
      c->AsyncWrite(out, [&](Error err) { written.set_value(err); });
      readOne();
    });
    for (std::string_view m : out) {
      MessageType type = MessageType::Text;
      auto r = a.Read(&type);
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(*r, m);
      EXPECT_EQ(type, MessageType::Binary);
      ASSERT_FALSE(a.Write(MessageType::Binary, *r));
    }
    EXPECT_FALSE(written.get_future().get());
    EXPECT_EQ(echoed.get_future().get(), std::vector<std::string>(out.begin(), out.end()));

    // Past the read limit the read fails, and the peer gets the close for a message too big.
    c->SetReadLimit(1024);
    std::promise<Error> limited;
    loops.Next()->Post([&] { c->AsyncRead(into, [&](Error err) { limited.set_value(err); }); });
    ASSERT_FALSE(a.Write(MessageType::Binary, std::string(1025, 'x')));
    // The failed read ends once the peer has answered the close.
    auto r = a.Read();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(Is(r.error(), ErrCloseReceived)) << r.error().Text();
    EXPECT_EQ(a.CloseCode(), 1009);
    // Over TLS the library reports the end of its teardown instead.
    const Error limit = limited.get_future().get();
    EXPECT_TRUE(limit);
    if (!secure) {
      EXPECT_EQ(limit, ErrReadLimit) << limit.Text();
    }

    // A close on the loop ends the read that waits there.
    auto d = MustDial(s.Url(secure ? "wss" : "ws"), o);
    ASSERT_TRUE(d);
    std::promise<Error> ended;
    std::promise<Error> closed;
    loops.Next()->Post([&] {
      d->AsyncRead(into, [&](Error err) { ended.set_value(err); });
      closed.set_value(d->Close());
    });
    EXPECT_FALSE(closed.get_future().get());
    EXPECT_EQ(ended.get_future().get(), platform::net::ErrClosed);
  }
  unsetenv("SSL_CERT_FILE");
}

// A plain connection on a loop writes a message at once on the loop's thread, either side (the
// dialling side's frames masked, as the accepting side insists): a message the socket takes only
// part of goes out whole before a later write. Off the loop, over TLS, and once the peer has sent
// a control message (answered by the library) nothing is written so.
TEST(Ws, WritesNowOnTheLoop) {
  auto files = testing::MakeCert();
  ASSERT_FALSE(files.cert.empty()) << "the openssl command failed";
  setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
  platform::net::Loops loops(1);
  auto onLoop = [&](auto fn) {
    std::promise<decltype(fn())> r;
    loops.Next()->Post([&] { r.set_value(fn()); });
    return r.get_future().get();
  };
  for (bool secure : {false, true}) {
    ServerOptions so;
    if (secure) so = {.certFile = files.cert, .keyFile = files.key};
    so.loop = [&] { return loops.Next(); };
    Served s(so);
    auto c = MustDial(s.Url(secure ? "wss" : "ws"), Options{.loop = loops.Next()});
    ASSERT_TRUE(c);
    Conn& a = s.Next();
    for (auto [w, r] : {std::pair<Conn*, Conn*>{c.get(), &a}, {&a, c.get()}}) {
      EXPECT_EQ(w->CanWriteNow(), !secure);
      EXPECT_EQ(w->WriteNow("off the loop"), false);
      // Larger than the two sockets' buffers while nobody reads.
      const std::string big(32 << 20, 'b');
      auto now = onLoop([&] {
        std::vector<Result<bool>> got = {w->WriteNow("small"), w->WriteNow(big)};
        return got;
      });
      if (secure) {
        EXPECT_EQ(now, (std::vector<Result<bool>>{false, false}));
        continue;
      }
      EXPECT_EQ(now, (std::vector<Result<bool>>{true, true}));
      std::promise<Error> after;
      const std::vector<std::string_view> next = {"after"};
      loops.Next()->Post([&] { w->AsyncWrite(next, [&](Error err) { after.set_value(err); }); });
      for (std::string_view want : {std::string_view("small"), std::string_view(big), next[0]}) {
        MessageType type = MessageType::Text;
        auto m = r->Read(&type);
        ASSERT_TRUE(m.has_value()) << m.error().Text();
        EXPECT_TRUE(*m == want) << m->size() << " bytes, want " << want.size();
        EXPECT_EQ(type, MessageType::Binary);
      }
      EXPECT_FALSE(after.get_future().get());
    }
  }
  unsetenv("SSL_CERT_FILE");

  // A peer's ping, which the library answers itself.
  ServerOptions so;
  so.loop = [&] { return loops.Next(); };
  Served s(so);
  auto raw = platform::net::Dial("127.0.0.1", s.server->Port(), 3s);
  ASSERT_TRUE(raw.has_value());
  ASSERT_FALSE((*raw)->WriteAll(UpgradeRequest("")));
  Conn& a = s.Next();
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos) {
    uint8_t b[256];
    auto n = (*raw)->ReadSome(b);
    ASSERT_TRUE(n.has_value());
    answer.append(reinterpret_cast<char*>(b), *n);
  }
  // A masked ping, then a masked binary "go", both with a key of zeros.
  const std::string frames("\x89\x80\0\0\0\0\x82\x82\0\0\0\0go", 14);
  ASSERT_FALSE((*raw)->WriteAll(frames));
  std::string into;
  std::promise<std::pair<Error, Result<bool>>> read;
  loops.Next()->Post([&] {
    a.AsyncRead(into, [&](Error err) { read.set_value({err, a.WriteNow("now")}); });
  });
  auto [err, now] = read.get_future().get();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(into, "go");
  EXPECT_EQ(now, false);

  // A ping while a frame is still under way: its answer would cut into the frame, so the
  // connection ends there instead, and what the peer got is the frame's beginning, unbroken.
  auto peer = platform::net::Dial("127.0.0.1", s.server->Port(), 3s);
  ASSERT_TRUE(peer.has_value());
  ASSERT_FALSE((*peer)->WriteAll(UpgradeRequest("")));
  Conn& b = s.Next(1);
  std::string got;
  size_t head = std::string::npos;
  uint8_t buf[64 << 10];
  while ((head = got.find("\r\n\r\n")) == std::string::npos) {
    auto n = (*peer)->ReadSome(buf);
    ASSERT_TRUE(n.has_value());
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  got.erase(0, head + 4);
  const std::string big(32 << 20, 'b');
  std::promise<Error> ended;
  EXPECT_EQ(onLoop([&] {
              auto r = b.WriteNow(big);
              b.AsyncRead(into, [&](Error err) { ended.set_value(err); });
              return r;
            }),
            true);
  ASSERT_FALSE((*peer)->WriteAll(std::string("\x89\x80\0\0\0\0", 6)));
  const size_t whole = 10 + big.size();
  while (got.size() < whole + 2) {
    auto n = (*peer)->ReadSome(buf);
    if (!n) break;
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_LT(got.size(), whole);
  ASSERT_GT(got.size(), 10u);
  EXPECT_EQ(got.find_first_not_of('b', 10), std::string::npos);
  auto end = ended.get_future();
  ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(end.get());
}

// Serving on a loop, with no thread per connection: requests are upgraded, refused and left
// alone as by Serve, plain and over TLS; a connection that stalls before its request is whole
// is cut at the request's time-out (a TLS one told of), and one that never sends it by Close,
// and neither holds anything after.
TEST(Ws, ServingOnALoop) {
  auto files = testing::MakeCert();
  ASSERT_FALSE(files.cert.empty()) << "the openssl command failed";
  {
    ServerOptions so;
    so.requestTimeout = 200ms;
    ServedOnLoop s(so);
    s.upgrade.origins = {"https://Allowed.example"};
    const uint16_t port = s.server->Port();
    EXPECT_TRUE(RawExchange(port, UpgradeRequest("")).starts_with("HTTP/1.1 101"));
    auto foreign = RawExchange(port, UpgradeRequest("Origin: https://evil.example\r\n"));
    EXPECT_TRUE(foreign.starts_with("HTTP/1.1 403")) << foreign;
    auto plain = RawExchange(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_TRUE(plain.starts_with("HTTP/1.1 400")) << plain;
    s.Until([&] { return s.refused.size() >= 2 && s.conns.size() >= 1; });
    {
      std::lock_guard l(s.mu);
      EXPECT_EQ(std::count(s.refused.begin(), s.refused.end(), ErrOriginRefused), 1);
    }
    s.doUpgrade = false;
    auto left = RawExchange(port, UpgradeRequest(""));
    EXPECT_TRUE(left.starts_with("HTTP/1.1 200")) << left;
    EXPECT_NE(left.find("Content-Length: 0"), std::string::npos) << left;
    s.doUpgrade = true;

    // An upgraded connection's messages, read and written from another thread.
    auto c = MustDial(s.Url());
    ASSERT_TRUE(c);
    Conn& a = s.Next(1);
    ASSERT_FALSE(c->Write(MessageType::Binary, "to the loop"));
    EXPECT_EQ(*a.Read(), "to the loop");
    ASSERT_FALSE(a.Write(MessageType::Binary, "back"));
    EXPECT_EQ(*c->Read(), "back");

    // Half a request head: cut at the time-out, silently.
    auto half = platform::net::Dial("127.0.0.1", port, 3s);
    ASSERT_TRUE(half.has_value());
    ASSERT_FALSE((*half)->WriteAll("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
    uint8_t b;
    const Error cut = (*half)->ReadExact({&b, 1});
    EXPECT_TRUE(cut == platform::net::ErrEndOfStream || cut == platform::net::ErrReset)
        << cut.Text();
    EXPECT_TRUE(s.NoneHeld());
    EXPECT_EQ(s.offLoop, 0);
    std::lock_guard l(s.mu);
    EXPECT_TRUE(s.failures.empty());
  }
  {
    ServedOnLoop s(
        ServerOptions{.certFile = files.cert, .keyFile = files.key, .requestTimeout = 200ms});
    setenv("SSL_CERT_FILE", files.cert.c_str(), 1);
    auto c = MustDial(s.Url("wss"));
    unsetenv("SSL_CERT_FILE");
    ASSERT_TRUE(c);
    Conn& a = s.Next();
    ASSERT_FALSE(c->Write(MessageType::Binary, "over tls"));
    EXPECT_EQ(*a.Read(), "over tls");

    // No TLS handshake: cut at the time-out, and told of.
    auto mute = platform::net::Dial("127.0.0.1", s.server->Port(), 3s);
    ASSERT_TRUE(mute.has_value());
    uint8_t b;
    EXPECT_TRUE((*mute)->ReadExact({&b, 1}));
    s.Until([&] { return !s.failures.empty(); });
    {
      std::lock_guard l(s.mu);
      const std::string text = s.failures[0].Text();
      EXPECT_TRUE(text.starts_with("tls handshake error from 127.0.0.1:")) << text;
      EXPECT_TRUE(Is(s.failures[0], platform::net::ErrTimeout)) << text;
    }
    EXPECT_TRUE(s.NoneHeld());

    // A connection that never sends its request is ended by Close, and holds nothing after.
    auto idle = platform::net::Dial("127.0.0.1", s.server->Port(), 3s);
    ASSERT_TRUE(idle.has_value());
    for (int i = 0; i < 1000 && s.held == 0; i++) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(s.held, 1);
    s.server->Close();
    EXPECT_TRUE((*idle)->ReadExact({&b, 1}));
    EXPECT_TRUE(s.NoneHeld());
    EXPECT_EQ(s.offLoop, 0);
  }
}

TEST(Ws, CloseStopsServingAndListening) {
  auto s = std::make_unique<Served>();
  const uint16_t port = s->server->Port();
  // A connection that never sends its request is ended by Close, not left waiting.
  auto idle = platform::net::Dial("127.0.0.1", port, 3s);
  ASSERT_TRUE(idle.has_value());
  s.reset();
  uint8_t b;
  const Error end = (*idle)->ReadExact({&b, 1});
  EXPECT_TRUE(end == platform::net::ErrEndOfStream || end == platform::net::ErrReset) << end.Text();
  EXPECT_FALSE(platform::net::Dial("127.0.0.1", port, 3s).has_value());
}

}  // namespace
}  // namespace platform::ws
