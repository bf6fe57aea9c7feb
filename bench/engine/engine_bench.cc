// Echo over 127.0.0.1: two engines (a session's Send, the peer's handler echoing with Send) over
// TCP, QUIC and WebSocket, against plain peers over the same sockets and transport layers moving
// the same frame bytes, with N frames in flight; a 64 KiB stream one way against plain Asio's; and
// the threads and resident memory that idle sessions cost.

#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/engine/quic/quic.h"
#include "quellnet/engine/tcp/tcp.h"
#include "quellnet/engine/testing.h"
#include "quellnet/engine/testing/test_auth.h"
#include "quellnet/engine/ws/ws.h"

namespace {

using namespace quellnet::engine;
namespace asio = boost::asio;
using Tcp = asio::ip::tcp;
namespace qtcp = quellnet::engine::tcp;

const std::string kArea(32, 'A');
const std::string kPayload(1024, 'p');

enum class Transport { Tcp, Quic, Ws };

// The process's sleeps (each one a wake-up later) and preemptions per item over the timed loop:
// on a busy machine every wake-up waits for a processor, so these say where a peer's time goes.
class Switches {
 public:
  Switches() { Read(vol_, invol_); }
  void Report(benchmark::State& state, int64_t items) const {
    long vol, invol;
    Read(vol, invol);
    const double n = items > 0 ? static_cast<double>(items) : 1;
    state.counters["wakeups"] = static_cast<double>(vol - vol_) / n;
    state.counters["preempted"] = static_cast<double>(invol - invol_) / n;
  }

 private:
  static void Read(long& vol, long& invol) {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    vol = u.ru_nvcsw;
    invol = u.ru_nivcsw;
  }
  long vol_ = 0, invol_ = 0;
};

struct Pair {
  std::unique_ptr<Engine> a, b;
  std::shared_ptr<testing::TestAuth> bAuth;
  uint16_t port = 0;
  Transport transport;
  explicit Pair(Transport t = Transport::Tcp) : transport(t) {
    for (uint8_t id : {1, 2}) {
      std::string node(32, static_cast<char>(id));
      auto e = std::make_unique<Engine>(keystore::adapter::base58::Encode(node));
      auto auth = std::make_shared<testing::TestAuth>(kArea, node, "m" + std::to_string(id));
      e->AddAuth(auth);
      (id == 1 ? a : b) = std::move(e);
      if (id == 2) bAuth = auth;
    }
    switch (transport) {
      case Transport::Tcp:
        if (qtcp::Listen(*b, "127.0.0.1", 0, true)) std::abort();
        port = b->GetTcpHost().second;
        break;
      case Transport::Quic:
        if (quellnet::engine::quic::ListenQuic(*b, "127.0.0.1", 0, true)) std::abort();
        port = b->GetQuicPort();
        break;
      case Transport::Ws:
        if (quellnet::engine::ws::ListenWs(b.get(), "127.0.0.1", 0, true)) std::abort();
        port = b->GetWsPort(false);
        break;
    }
  }
  std::shared_ptr<Client> Dial() {
    platform::error::Result<Dialled> r =
        std::unexpected(platform::error::Error::New("no transport"));
    switch (transport) {
      case Transport::Tcp:
        r = qtcp::AddClientConn(*a, kArea, "127.0.0.1", port, false, "kad");
        break;
      case Transport::Quic:
        r = quellnet::engine::quic::AddClientQuicConn(*a, kArea, "127.0.0.1", port, false, "kad");
        break;
      case Transport::Ws:
        r = quellnet::engine::ws::AddClientWsConn(*a, kArea, "127.0.0.1", port, false, "kad",
                                                  false);
        break;
    }
    if (!r) return nullptr;
    auto* c = std::get_if<std::shared_ptr<Client>>(&*r);
    return c ? *c : nullptr;
  }
};

constexpr int kRelay = 16;

// n frames in flight; relayed, one at a time, kRelay per iteration, each echo's reader sending
// the next.
void EngineEcho(benchmark::State& state, Transport transport, bool relay = false) {
  const int n = relay ? kRelay : static_cast<int>(state.range(0));
  // Before the engines, whose handlers may still be at the wake-up when the run ends.
  std::mutex mu;
  std::condition_variable cv;
  int echoes = 0;
  Pair p(transport);
  p.b->RegisterMsg(kArea, 7, [](Controller&, Packet pk) {
    (void)pk.Session->Send(8, pk.Data, std::nullopt, std::chrono::seconds(0));
  });
  // The waiter is woken once the lock is free: a wake-up under the lock finds it held, and the
  // client would sleep once more on the lock, a hand-off that plain's blocking read does not pay.
  p.a->RegisterMsg(kArea, 8, [&](Controller&, Packet pk) {
    bool done;
    {
      std::lock_guard l(mu);
      done = ++echoes == n;
    }
    if (done) {
      cv.notify_one();
    } else if (relay) {
      (void)pk.Session->Send(7, kPayload, std::nullopt, std::chrono::seconds(0));
    }
  });
  auto c = p.Dial();
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  const Switches switches;
  for (auto _ : state) {
    for (int i = 0; i < (relay ? 1 : n); i++) {
      if (c->Send(7, kPayload, std::nullopt, std::chrono::seconds(0))) {
        state.SkipWithError("send failed");
        return;
      }
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return echoes == n; })) {
      state.SkipWithError("echo lost");
      return;
    }
    echoes = 0;
  }
  switches.Report(state, state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
}
void BM_EngineEcho(benchmark::State& state) { EngineEcho(state, Transport::Tcp); }
BENCHMARK(BM_EngineEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

// One frame in flight, the next sent by whoever reads the echo, as plain's client (which reads
// on the thread that writes) does: the engine's client handler sends it, and the waiting thread
// is woken once per kRelay round trips. Its time per item compares with BM_PlainAsioEcho/1's.
void BM_EngineEchoRelay(benchmark::State& state) { EngineEcho(state, Transport::Tcp, true); }
BENCHMARK(BM_EngineEchoRelay)->UseRealTime()->MinTime(1.0);

void BM_EngineEchoQuic(benchmark::State& state) { EngineEcho(state, Transport::Quic); }
BENCHMARK(BM_EngineEchoQuic)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

// The same over WebSocket: one binary message per frame.
void BM_EngineWsEcho(benchmark::State& state) { EngineEcho(state, Transport::Ws); }
BENCHMARK(BM_EngineWsEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

// The plain peers' server: accepts one connection on the same loopback sockets and hands every
// frame read from it to onFrame, until that says false or the connection ends.
template <class OnFrame>
void ServeFrames(asio::io_context& io, Tcp::acceptor& acceptor, OnFrame onFrame) {
  boost::system::error_code ec;
  Tcp::socket s(io);
  acceptor.accept(s, ec);
  if (ec) return;
  s.set_option(Tcp::no_delay(true), ec);
  std::string body;
  for (;;) {
    uint8_t head[8];
    if (asio::read(s, asio::buffer(head), ec) != 8) return;
    uint64_t len = 0;
    for (int i = 7; i >= 0; i--) len = len << 8 | head[i];
    body.resize(len);
    if (asio::read(s, asio::buffer(body), ec) != len) return;
    if (!onFrame(s, std::span<const uint8_t>(head), body)) return;
  }
}

// 64 KiB frames one way as fast as the session takes them; an iteration ends when the
// receiver's handler has counted every byte.
constexpr int kStreamFrames = 16;
const std::string kPayload64K(64 * 1024, 's');

void BM_EngineStream64K(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;
  const uint64_t want = uint64_t{kStreamFrames} * kPayload64K.size();
  Pair p;
  p.b->RegisterMsg(kArea, 9, [&](Controller&, Packet pk) {
    bool done;
    {
      std::lock_guard l(mu);
      done = (got += pk.Data.size()) == want;
    }
    if (done) cv.notify_one();
  });
  auto c = p.Dial();
  if (!c) {
    state.SkipWithError("dial failed");
    return;
  }
  const Switches switches;
  for (auto _ : state) {
    for (int i = 0; i < kStreamFrames; i++) {
      c->SendQueued(9, kPayload64K, std::nullopt, std::chrono::seconds(0), nullptr);
    }
    std::unique_lock l(mu);
    if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return got == want; })) {
      state.SkipWithError("stream stalled");
      return;
    }
    got = 0;
  }
  switches.Report(state, state.iterations() * kStreamFrames);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * want));
}
BENCHMARK(BM_EngineStream64K)->UseRealTime()->MinTime(1.0);

void BM_PlainAsioStream64K(benchmark::State& state) {
  const std::string frame = *MarshalPacket(9, kPayload64K, std::nullopt);
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::mutex mu;
  std::condition_variable cv;
  uint64_t got = 0;
  const uint64_t want = uint64_t{kStreamFrames} * frame.size();
  std::thread server([&] {
    ServeFrames(io, acceptor, [&](Tcp::socket&, std::span<const uint8_t>, const std::string& body) {
      bool done;
      {
        std::lock_guard l(mu);
        done = (got += 8 + body.size()) == want;
      }
      if (done) cv.notify_one();
      return true;
    });
  });
  Tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  c.set_option(Tcp::no_delay(true));
  const Switches switches;
  for (auto _ : state) {
    for (int i = 0; i < kStreamFrames; i++) asio::write(c, asio::buffer(frame));
    std::unique_lock l(mu);
    cv.wait(l, [&] { return got == want; });
    got = 0;
  }
  switches.Report(state, state.iterations() * kStreamFrames);
  state.SetBytesProcessed(
      static_cast<int64_t>(state.iterations() * uint64_t{kStreamFrames} * kPayload64K.size()));
  c.close();
  server.join();
}
BENCHMARK(BM_PlainAsioStream64K)->UseRealTime()->MinTime(1.0);

// Echo peers over the WebSocket and QUIC layers the engine's sessions use, moving the same frame
// bytes: what the engine adds on those transports is its time less theirs.
void BM_PlainWsEcho(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string frame = *MarshalPacket(7, kPayload, std::nullopt);
  auto listened = platform::ws::Server::Listen("127.0.0.1", 0, {});
  if (!listened) {
    state.SkipWithError("listen failed");
    return;
  }
  std::unique_ptr<platform::ws::Server> server = std::move(*listened);
  std::vector<std::jthread> tasks;
  std::mutex tasksMu;
  std::jthread serve([&] {
    (void)server->Serve(
        [](platform::ws::Request& r) {
          platform::ws::UpgradeOptions o;
          o.writeBufferSize = quellnet::engine::ws::WsWriteBufferSize;
          o.readLimit = quellnet::engine::ws::kFrameLimit;
          auto conn = r.Upgrade(o);
          if (!conn) return;
          for (;;) {
            auto m = (*conn)->Read();
            if (!m || (*conn)->Write(platform::ws::MessageType::Binary, *m)) return;
          }
        },
        [&](std::function<void()> f) {
          std::lock_guard l(tasksMu);
          tasks.emplace_back(std::move(f));
        });
  });
  platform::ws::Options o;
  o.writeBufferSize = quellnet::engine::ws::WsWriteBufferSize;
  o.readLimit = quellnet::engine::ws::kFrameLimit;
  auto dialled = platform::ws::Dial("ws://127.0.0.1:" + std::to_string(server->Port()), o);
  if (!dialled) {
    server->Close();
    state.SkipWithError("dial failed");
    return;
  }
  auto& c = **dialled;
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      if (c.Write(platform::ws::MessageType::Binary, frame)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    for (int i = 0; i < n; i++) {
      if (!c.Read()) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  (void)c.Close();
  server->Close();
  serve.join();
  tasks.clear();
}
BENCHMARK(BM_PlainWsEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_PlainQuicEcho(benchmark::State& state) {
  namespace pq = platform::quic;
  const int n = static_cast<int>(state.range(0));
  const std::string frame = *MarshalPacket(7, kPayload, std::nullopt);
  auto config = quellnet::engine::quic::generateTLSConfig();
  if (!config) {
    state.SkipWithError("no key");
    return;
  }
  auto listened = pq::Listener::Listen("127.0.0.1", 0, *config);
  if (!listened) {
    state.SkipWithError("listen failed");
    return;
  }
  std::unique_ptr<pq::Listener> lis = std::move(*listened);
  std::jthread server([&] {
    auto conn = lis->Accept();
    if (!conn) return;
    auto s = (*conn)->AcceptStream();
    if (!s) return;
    std::string body;
    for (;;) {
      uint8_t head[8];
      if ((*s)->ReadExact(head)) return;
      uint64_t len = 0;
      for (int i = 7; i >= 0; i--) len = len << 8 | head[i];
      body.resize(len);
      if ((*s)->ReadExact(std::span(reinterpret_cast<uint8_t*>(body.data()), len)) ||
          (*s)->WriteAll(std::string_view(reinterpret_cast<char*>(head), 8)) ||
          (*s)->WriteAll(body)) {
        return;
      }
    }
  });
  pq::Config dialConfig;
  dialConfig.alpn = {quellnet::engine::quic::kAlpn};
  auto conn =
      pq::Dial("127.0.0.1", lis->Port(), dialConfig, pq::Clock::now() + std::chrono::seconds(3));
  auto stream = conn ? (*conn)->OpenStream() : std::unexpected(conn.error());
  if (!stream) {
    lis->Close();
    state.SkipWithError("dial failed");
    return;
  }
  auto& s = **stream;
  std::string got(frame.size(), '\0');
  for (auto _ : state) {
    for (int i = 0; i < n; i++) {
      if (s.WriteAll(frame)) {
        state.SkipWithError("write failed");
        break;
      }
    }
    for (int i = 0; i < n; i++) {
      if (s.ReadExact(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()))) {
        state.SkipWithError("read failed");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * n);
  (*conn)->CloseWithError(0, "");
  lis->Close();
}
BENCHMARK(BM_PlainQuicEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

void BM_PlainAsioEcho(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string frame = *MarshalPacket(7, kPayload, std::nullopt);
  asio::io_context io;
  Tcp::acceptor acceptor(io, Tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  std::thread server([&] {
    ServeFrames(io, acceptor,
                [](Tcp::socket& s, std::span<const uint8_t> head, const std::string& body) {
                  boost::system::error_code ec;
                  asio::write(s, asio::buffer(head), ec);
                  asio::write(s, asio::buffer(body), ec);
                  return !ec;
                });
  });
  Tcp::socket c(io);
  c.connect(acceptor.local_endpoint());
  c.set_option(Tcp::no_delay(true));
  std::string got(frame.size(), '\0');
  const Switches switches;
  for (auto _ : state) {
    for (int i = 0; i < n; i++) asio::write(c, asio::buffer(frame));
    for (int i = 0; i < n; i++) asio::read(c, asio::buffer(got));
  }
  switches.Report(state, state.iterations() * n);
  state.SetItemsProcessed(state.iterations() * n);
  c.close();
  server.join();
}
BENCHMARK(BM_PlainAsioEcho)->Arg(1)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);

// Descriptors for n session pairs (both ends live in this process) and some to spare: the soft
// limit raised, and the hard one where the process may (as root); false when they cannot be had.
bool RaiseFdLimit(rlim_t want) {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0) return false;
  if (r.rlim_cur >= want) return true;
  rlimit up = r;
  up.rlim_cur = want;
  if (up.rlim_max < want) up.rlim_max = want;
  if (setrlimit(RLIMIT_NOFILE, &up) == 0) return true;
  up.rlim_max = r.rlim_max;
  up.rlim_cur = r.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &up);
  return up.rlim_cur >= want;
}

long StatusOf(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The accepting engine of BM_IdleSessions in a process of its own (this program, run again with
// MORVELA_BENCH_IDLE_PEER set), so that each side has its own descriptors; it tells its port on
// stdout and ends when its stdin does.
void RunIdlePeer(benchmark::State& state) {
  for (auto _ : state) {
    (void)RaiseFdLimit(std::stoul(std::getenv("MORVELA_BENCH_IDLE_PEER")) + 256);
    std::string node(32, '\x02');
    Engine b(keystore::adapter::base58::Encode(node));
    auto auth = std::make_shared<testing::TestAuth>(kArea, node, "m2");
    auth->SetUniqueMachineIDs(true);
    b.AddAuth(auth);
    if (qtcp::Listen(b, "127.0.0.1", 0, true)) std::_Exit(1);
    std::printf("PORT %u\n", static_cast<unsigned>(b.GetTcpHost().second));
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    std::_Exit(0);
  }
}
[[maybe_unused]] const bool kIdlePeer =
    std::getenv("MORVELA_BENCH_IDLE_PEER") != nullptr &&
    benchmark::RegisterBenchmark("IdlePeer", RunIdlePeer)->Iterations(1) != nullptr;

struct PeerProcess {
  pid_t pid = -1;
  int toChild = -1;
  uint16_t port = 0;
  explicit PeerProcess(int sessions) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    std::string env = "MORVELA_BENCH_IDLE_PEER=" + std::to_string(sessions);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    std::string self = "/proc/self/exe", filter = "--benchmark_filter=^IdlePeer/";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    toChild = in[1];
    if (rc != 0) {
      pid = -1;
      ::close(out[0]);
      return;
    }
    FILE* f = ::fdopen(out[0], "r");
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      unsigned p = 0;
      if (std::sscanf(line, "PORT %u", &p) == 1) {
        port = static_cast<uint16_t>(p);
        break;
      }
    }
    std::fclose(f);
  }
  ~PeerProcess() {
    if (toChild >= 0) ::close(toChild);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// n sessions dialled to an engine in another process: the threads and the resident memory of
// each side once they are up, and the time they took.
void BM_IdleSessions(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  if (!RaiseFdLimit(static_cast<rlim_t>(n + 256))) {
    state.SkipWithError("too few file descriptors for the sessions");
    return;
  }
  for (auto _ : state) {
    PeerProcess peer(n);
    if (peer.port == 0) {
      state.SkipWithError("no peer process");
      return;
    }
    std::string node(32, '\x01');
    Engine a(keystore::adapter::base58::Encode(node));
    a.AddAuth(std::make_shared<testing::TestAuth>(kArea, node, "m1"));
    auto dial = [&] {
      auto r = qtcp::AddClientConn(a, kArea, "127.0.0.1", peer.port, false, "kad");
      return r && std::holds_alternative<std::shared_ptr<Client>>(*r);
    };
    if (!dial()) {  // the pools and the first buffers come with the first session
      state.SkipWithError("dial failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long threads0 = testing::ProcStatus("Threads"), rss0 = testing::ProcStatus("VmRSS");
    const long peerThreads0 = StatusOf(peer.pid, "Threads"), peerRss0 = StatusOf(peer.pid, "VmRSS");
    const auto start = std::chrono::steady_clock::now();
    int up = 0;
    for (int i = 0; i < n; i++) up += dial() ? 1 : 0;
    const double setup =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long threads = testing::ProcStatus("Threads");
    const long peerThreads = StatusOf(peer.pid, "Threads");
    state.counters["setup_s"] = setup;
    state.counters["sessions_up"] = up;
    state.counters["threads_bound"] = 4.0 * std::thread::hardware_concurrency() + 16;
    state.counters["dial_threads"] = static_cast<double>(threads);
    state.counters["dial_threads_added"] = static_cast<double>(threads - threads0);
    state.counters["dial_rss_kib_per_session"] =
        static_cast<double>(testing::ProcStatus("VmRSS") - rss0) / n;
    state.counters["accept_threads"] = static_cast<double>(peerThreads);
    state.counters["accept_threads_added"] = static_cast<double>(peerThreads - peerThreads0);
    state.counters["accept_rss_kib_per_session"] =
        static_cast<double>(StatusOf(peer.pid, "VmRSS") - peerRss0) / n;
  }
}
BENCHMARK(BM_IdleSessions)->Arg(100)->Arg(10000)->Iterations(1)->UseRealTime();

}  // namespace
