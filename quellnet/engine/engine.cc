/*
 * Takes a connection from a transport's dial or accept to a filed, running session, and closes
 * sessions, tasks and listeners down at the end. A dial runs the transport's connector, checks the
 * peer it reports against this node's own name, the block list and the sessions already filed,
 * then files the session, runs the area's connect callback step and starts the session. An
 * accepted connection arrives with its handshake done and joins that path at the block list.
 * Registrations, lists, listeners, budgets and sort results sit behind separate mutexes, and
 * lookups hand out copies or shared holds, so callers use them with no engine lock held.
 */
#include "quellnet/engine/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>

#include "keystore/adapter/base58/base58.h"
#include "platform/net/loop.h"
#include "platform/sched/scheduler.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/panic.h"

namespace quellnet::engine {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error Error_different_netid = Error::New("netid different");
const Error Error_node_connecting = Error::New("Node is connnecting");
const Error Error_node_unwanted = Error::New("node unwante");

namespace {

// One process-wide counter, so engines sharing a process never hand out the same index.
uint64_t FirstIndex() {
  // Each engine gets a range of 2^32 indexes: the first starts at 1, the second at 4294967297.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(uint64_t{1} << 32);
}

// The result is a view into s, so the bytes must outlive it. Input of zeros only gives an empty
// view.
std::string_view StripZeros(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == '\0') i++;
  return s.substr(i);
}

// Local time as text of 19 characters, which fits buf with its terminator. localtime_r fills the
// caller's tm, where localtime would share one static result between threads.
std::string Now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// Guards the timers of the shared scheduler against an engine that has gone.
struct EngineAlive {
  // Held while a timer's function runs and while the destructor clears alive. The destructor
  // therefore waits for a function that has begun, and none begins afterwards.
  std::mutex mu;
  bool alive = true;
};

// The engine keeps the strong hold on alive_ and its timers take weak ones, so a timer with a long
// delay does not keep the flag object in memory after the engine has gone.
Engine::Engine(std::string name, std::string certFilePath, std::string keyFilePath,
               Settings settings)
    : CertFilePath(std::move(certFilePath)),
      KeyFilePath(std::move(keyFilePath)),
      name_(std::move(name)),
      settings_(settings),
      sessionStore_(FirstIndex()),
      pool_(settings.poolIdleThreads, settings.poolIdleExit),
      alive_(std::make_shared<EngineAlive>()) {}

Engine::~Engine() {
  {
    // Comes before all other teardown: from here on no timer set with After can touch the engine,
    // whose members are about to go.
    std::lock_guard l(alive_->mu);
    alive_->alive = false;
  }
  // An accept loop is one of the tasks waited for below: its listener must end it first.
  std::shared_ptr<ListenerHandle> handles[3];
  {
    // The handles are copied under lisMu_ and closed after its release. The mutex is not
    // recursive, so a close function that asked the engine for a listener or a port would
    // otherwise block for good.
    std::lock_guard l(lisMu_);
    handles[0] = lis_;
    handles[1] = lisQuic_;
    handles[2] = lisWs_;
  }
  for (auto& h : handles) {
    if (h && h->close) h->close();
  }
  // Every session, of every area, filed anywhere, also those a task files meanwhile.
  do {
    // Each pass closes what is filed, then waits up to 20 ms for the tasks. If some still run, the
    // store is walked again, since a session filed after this snapshot may be what a task is
    // waiting on.
    for (auto& s : sessionStore_.allSessions()) {
      s->Close();
      sessionStore_.removeSession(s->GetAreaName(), *s);
    }
  } while (!tasks_.WaitFor(std::chrono::milliseconds(20)));
  // What the loops still run ends here; what pool work posts to them later is dropped.
  std::call_once(loopsOnce_, [] {});
  if (loops_) loops_->Stop();
}

platform::net::Loops& Engine::loops() {
  // Threads that arrive together wait for the one that builds the loops, after which loops_ is
  // read without a lock. Should the construction throw, the flag stays unset and the next caller
  // tries again.
  std::call_once(loopsOnce_, [this] {
    loops_ = std::make_unique<platform::net::Loops>(settings_.loopThreads);
  });
  return *loops_;
}

// Runs fn once after d on the shared scheduler, or drops it if the engine has gone by then. fn
// runs with the alive mutex held, so it delays both the destructor and this engine's other timers;
// keep it short.
void Engine::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::weak_ptr<EngineAlive> alive = alive_;
  platform::sched::Scheduler::Default().AfterFunc(
      std::chrono::duration_cast<platform::sched::Clock::duration>(d), [alive, fn = std::move(fn)] {
        auto a = alive.lock();
        if (!a) return;
        std::lock_guard l(a->mu);
        if (a->alive) fn();
      });
}

// Sessions of one peer get the same budget for as long as one of them holds it. The map has only
// weak holds, so a peer that returns after its last session ended starts with a fresh budget.
std::shared_ptr<DispatchBudget> Engine::PeerBudget(const std::string& name,
                                                   const std::string& machineID) {
  // Both are the peer's bytes: the length keeps one pair from reading as another.
  const std::string key = std::to_string(name.size()) + ":" + name + machineID;
  // An example of the key: name "ab" with machine "c" gives "2:abc", while "a" with "bc" gives
  // "1:abc"; without the length both would be "abc".
  std::lock_guard l(budgetsMu_);
  std::weak_ptr<DispatchBudget>& slot = budgets_[key];
  if (auto b = slot.lock()) return b;
  auto b = std::make_shared<DispatchBudget>(settings_.maxDispatchPerPeer);
  slot = b;
  // Peers that have gone leave empty entries behind, swept whenever the map has doubled.
  if (budgets_.size() > 2 * budgetsSwept_ + 64) {
    // The first sweep comes with the 65th entry. If 40 peers are still there after it, the next
    // comes once the map exceeds 144. The entry just made survives, because b still holds its
    // budget.
    std::erase_if(budgets_, [](const auto& e) { return e.second.expired(); });
    budgetsSwept_ = budgets_.size();
  }
  return b;
}

// Authenticators and registrations.

void Engine::AddAuth(std::shared_ptr<Auth> auth) {
  if (!auth) return;
  // Asked before the lock is taken, so that the authenticator's own code does not run under
  // areaLinkLock_. A second authenticator for the same area replaces the first.
  std::string area = auth->GetAreaName();
  if (area.empty()) return;
  std::unique_lock l(areaLinkLock_);
  authes_[area] = std::move(auth);
}

std::pair<std::shared_ptr<Auth>, bool> Engine::GetAuth(std::string_view areaName) const {
  std::shared_lock l(areaLinkLock_);
  auto it = authes_.find(areaName);
  if (it == authes_.end()) return {nullptr, false};
  return {it->second, true};
}

// Stores a registration, replacing an earlier one. An empty area or an empty value is ignored, so
// a registration cannot be cleared by setting an empty callback.
template <class M, class V>
static void SetIn(std::shared_mutex& mu, M& m, std::string_view area, V v) {
  if (area.empty() || !v) return;
  std::unique_lock l(mu);
  m[std::string(area)] = std::move(v);
}

// Returns a copy made under the shared lock. A caller can then run the callback unlocked, and
// Destroy may erase the entry meanwhile without pulling it from under the caller.
template <class M>
static auto GetIn(std::shared_mutex& mu, const M& m, std::string_view area)
    -> std::pair<typename M::mapped_type, bool> {
  std::shared_lock l(mu);
  auto it = m.find(area);
  if (it == m.end()) return {{}, false};
  return {it->second, true};
}

void Engine::SetCloseCallback(std::string_view areaName, CloseCallback cb) {
  if (areaName.empty() || !cb) return;
  std::lock_guard l(closeMu_);
  closecallback_[std::string(areaName)] = std::move(cb);
}

std::pair<CloseCallback, bool> Engine::GetCloseCallback(std::string_view areaName) const {
  std::lock_guard l(closeMu_);
  auto it = closecallback_.find(areaName);
  if (it == closecallback_.end()) return {nullptr, false};
  return {it->second, true};
}

void Engine::SetServerConnCallback(std::string_view areaName, ServerNewConnCallback cb) {
  SetIn(areaLinkLock_, serverConnCallback_, areaName, std::move(cb));
}
std::pair<ServerNewConnCallback, bool> Engine::GetServerConnCallback(
    std::string_view areaName) const {
  return GetIn(areaLinkLock_, serverConnCallback_, areaName);
}
void Engine::SetClientConnCallback(std::string_view areaName, ClientNewConnCallback cb) {
  SetIn(areaLinkLock_, clientConnCallback_, areaName, std::move(cb));
}
std::pair<ClientNewConnCallback, bool> Engine::GetClientConnCallback(
    std::string_view areaName) const {
  return GetIn(areaLinkLock_, clientConnCallback_, areaName);
}
void Engine::SetAreaVersion(std::string_view areaName, uint32_t version) {
  // Written out instead of going through SetIn, whose test for an empty value would drop version
  // 0.
  if (areaName.empty()) return;
  std::unique_lock l(areaLinkLock_);
  areaVersions_[std::string(areaName)] = version;
}
std::pair<uint32_t, bool> Engine::GetAreaVersion(std::string_view areaName) const {
  return GetIn(areaLinkLock_, areaVersions_, areaName);
}
void Engine::SetVersionCallback(std::string_view areaName, VersionCallback cb) {
  SetIn(areaLinkLock_, versionCallback_, areaName, std::move(cb));
}
std::pair<VersionCallback, bool> Engine::GetVersionCallback(std::string_view areaName) const {
  return GetIn(areaLinkLock_, versionCallback_, areaName);
}

void Engine::SetGodAddr(std::string_view areaName, std::string ip, uint16_t port) {
  if (areaName.empty()) return;
  std::unique_lock l(areaLinkLock_);
  godInfoes_[std::string(areaName)] = GodAddrInfo{std::string(areaName), std::move(ip), port};
}

std::pair<std::string, uint16_t> Engine::GetGodAddr(std::string_view areaName) const {
  std::shared_lock l(areaLinkLock_);
  auto it = godInfoes_.find(areaName);
  if (it == godInfoes_.end()) return {"", 0};
  return {it->second.godIp, it->second.godPort};
}

// An area without a proxy address lets any dial pass, with toGodAddr false. Otherwise the client's
// ip and port must already be set, and a mismatch comes back as the caller's notProxy.
Error Engine::CheckGodAddr(Client& c, const Error& notProxy, bool& toGodAddr) const {
  toGodAddr = false;
  auto [godIp, godPort] = GetGodAddr(c.GetAreaName());
  if (godIp.empty()) return Error();
  // The client's port is 32 bits wide and the stored one 16, so only the low 16 bits are compared.
  // The ip is compared as text, so two spellings of one address do not match.
  if (c.ip != godIp || (c.port & 0xffff) != godPort) return notProxy;
  if (LeveledLogger* l = Log()) l->Info("connecting to proxy!!!!");
  toGodAddr = true;
  return Error();
}

// Blocks the calling thread for the whole pause. With a base of 100 ms and a jitter of 50 ms it
// lasts 100 to 149 ms; a jitter of zero leaves the base alone.
void Engine::DialBackoff() const {
  using Duration = Settings::Duration;
  const Duration below = settings_.backoffJitter;
  Duration pause = settings_.backoffBase;
  if (below > Duration::zero()) {
    // One generator per thread, seeded once, so that concurrent dials need no lock around it.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // Whole milliseconds, as the pause is specified, unless the scaled range is finer.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(below).count();
    if (ms > 0) {
      // uniform_int_distribution includes both its ends, hence the minus one that keeps the random
      // part below the jitter.
      pause += std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, ms - 1)(rng));
    } else {
      // Reached when the jitter is under a millisecond: the cast gave 0, and a range of 0 to -1
      // would be invalid, so the draw is made in the duration's own ticks.
      pause += Duration(std::uniform_int_distribution<int64_t>(0, below.count() - 1)(rng));
    }
  }
  std::this_thread::sleep_for(pause);
}

void Engine::RegisterMsg(std::string_view areaName, uint64_t msgId, MsgHandler handler) {
  if (LeveledLogger* l = Log()) l->Debug("register message id %d", msgId);
  router_.AddRouter(areaName, msgId, std::move(handler));
}

void Engine::AddInterceptor(std::shared_ptr<Interceptor> itpr) {
  interceptor_.addInterceptor(std::move(itpr));
}

// Lists.

void Engine::AddOnlyConnect(const std::vector<std::string>& list) {
  std::lock_guard l(listsMu_);
  onlyConnectList_.insert(list.begin(), list.end());
}

int64_t Engine::GetOnlyConnectNum() const {
  std::lock_guard l(listsMu_);
  return static_cast<int64_t>(onlyConnectList_.size());
}

void Engine::AddBlockAddress(const std::vector<std::string>& list) {
  std::lock_guard l(listsMu_);
  blockAddress_.insert(list.begin(), list.end());
}

void Engine::DeleteBlockAddress(const std::vector<std::string>& list) {
  std::lock_guard l(listsMu_);
  for (const auto& a : list) blockAddress_.erase(a);
}

std::vector<std::string> Engine::ListBlockAddress() const {
  std::lock_guard l(listsMu_);
  return {blockAddress_.begin(), blockAddress_.end()};
}

int64_t Engine::GetBlockAddressNum() const {
  std::lock_guard l(listsMu_);
  return static_cast<int64_t>(blockAddress_.size());
}

// Expects the Base58 form of the id, and matches it exactly against the strings given to
// AddBlockAddress.
bool Engine::Blocked(const std::string& b58) const {
  std::lock_guard l(listsMu_);
  return !blockAddress_.empty() && blockAddress_.contains(b58);
}

// The caller holds listsMu_. No timer clears old marks; the calls that read or set one do it
// first, so a mark left behind by a failed dial stops counting once it is connectingStale old.
void Engine::ExpireConnectingLocked() {
  const auto now = Clock::now();
  std::erase_if(connecting_,
                [&](const auto& e) { return now - e.second >= settings_.connectingStale; });
}

bool Engine::LoadOrStoreConnecting(const std::string& name) {
  std::lock_guard l(listsMu_);
  ExpireConnectingLocked();
  // True means the name was already marked. try_emplace then leaves the old time in place, so
  // repeated attempts do not prolong a mark, whereas StoreConnecting restarts its age.
  return !connecting_.try_emplace(name, Clock::now()).second;
}

bool Engine::CheckConnecting(const std::string& name) {
  std::lock_guard l(listsMu_);
  ExpireConnectingLocked();
  return connecting_.contains(name);
}

void Engine::StoreConnecting(const std::string& name) {
  std::lock_guard l(listsMu_);
  ExpireConnectingLocked();
  connecting_[name] = Clock::now();
}

void Engine::DeleteConnecting(const std::string& name) {
  std::lock_guard l(listsMu_);
  connecting_.erase(name);
}

// Sleeps in the calling thread, unlike the timer AdmitConnection uses for the same delay, so it
// belongs on a thread that may block.
void Engine::DelyDeleteConnecting(const std::string& name) {
  std::this_thread::sleep_for(settings_.connectingDelay);
  DeleteConnecting(name);
}

// Leading zero bytes carry no value in a big-endian number, so they go before the lengths are
// compared: own bytes 00 02 01 against peer 09 become two bytes against one, and own is greater.
// Equal ids give false.
bool Engine::CompareAddressNet(std::string_view node) const {
  // Kept in a named local because own is a view into it.
  const std::string ownBytes = keystore::adapter::base58::Decode(name_);
  std::string_view own = StripZeros(ownBytes), peer = StripZeros(node);
  if (own.size() != peer.size()) return own.size() > peer.size();
  return own > peer;  // same length: byte order is number order (bytes compare unsigned)
}

// Dialling.

Error Engine::DuplicateTest(std::string_view areaName, const Client& s,
                            const std::string& remoteName, bool log, const TransportRow& row) {
  // A peer may have several sessions under one name as long as their machine ids differ; only a
  // match of both is a duplicate.
  auto [same, found] = sessionStore_.getSessionAll(areaName, remoteName);
  for (const auto& other : same) {
    if (other->GetMachineID() == s.GetMachineID()) {
      const std::string b58 = AddressNet(remoteName).B58String();
      if (log) {
        if (LeveledLogger* l = Log()) {
          l->Warn("Node has been connect : %s  machineID: %s", b58, s.GetMachineID());
        }
      }
      return Error::New(platform::format::Sprintf(row.duplicateError, b58, s.GetMachineID()));
    }
  }
  return {};
}

Result<Dialled> Engine::AddClientConnWith(std::string_view areaName, const std::string& ip,
                                          uint32_t port, bool, const std::string& onlyAddOneSess,
                                          const TransportRow& row, const Connector& connect) {
  // An empty list means no restriction. Otherwise the exact text "ip:port" must be listed. The
  // count locks and releases listsMu_ itself, so it has to be read before the lock below is taken.
  if (GetOnlyConnectNum() > 0) {
    std::lock_guard l(listsMu_);
    if (!onlyConnectList_.contains(fmt::format("{}:{}", ip, port))) {
      return Fail("not only connect node");
    }
  }
  auto s = getClientConn(areaName, *this, row);
  // During the connect the session carries this node's own name; the peer's replaces it once the
  // authenticator has reported one.
  s->SetName(name_);
  s->ip = ip;
  s->port = port;
  KeyResult key = connect(*s);
  s->SetPeer(key.machineID, key.setGodTime, key.connVer);
  if (key.err) return Fail(key.err);

  const std::string b58 = AddressNet(key.remoteName).B58String();
  s->sendQueue().SetTargetName(b58);
  s->SetName(key.remoteName);
  // A refused dial closes the connection it made: nothing else would.
  if (b58 == name_) {
    DeleteConnecting(key.connectKey);
    s->CloseConnection();
    return DialledItself{};
  }
  // Also drops the connecting mark when it finds a duplicate. row.duplicateFirst decides whether
  // this runs before or after the block list, and so which error a peer that fails both gets;
  // either way it runs once.
  auto duplicate = [&]() -> Error {
    Error dup = DuplicateTest(areaName, *s, key.remoteName, false, row);
    if (dup) DeleteConnecting(key.connectKey);
    return dup;
  };
  if (Error dup = row.duplicateFirst ? duplicate() : Error()) {
    s->CloseConnection();
    return Fail(dup);
  }
  if (Blocked(b58)) {
    s->CloseConnection();
    return Fail(row.blockedError);
  }
  if (Error dup = row.duplicateFirst ? Error() : duplicate()) {
    s->CloseConnection();
    return Fail(dup);
  }
  // The direction follows from the ids: with own id 9 and peer id 5 the session is filed as
  // "down", with the two swapped as "up". "kad" and "vnode" sessions are filed without a
  // direction.
  const bool greater = CompareAddressNet(key.remoteName);
  if (onlyAddOneSess == "kad" || onlyAddOneSess == "vnode") {
    sessionStore_.addSession(key.remoteName, s, "", areaName);
  } else if (onlyAddOneSess == "both") {
    sessionStore_.addSession(key.remoteName, s, greater ? "down" : "up", areaName);
  } else if (onlyAddOneSess == "onebyone") {
    if (greater) {
      sessionStore_.addOnlyDownSession(key.remoteName, s, areaName);
    } else {
      sessionStore_.addOnlyUpSession(key.remoteName, s, areaName);
    }
  } else {
    DeleteConnecting(key.connectKey);
    s->CloseConnection();
    return Fail(row.modeError);
  }
  ConnectCallbackStep(s, GetClientConnCallback(areaName).first, key.params, false);
  s->run();
  return Dialled(s);
}

Result<std::pair<std::shared_ptr<Client>, std::any>> Engine::GetConnectInfoByIpAddrWith(
    std::string_view areaName, const std::string& ip, uint32_t port, const TransportRow& row,
    const Connector& connect) {
  if (GetOnlyConnectNum() > 0) {
    std::lock_guard l(listsMu_);
    if (!onlyConnectList_.contains(fmt::format("{}:{}", ip, port))) {
      return Fail("not only connect node");
    }
  }
  auto s = getClientConn(areaName, *this, row);
  s->SetName(name_);
  s->ip = ip;
  s->port = port;
  KeyResult key = connect(*s);
  s->SetPeer(key.machineID, key.setGodTime, key.connVer);
  // Takes the connecting mark off on every way out, success included. It refers to key.connectKey,
  // which is safe to use because key is declared earlier and so destroyed later.
  struct Unmark {
    Engine& e;
    const std::string& k;
    ~Unmark() { e.DeleteConnecting(k); }
  } unmark{*this, key.connectKey};
  if (key.err) return Fail(key.err);
  const std::string b58 = AddressNet(key.remoteName).B58String();
  s->sendQueue().SetTargetName(b58);
  s->SetName(key.remoteName);
  if (Error dup = DuplicateTest(areaName, *s, key.remoteName, true, row)) {
    s->CloseConnection();
    return Fail(dup);
  }
  if (Blocked(b58)) {
    s->CloseConnection();
    return Fail(row.blockedError);
  }
  // Filed here but not running: queries can already find the session, and it starts when
  // AddConnectBySessionAndNode is called with the returned pair.
  sessionStore_.addSession(key.remoteName, s, CompareAddressNet(key.remoteName) ? "down" : "up",
                           areaName);
  // No callback has started: nothing holds the permit until the second step's callback.
  s->GivePermit();
  return std::pair<std::shared_ptr<Client>, std::any>{s, key.params};
}

void Engine::AddConnectBySessionAndNode(std::string_view areaName, const std::shared_ptr<Client>& s,
                                        std::any params) {
  // The callback runs in this thread, so it has returned before run starts. In AddClientConnWith
  // it goes to the pool and may overlap with run.
  ConnectCallbackStep(s, GetClientConnCallback(areaName).first, std::move(params), true);
  s->run();
}

void Engine::ConnectCallbackStep(
    const std::shared_ptr<LinkSession>& s,
    const std::function<platform::error::Error(SessionPtr, std::any)>& cb, std::any params,
    bool inCaller) {
  if (!cb) {
    s->GivePermit();
    return;
  }
  // Taken here and not inside body: a pool task may begin only after the caller has gone on to
  // run, and the permit must be held by then.
  if (!s->HoldPermit()) return;  // closed meanwhile: its close callback has run already
  // Captures the session by shared pointer and the parameters by value, since a pool task can
  // outlive the caller's arguments.
  auto body = [s, cb, params = std::move(params)] {
    Error err;
    LinkSession::runningCallback = s.get();
    try {
      // If the callback throws, err stays empty, so CallbackReturned is still called and sees a
      // return without an error.
      err = cb(s, params);
    } catch (...) {
      PrintPanicStack();
    }
    LinkSession::runningCallback = nullptr;
    s->CallbackReturned(err);
  };
  if (inCaller) {
    body();
  } else {
    pool_.Submit(std::move(body));
  }
}

// Admission.

void Engine::AdmitConnection(const std::string& remoteAreaName, const KeyResult& key,
                             std::shared_ptr<FrameConn> conn, const TransportRow& row) {
  Guarded([&] {
    auto s = getServerConn(*this, remoteAreaName, row);
    s->sendQueue().SetTargetName(AddressNet(key.remoteName).B58String());
    s->SetName(key.remoteName);
    s->Ip = conn->RemoteAddr();
    s->Connected_time = Now();
    s->SetPeer(key.machineID, key.setGodTime, key.connVer);
    s->Attach(conn);
    if (Blocked(s->sendQueue().TargetName())) {
      // A blocked peer's session is neither filed nor started. Its mark, such as "name_machine",
      // goes only after connectingDelay, by a timer so that the accepting task is not held up.
      const std::string mark = key.remoteName + "_" + key.machineID;
      After(settings_.connectingDelay, [this, mark] { DeleteConnecting(mark); });
      conn->Close();
      return;
    }
    sessionStore_.addSession(key.remoteName, s, "", remoteAreaName);
    ConnectCallbackStep(s, GetServerConnCallback(remoteAreaName).first, key.params, false);
    s->run();
  });
}

// Session queries.

std::pair<SessionPtr, bool> Engine::GetSession(std::string_view areaName,
                                               const std::string& name) const {
  return sessionStore_.getSession(areaName, name);
}
std::pair<std::vector<SessionPtr>, bool> Engine::GetSessionAll(std::string_view areaName,
                                                               const std::string& name) const {
  return sessionStore_.getSessionAll(areaName, name);
}
std::vector<SessionPtr> Engine::GetAllSession(std::string_view areaName) const {
  return sessionStore_.getAllSession(areaName);
}
std::vector<SessionPtr> Engine::GetAllUpSession(std::string_view areaName) const {
  return sessionStore_.getAllUpSession(areaName);
}
std::vector<SessionPtr> Engine::GetAllDownSession(std::string_view areaName) const {
  return sessionStore_.getAllDownSession(areaName);
}
int64_t Engine::GetSessionCnt(std::string_view areaName) const {
  return sessionStore_.getSessionCnt(areaName);
}
void Engine::AddUpSession(std::string_view areaName, const SessionPtr& s) {
  sessionStore_.addUpSession(areaName, s);
}
void Engine::AddDownSession(std::string_view areaName, const SessionPtr& s) {
  sessionStore_.addDownSession(areaName, s);
}
void Engine::DelNodeUpSession(std::string_view areaName, const Session& s) {
  sessionStore_.delNodeUpSession(areaName, s);
}
void Engine::DelNodeDownSession(std::string_view areaName, const Session& s) {
  sessionStore_.delNodeDownSession(areaName, s);
}
void Engine::RemoveSession(std::string_view areaName, const Session& s) {
  sessionStore_.removeSession(areaName, s);
}
void Engine::RemoveCustomSession(const Session& s) { sessionStore_.removeCustomSession(s); }
bool Engine::CheckInSessionByIndex(const Session& s) const {
  return sessionStore_.checkInSessionByIndex(s);
}

std::vector<std::string> Engine::GetAllDownUp(std::string_view areaName) const {
  // Copies the whole list for the caller; DownUpNames gives the same list without the copy.
  return *sessionStore_.getDownUpNames(areaName);
}

std::shared_ptr<const std::vector<std::string>> Engine::DownUpNames(
    std::string_view areaName) const {
  return sessionStore_.getDownUpNames(areaName);
}

bool Engine::IsNodeUpdownSess(std::string_view areaName, std::string_view addr) const {
  // Held while it is walked: a change of the rings meanwhile puts a new list in the store's place
  // and frees this one once nobody holds it.
  const auto names = sessionStore_.getDownUpNames(areaName);
  return std::find(names->begin(), names->end(), addr) != names->end();
}

void Engine::SetSortSessionByKey(const std::string& key, std::vector<AddressNet> addrs) {
  if (key.empty() || addrs.empty()) return;
  std::lock_guard l(sortMu_);
  // An existing entry goes first, so that a key has one list node and the index points at it. The
  // node is erased before the index entry, which holds the iterator to it.
  if (auto it = sortIndex_.find(key); it != sortIndex_.end()) {
    sessionSort_.erase(it->second);
    sortIndex_.erase(it);
  }
  sessionSort_.emplace_front(key, std::move(addrs));
  sortIndex_[key] = sessionSort_.begin();
  // The least recently used key leaves; a miss costs the overlay one sort.
  while (sessionSort_.size() > settings_.sessionSortKeys) {
    // The index entry goes before the node, whose string is the key to look it up by. With room
    // for two keys, setting A, B and C in turn drops A.
    sortIndex_.erase(sessionSort_.back().first);
    sessionSort_.pop_back();
  }
}

std::pair<std::vector<AddressNet>, bool> Engine::GetSortSessionByKey(const std::string& key) {
  std::lock_guard l(sortMu_);
  auto it = sortIndex_.find(key);
  if (it == sortIndex_.end()) return {{}, false};
  // Moves the node to the front without copying it. splice keeps iterators valid, so the index
  // needs no update.
  sessionSort_.splice(sessionSort_.begin(), sessionSort_, it->second);
  return {it->second->second, !it->second->second.empty()};
}

std::pair<std::string, uint16_t> Engine::GetTcpHost() const {
  std::lock_guard l(lisMu_);
  return {tcpHost_, tcpPort_};
}

// Lifecycle.

void Engine::SetListeners(std::shared_ptr<ListenerHandle> lis,
                          std::shared_ptr<ListenerHandle> lisQuic,
                          std::shared_ptr<ListenerHandle> lisWs) {
  std::lock_guard l(lisMu_);
  // A null argument leaves the present handle alone, so a transport can set its own listener
  // without knowing the others.
  if (lis) lis_ = std::move(lis);
  if (lisQuic) lisQuic_ = std::move(lisQuic);
  if (lisWs) lisWs_ = std::move(lisWs);
}

void Engine::SetTcpHost(std::string host, uint16_t port) {
  std::lock_guard l(lisMu_);
  tcpHost_ = std::move(host);
  tcpPort_ = port;
}

std::shared_ptr<ListenerHandle> Engine::GetQuicListener() const {
  std::lock_guard l(lisMu_);
  return lisQuic_;
}

void Engine::SetQuicPort(uint16_t port) {
  std::lock_guard l(lisMu_);
  quicPort_ = port;
}

uint16_t Engine::GetQuicPort() const {
  std::lock_guard l(lisMu_);
  return quicPort_;
}

std::shared_ptr<ListenerHandle> Engine::ListenerWs() const {
  std::lock_guard l(lisMu_);
  return lisWs_;
}

void Engine::SetWsHost(std::string host, uint16_t port, bool wss) {
  std::lock_guard l(lisMu_);
  // The same field SetTcpHost writes: the last of the two calls decides the host GetTcpHost
  // returns.
  tcpHost_ = std::move(host);
  (wss ? wssPort_ : wsPort_) = port;
}

uint16_t Engine::GetWsPort(bool wss) const {
  std::lock_guard l(lisMu_);
  return wss ? wssPort_ : wsPort_;
}

void Engine::Suspend() { isSuspend_ = true; }

void Engine::Recovery() {
  // Cleared before the restart, so that a new accept loop does not find the engine still
  // suspended.
  isSuspend_ = false;
  std::shared_ptr<ListenerHandle> lis;
  {
    std::lock_guard l(lisMu_);
    lis = lis_;
  }
  if (lis && lis->restart) lis->restart();
}

void Engine::Destroy(std::string_view areaName) {
  std::vector<SessionPtr> sessions;
  bool last;
  {
    // One exclusive hold covers the lookup, the erasures and the test for the last area. When two
    // threads destroy the last two areas, just one of them sees the map empty and goes on to the
    // listeners. An unknown area changes nothing.
    std::unique_lock l(areaLinkLock_);
    auto it = authes_.find(areaName);
    if (it == authes_.end()) return;
    // The snapshot's shared pointers keep the sessions alive until they are closed below, even if
    // they leave the store first.
    sessions = sessionStore_.getAllSession(areaName);
    authes_.erase(it);
    // Found by string_view and erased by iterator, which needs no temporary string as key.
    if (auto s = serverConnCallback_.find(areaName); s != serverConnCallback_.end()) {
      serverConnCallback_.erase(s);
    }
    if (auto c = clientConnCallback_.find(areaName); c != clientConnCallback_.end()) {
      clientConnCallback_.erase(c);
    }
    if (auto g = godInfoes_.find(areaName); g != godInfoes_.end()) godInfoes_.erase(g);
    router_.RemoveHandlers(areaName);
    last = authes_.empty();
  }
  // With no engine lock held: a closing session waits for its connect callback, and its close
  // callback may call back into the engine.
  for (auto& s : sessions) s->Close();
  {
    std::lock_guard l(closeMu_);
    // Erased only after the sessions have closed, because GetCloseCallback must still find the
    // area's callback while they do.
    if (auto c = closecallback_.find(areaName); c != closecallback_.end()) closecallback_.erase(c);
  }
  if (!last) return;
  // Set before the listeners close, so that an accept loop that wakes from the close and asks
  // IsSuspend gets true.
  isSuspend_ = true;
  std::shared_ptr<ListenerHandle> handles[3];
  {
    std::lock_guard l(lisMu_);
    handles[0] = lis_;
    handles[1] = lisQuic_;
    handles[2] = lisWs_;
  }
  for (auto& h : handles) {
    if (h && h->close) h->close();
  }
}

}  // namespace quellnet::engine
