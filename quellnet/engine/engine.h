#pragma once

// The transport of one node: its sessions, the per-area registrations, the lists that steer
// connections, the router, and the steps that file a connection once a transport has made it.

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "quellnet/engine/address.h"
#include "quellnet/engine/auth.h"
#include "quellnet/engine/client.h"
#include "quellnet/engine/pool.h"
#include "quellnet/engine/router.h"
#include "quellnet/engine/server_conn.h"
#include "quellnet/engine/session_store.h"
#include "quellnet/engine/settings.h"

namespace platform::net {
class Loops;
}

namespace quellnet::engine {

using CloseCallback = std::function<void(SessionPtr)>;
using ServerNewConnCallback = std::function<platform::error::Error(SessionPtr, std::any)>;
using ClientNewConnCallback = std::function<platform::error::Error(SessionPtr, std::any)>;
using VersionCallback = std::function<platform::error::Error(SessionPtr, uint32_t)>;

struct GodAddrInfo {
  std::string areaName;
  std::string godIp;
  uint16_t godPort = 0;
};

// What a transport's listener leaves with the engine.
struct ListenerHandle {
  std::function<void()> close;
  std::function<void()> restart;  // TCP: a new accept loop on the same listener
};

// A dial that reached this node itself: no session, and no error.
struct DialledItself {};
using Dialled = std::variant<std::shared_ptr<Client>, DialledItself>;

// The transport's part of a dial (its Connect): dial, run the authenticator, attach the
// connection to the session.
using Connector = std::function<KeyResult(Client&)>;

class Engine {
 public:
  Engine(std::string name, std::string certFilePath = "", std::string keyFilePath = "",
         Settings settings = {});
  // Closes every session and waits for the engine's tasks.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string& name() const { return name_; }
  const Settings& settings() const { return settings_; }
  const std::string CertFilePath, KeyFilePath;

  // Authenticators and registrations.
  void AddAuth(std::shared_ptr<Auth> auth);
  std::pair<std::shared_ptr<Auth>, bool> GetAuth(std::string_view areaName) const;
  void SetCloseCallback(std::string_view areaName, CloseCallback cb);
  std::pair<CloseCallback, bool> GetCloseCallback(std::string_view areaName) const;
  void SetServerConnCallback(std::string_view areaName, ServerNewConnCallback cb);
  std::pair<ServerNewConnCallback, bool> GetServerConnCallback(std::string_view areaName) const;
  void SetClientConnCallback(std::string_view areaName, ClientNewConnCallback cb);
  std::pair<ClientNewConnCallback, bool> GetClientConnCallback(std::string_view areaName) const;
  void SetAreaVersion(std::string_view areaName, uint32_t version);
  std::pair<uint32_t, bool> GetAreaVersion(std::string_view areaName) const;
  void SetVersionCallback(std::string_view areaName, VersionCallback cb);
  std::pair<VersionCallback, bool> GetVersionCallback(std::string_view areaName) const;
  void SetGodAddr(std::string_view areaName, std::string ip, uint16_t port);
  std::pair<std::string, uint16_t> GetGodAddr(std::string_view areaName) const;

  // Router and interceptors.
  void RegisterMsg(std::string_view areaName, uint64_t msgId, MsgHandler handler);
  void AddInterceptor(std::shared_ptr<Interceptor> itpr);
  Router& router() { return router_; }
  InterceptorProvider& interceptor() { return interceptor_; }

  // Lists.
  void AddOnlyConnect(const std::vector<std::string>& list);
  int64_t GetOnlyConnectNum() const;
  void AddBlockAddress(const std::vector<std::string>& list);
  void DeleteBlockAddress(const std::vector<std::string>& list);
  std::vector<std::string> ListBlockAddress() const;
  int64_t GetBlockAddressNum() const;
  bool LoadOrStoreConnecting(const std::string& name);
  bool CheckConnecting(const std::string& name);
  void StoreConnecting(const std::string& name);
  void DeleteConnecting(const std::string& name);
  void DelyDeleteConnecting(const std::string& name);
  // True when this node's id is the greater, both read as unsigned big-endian numbers.
  bool CompareAddressNet(std::string_view node) const;

  // Dialling around a transport's Connect.
  // Where the area has a proxy ("god") address, a transport's Connect may dial that address
  // only: any other gives notProxy. toGodAddr says whether this dial goes to it.
  platform::error::Error CheckGodAddr(Client& c, const platform::error::Error& notProxy,
                                      bool& toGodAddr) const;
  // The pause of a Connect whose peer answered with a reason to dial again later: backoffBase
  // plus a random part below backoffJitter, so that two nodes dialling each other fall apart.
  void DialBackoff() const;
  platform::error::Result<Dialled> AddClientConnWith(
      std::string_view areaName, const std::string& ip, uint32_t port, bool powerful,
      const std::string& onlyAddOneSess, const TransportRow& row, const Connector& connect);
  // The two-step form: filed, not started, no callback yet.
  platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> GetConnectInfoByIpAddrWith(
      std::string_view areaName, const std::string& ip, uint32_t port, const TransportRow& row,
      const Connector& connect);
  void AddConnectBySessionAndNode(std::string_view areaName, const std::shared_ptr<Client>& s,
                                  std::any params);

  // Admission of an accepted connection once the accepting handshake succeeded.
  void AdmitConnection(const std::string& remoteAreaName, const KeyResult& key,
                       std::shared_ptr<FrameConn> conn, const TransportRow& row);

  // Session queries.
  std::pair<SessionPtr, bool> GetSession(std::string_view areaName, const std::string& name) const;
  std::pair<std::vector<SessionPtr>, bool> GetSessionAll(std::string_view areaName,
                                                         const std::string& name) const;
  std::vector<SessionPtr> GetAllSession(std::string_view areaName) const;
  std::vector<SessionPtr> GetAllUpSession(std::string_view areaName) const;
  std::vector<SessionPtr> GetAllDownSession(std::string_view areaName) const;
  int64_t GetSessionCnt(std::string_view areaName) const;
  void AddUpSession(std::string_view areaName, const SessionPtr& s);
  void AddDownSession(std::string_view areaName, const SessionPtr& s);
  void DelNodeUpSession(std::string_view areaName, const Session& s);
  void DelNodeDownSession(std::string_view areaName, const Session& s);
  void RemoveSession(std::string_view areaName, const Session& s);
  void RemoveCustomSession(const Session& s);
  bool CheckInSessionByIndex(const Session& s) const;
  std::vector<std::string> GetAllDownUp(std::string_view areaName) const;
  // The same list, shared: it is kept as the rings change, and a caller reads it without a copy.
  std::shared_ptr<const std::vector<std::string>> DownUpNames(std::string_view areaName) const;
  bool IsNodeUpdownSess(std::string_view areaName, std::string_view addr) const;
  void SetSortSessionByKey(const std::string& key, std::vector<AddressNet> addrs);
  std::pair<std::vector<AddressNet>, bool> GetSortSessionByKey(const std::string& key);
  std::pair<std::string, uint16_t> GetTcpHost() const;

  // Listeners, as the transports leave them.
  void SetListeners(std::shared_ptr<ListenerHandle> lis, std::shared_ptr<ListenerHandle> lisQuic,
                    std::shared_ptr<ListenerHandle> lisWs);
  void SetTcpHost(std::string host, uint16_t port);
  std::shared_ptr<ListenerHandle> GetQuicListener() const;
  void SetQuicPort(uint16_t port);
  uint16_t GetQuicPort() const;
  std::shared_ptr<ListenerHandle> ListenerWs() const;
  // A WebSocket listener's host and port (secure or not).
  void SetWsHost(std::string host, uint16_t port, bool wss);
  uint16_t GetWsPort(bool wss) const;
  bool IsSuspend() const { return isSuspend_.load(); }
  void Suspend();
  void Recovery();
  void Destroy(std::string_view areaName);

  sessionStore& store() { return sessionStore_; }
  Pool& pool() { return pool_; }
  // The dispatch budget of one peer, which all its sessions share.
  std::shared_ptr<DispatchBudget> PeerBudget(const std::string& name, const std::string& machineID);
  TaskGroup& tasks() { return tasks_; }
  // The engine's event loops, started on first use; they end with the engine.
  platform::net::Loops& loops();
  void After(std::chrono::nanoseconds d, std::function<void()> fn);

 private:
  // Files the session and runs the connect-callback step: with a callback, the permit is held
  // while it runs (in a pool task, or in the caller); without one, the permit is given now.
  void ConnectCallbackStep(const std::shared_ptr<LinkSession>& s,
                           const std::function<platform::error::Error(SessionPtr, std::any)>& cb,
                           std::any params, bool inCaller);
  bool Blocked(const std::string& b58) const;
  platform::error::Error DuplicateTest(std::string_view areaName, const Client& s,
                                       const std::string& remoteName, bool log,
                                       const TransportRow& row);
  void ExpireConnectingLocked();

  const std::string name_;
  const Settings settings_;

  mutable std::shared_mutex areaLinkLock_;
  std::map<std::string, std::shared_ptr<Auth>, std::less<>> authes_;
  std::map<std::string, ServerNewConnCallback, std::less<>> serverConnCallback_;
  std::map<std::string, ClientNewConnCallback, std::less<>> clientConnCallback_;
  std::map<std::string, GodAddrInfo, std::less<>> godInfoes_;
  std::map<std::string, uint32_t, std::less<>> areaVersions_;
  std::map<std::string, VersionCallback, std::less<>> versionCallback_;

  mutable std::mutex closeMu_;
  std::map<std::string, CloseCallback, std::less<>> closecallback_;

  mutable std::mutex listsMu_;
  std::set<std::string> onlyConnectList_;
  std::set<std::string> blockAddress_;
  std::map<std::string, Clock::time_point> connecting_;

  std::mutex sortMu_;
  std::list<std::pair<std::string, std::vector<AddressNet>>> sessionSort_;  // most recent first
  std::unordered_map<std::string, decltype(sessionSort_)::iterator> sortIndex_;

  std::mutex budgetsMu_;
  std::unordered_map<std::string, std::weak_ptr<DispatchBudget>> budgets_;
  size_t budgetsSwept_ = 0;  // the map's size after its last sweep

  mutable std::mutex lisMu_;
  std::shared_ptr<ListenerHandle> lis_, lisQuic_, lisWs_;
  std::string tcpHost_;
  uint16_t tcpPort_ = 0;
  uint16_t quicPort_ = 0;
  uint16_t wsPort_ = 0, wssPort_ = 0;
  std::atomic<bool> isSuspend_{false};

  Router router_;
  InterceptorProvider interceptor_;
  sessionStore sessionStore_;
  // Stopped in the destructor, before the pool's last work; gone after the pool and the tasks,
  // which may still drop the last hold on a session of the loops.
  std::once_flag loopsOnce_;
  std::unique_ptr<platform::net::Loops> loops_;
  // Last, so that they go first: tasks and pool work reach everything above.
  TaskGroup tasks_;
  Pool pool_;
  std::shared_ptr<struct EngineAlive> alive_;
};

}  // namespace quellnet::engine
