// Dialler and listener on 127.0.0.1: the handshake with the application protocol, streams both
// ways with more data than the windows hold, stream ends, deadlines, closing with a code, the
// idle time-out and keep-alive, the exporter and the certificates.

#include "platform/quic/quic.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/quic/relay.h"

namespace platform::quic {
namespace {

using namespace std::chrono_literals;
using platform::error::Error;
using platform::error::Is;

const std::string kAlpn = "test-proto";

const KeyPair& Keys() {
  static const KeyPair kp = [] {
    CertificateRequest req;
    req.commonName = "localhost";
    req.organisation = "test";
    auto p = SelfSigned(req);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return *p;
  }();
  return kp;
}

Config Cfg(std::chrono::nanoseconds idle = 10s) {
  Config c;
  c.alpn = {kAlpn};
  c.maxIdleTimeout = idle;
  c.certPem = Keys().certPem;
  c.keyPem = Keys().keyPem;
  return c;
}

std::unique_ptr<Listener> Listen(const Config& c) {
  auto l = Listener::Listen("127.0.0.1", 0, c);
  EXPECT_TRUE(l.has_value()) << l.error().Text();
  return std::move(*l);
}

// A dialled connection and its accepted end.
struct Linked {
  std::unique_ptr<Listener> lis;
  std::shared_ptr<Conn> client, server;
  explicit Linked(const Config& s = Cfg(), const Config& c = Cfg(), uint16_t via = 0) {
    lis = Listen(s);
    auto d = Dial("127.0.0.1", via ? via : lis->Port(), c, Clock::now() + 5s);
    EXPECT_TRUE(d.has_value()) << d.error().Text();
    if (d) client = *d;
    auto a = lis->Accept(Clock::now() + 5s);
    EXPECT_TRUE(a.has_value()) << a.error().Text();
    if (a) server = *a;
  }
  // A new stream from the client, known to the server by its first byte.
  std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Streams() {
    auto cs = *client->OpenStream();
    EXPECT_FALSE(cs->WriteAll("!"));
    auto ss = *server->AcceptStream(Clock::now() + 5s);
    uint8_t b = 0;
    EXPECT_FALSE(ss->ReadExact({&b, 1}));
    return {cs, ss};
  }
};

std::string Read(Stream& s, size_t n) {
  std::string out(n, '\0');
  EXPECT_FALSE(s.ReadExact({reinterpret_cast<uint8_t*>(out.data()), n}));
  return out;
}

TEST(Quic, OneStreamBothWaysBeyondTheWindows) {
  Config small = Cfg();
  small.streamWindow = 64 << 10;
  small.connWindow = 96 << 10;
  Config server = small;
  server.alpn = {"other", kAlpn};
  Linked p(server, small);
  ASSERT_TRUE(p.client && p.server);
  EXPECT_EQ(p.client->NegotiatedProtocol(), kAlpn);
  EXPECT_EQ(p.server->NegotiatedProtocol(), kAlpn);
  EXPECT_EQ(p.server->RemoteAddr(), p.client->LocalAddr());
  EXPECT_EQ(p.client->RemoteAddr(), "127.0.0.1:" + std::to_string(p.lis->Port()));

  auto cs = *p.client->OpenStream();
  // The peer learns of the stream with its first byte.
  EXPECT_EQ(p.server->AcceptStream(Clock::now() + 50ms).error(), ErrTimeout);
  std::string big(1 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 251);
  auto writer = std::async(std::launch::async, [&] { return cs->WriteAll(big); });
  auto ss = p.server->AcceptStream(Clock::now() + 5s);
  ASSERT_TRUE(ss.has_value()) << ss.error().Text();
  EXPECT_TRUE(Read(**ss, big.size()) == big);
  EXPECT_FALSE(writer.get());

  ASSERT_FALSE((*ss)->WriteAll("pong"));
  ASSERT_FALSE((*ss)->CloseWrite());
  EXPECT_EQ(Read(*cs, 4), "pong");
  uint8_t b;
  EXPECT_EQ(cs->ReadExact({&b, 1}), ErrEndOfStream);
}

TEST(Quic, ReadsEndAsTheStreamEnds) {
  Linked p;
  ASSERT_TRUE(p.client && p.server);
  struct Case {
    std::string sent;
    Error end;
  };
  const Case cases[] = {{"abcd", {}}, {"ab", ErrUnexpectedEnd}, {"", ErrEndOfStream}};
  for (const auto& c : cases) {
    auto cs = *p.client->OpenStream();
    ASSERT_FALSE(cs->WriteAll(c.sent));
    ASSERT_FALSE(cs->CloseWrite());  // a bare end makes the stream known too
    auto ss = *p.server->AcceptStream(Clock::now() + 5s);
    uint8_t four[4];
    EXPECT_EQ(ss->ReadExact(four), c.end) << c.sent;
  }
  ASSERT_FALSE(p.client->Closed().has_value());
}

TEST(Quic, DeadlinesAndCloseWithCode) {
  Linked p;
  ASSERT_TRUE(p.client && p.server);
  auto [cs, ss] = p.Streams();
  uint8_t b;
  ss->SetDeadline(Clock::now() + 30ms);
  EXPECT_EQ(ss->ReadExact({&b, 1}), ErrTimeout);
  ss->SetDeadline(std::nullopt);
  // A write beyond what the peer's window takes ends at its own deadline.
  auto [cs2, ss2] = p.Streams();
  EXPECT_EQ(cs2->WriteAll(std::string(4 << 20, 'w'), Clock::now() + 50ms), ErrTimeout);

  // A read blocked without a deadline wakes when the peer closes.
  auto reader = std::async(std::launch::async, [&, ss = ss] { return ss->ReadExact({&b, 1}); });
  std::this_thread::sleep_for(20ms);
  p.client->CloseWithError(7, "bye");
  Error end = reader.get();
  EXPECT_TRUE(Is(end, ErrPeerClosed)) << end.Text();
  EXPECT_EQ(end.Text(), "Application error 0x7 (remote): bye");
  auto info = p.server->Closed();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->application);
  EXPECT_TRUE(info->remote);
  EXPECT_EQ(info->code, 7u);
  EXPECT_EQ(info->reason, "bye");
  // This side's own calls after its close.
  EXPECT_EQ(cs->WriteAll("x"), ErrClosed);
  EXPECT_EQ(cs->ReadExact({&b, 1}), ErrClosed);
  EXPECT_FALSE(p.client->Closed()->remote);
  EXPECT_FALSE(p.client->OpenStream().has_value());
}

TEST(Quic, IdleTimeOutEndsOnlyAVanishedPeer) {
  // Keep-alives at a tenth of the idle time, so that a loaded machine's scheduling gaps do not
  // idle out a live connection.
  Config quick = Cfg(1s);
  quick.keepAlivePeriod = 100ms;
  auto lis = Listen(quick);
  testing::Relay relay(lis->Port());
  auto client = *Dial("127.0.0.1", relay.Port(), quick, Clock::now() + 5s);
  auto server = *lis->Accept(Clock::now() + 5s);
  auto cs = *client->OpenStream();
  ASSERT_FALSE(cs->WriteAll("a"));
  auto ss = *server->AcceptStream(Clock::now() + 5s);
  EXPECT_EQ(Read(*ss, 1), "a");
  // Keep-alive packets carry the silent connection past several idle times.
  uint8_t b;
  ss->SetDeadline(Clock::now() + 2500ms);
  EXPECT_EQ(ss->ReadExact({&b, 1}), ErrTimeout);
  ss->SetDeadline(std::nullopt);
  relay.Cut();
  EXPECT_EQ(ss->ReadExact({&b, 1}), ErrIdleTimeout);
  EXPECT_EQ(cs->ReadExact({&b, 1}), ErrIdleTimeout);
  EXPECT_FALSE(server->Closed()->remote);
}

TEST(Quic, ExporterIsSharedByOneConnectionOnly) {
  Linked a, b;
  ASSERT_TRUE(a.client && a.server && b.client && b.server);
  auto ac = *a.client->ExportKeyingMaterial("EXPORTER-test", "ctx", 32);
  EXPECT_EQ(ac.size(), 32u);
  EXPECT_EQ(*a.server->ExportKeyingMaterial("EXPORTER-test", "ctx", 32), ac);
  EXPECT_NE(*b.client->ExportKeyingMaterial("EXPORTER-test", "ctx", 32), ac);
  EXPECT_NE(*a.client->ExportKeyingMaterial("EXPORTER-other", "ctx", 32), ac);
  EXPECT_NE(*a.client->ExportKeyingMaterial("EXPORTER-test", "", 32), ac);
}

TEST(Quic, HandshakeRefusals) {
  auto lis = Listen(Cfg());
  Config other = Cfg();
  other.alpn = {"nope"};
  auto wrong = Dial("127.0.0.1", lis->Port(), other, Clock::now() + 5s);
  ASSERT_FALSE(wrong.has_value());
  // The listener refuses with the TLS alert "no application protocol".
  EXPECT_TRUE(Is(wrong.error(), ErrPeerClosed));
  EXPECT_EQ(wrong.error().Text(), "Transport error 0x178 (remote)");
  EXPECT_EQ(lis->Accept(Clock::now() + 50ms).error(), ErrTimeout);

  // Nobody answers: the dial gives up at its deadline.
  testing::Relay deaf(lis->Port());
  deaf.Cut();
  EXPECT_EQ(Dial("127.0.0.1", deaf.Port(), Cfg(), Clock::now() + 200ms).error(),
            ErrHandshakeTimeout);
}

TEST(Quic, ListenerCloseEndsItsConnections) {
  Linked p;
  ASSERT_TRUE(p.client && p.server);
  auto [cs, ss] = p.Streams();
  const uint16_t port = p.lis->Port();
  p.lis->Close();
  EXPECT_EQ(p.lis->Accept().error(), ErrClosed);
  uint8_t b;
  EXPECT_TRUE(Is(cs->ReadExact({&b, 1}), ErrPeerClosed));
  EXPECT_EQ(p.client->Closed()->code, 0u);
  EXPECT_FALSE(Dial("127.0.0.1", port, Cfg(), Clock::now() + 200ms).has_value());
}

TEST(Quic, CertificatesAreFreshAndShown) {
  CertificateRequest req;
  req.commonName = "localhost";
  auto one = SelfSigned(req), two = SelfSigned(req);
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->certPem, two->certPem);
  EXPECT_NE(one->keyPem, two->keyPem);
  EXPECT_EQ(one->certPem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  EXPECT_EQ(one->keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----", 0), 0u);

  Config a = Cfg(), b = Cfg();
  a.certPem = one->certPem;
  a.keyPem = one->keyPem;
  b.certPem = two->certPem;
  b.keyPem = two->keyPem;
  Linked la(a), lb(b);
  ASSERT_TRUE(la.client && lb.client);
  EXPECT_FALSE(la.client->PeerCertificate().empty());
  EXPECT_NE(la.client->PeerCertificate(), lb.client->PeerCertificate());
  EXPECT_EQ(la.server->PeerCertificate(), "");  // the client shows none
}

}  // namespace
}  // namespace platform::quic
