#include "quellnet/message_center/message_center.h"

#include <functional>
#include <set>
#include <utility>

#include "platform/leveldb/store.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/log.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/routing.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/protos/message.rec.h"
#include "quellnet/protos/message_multicast.rec.h"
#include "utils/bytes.h"
#include "utils/leveldb.h"

namespace quellnet::message_center {

using platform::error::Error;
using platform::error::Result;

namespace {

template <class... A>
void LogError(engine::LogFormat<A...> f, const A&... a) {
  if (auto* log = engine::Log()) log->Error(f, a...);
}

template <class... A>
void LogWarn(engine::LogFormat<A...> f, const A&... a) {
  if (auto* log = engine::Log()) log->Warn(f, a...);
}

// Runs fn when the scope ends, however it ends.
template <class F>
class Finally {
 public:
  explicit Finally(F fn) : fn_(std::move(fn)) {}
  ~Finally() { fn_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

std::string CachePrefix() {
  return *utils::LeveldbBuildKey(config::DBKEY_broadcast_msg) +
         *utils::LeveldbBuildKey(utils::Uint64ToBytesByBigEndian(config::CurBroadcastAddValue));
}

constexpr std::chrono::seconds kAckWait{4};

}  // namespace

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) zero_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu_);
  zero_.wait(lock, [&] { return count_ <= 0; });
}

Result<std::string> MessageCacheKey(const std::string& hash) {
  auto inner = utils::LeveldbBuildKey(hash);
  if (!inner) return inner;
  return CachePrefix() + *inner;
}

Error AddMessageCache(const std::string& hash, const protos::MessageMulticast& msgBytes,
                      utils::LevelDB& levelDB) {
  auto value = msgBytes.Marshal();
  if (!value) return value.error();
  return levelDB.SaveMapInMap(config::DBKEY_broadcast_msg,
                              utils::Uint64ToBytesByBigEndian(config::CurBroadcastAddValue), hash,
                              *value);
}

MessageCenter::MessageCenter(std::shared_ptr<nodeStore::NodeManager> nm, engine::Engine& e,
                             std::shared_ptr<utils::LevelDB> db, std::string area, Options options)
    : nodeManager(std::move(nm)),
      sessionEngine(e),
      levelDB(std::move(db)),
      areaName(std::move(area)),
      clock_(options.clock ? *options.clock : utils::Clock::Real()),
      start_(std::move(options.start)),
      neighborWaitClock_(options.neighborWaitClock),
      cleaner_([this](std::stop_token st) { CleanLoop(st); }) {}

MessageCenter::~MessageCenter() = default;

MessageHead MessageCenter::OwnHead() const {
  MessageHead h;
  const nodeStore::Node& self = *nodeManager->NodeSelf;
  h.Sender = self.IdInfo.Id;
  if (self.GetIsSuper()) {
    h.SenderSuperId = self.IdInfo.Id;
  } else {
    h.SenderSuperId = nodeManager->GetSuperPeerId();
  }
  h.Accurate = false;
  h.SenderMachineID = nodeManager->GetMachineID();
  return h;
}

Result<std::optional<std::string>> MessageCenter::SendNeighborMsgWaitRequest(
    uint64_t msgid, const Address& recvid, const std::optional<std::string>& content,
    std::chrono::nanoseconds timeout) {
  if (sessionEngine.GetSessionCnt(areaName) == 0) return std::unexpected(config::ERROR_offline);
  if (!recvid || recvid->empty()) return std::unexpected(config::ERROR_params_fail);

  Message m;
  m.Head = OwnHead();
  m.Head->RecvId = recvid;
  m.Head->RecvSuperId = recvid;
  m.Body.emplace();
  m.Body->MessageId = msgid;
  m.Body->Content = content;
  m.BuildHash();

  auto [session, found] = sessionEngine.GetSession(areaName, *recvid);
  if (!found || !session) return std::unexpected(config::ERROR_get_node_conn_fail);

  const std::string group = std::to_string(static_cast<int64_t>(session->GetIndex()));
  const std::string tag = m.Body->Hash;
  flood::GroupWaitRecv().RegisterRequest(group, tag);
  Finally unregister([&] { flood::GroupWaitRecv().RemoveRequest(group, tag); });

  const std::string head = m.Head->Proto();
  auto body = m.Body->Proto();
  if (!body) return std::unexpected(body.error());
  if (Error err = session->Send(version_neighbor, head, *body, timeout); err) {
    LogError("msg send error:%s self:%s target:%s", err.Text(),
             nodeStore::B58String(nodeManager->NodeSelf->IdInfo.Id), nodeStore::B58String(*recvid));
    return std::unexpected(err);
  }
  const auto wait = timeout == std::chrono::nanoseconds(0)
                        ? std::chrono::nanoseconds(std::chrono::seconds(flood::waitRequstTime))
                        : timeout;
  if (neighborWaitClock_) {
    return flood::GroupWaitRecv().WaitResponse(group, tag, wait, *neighborWaitClock_);
  }
  return flood::GroupWaitRecv().WaitResponse(group, tag, wait, clock_);
}

Error MessageCenter::SendMulticastMsg(uint64_t msgid, const std::optional<std::string>& content) {
  Message m;
  m.Head = OwnHead();
  m.Body.emplace();
  m.Body->MessageId = msgid;
  m.Body->Content = content;
  m.BuildHash();

  auto body = m.Body->Proto();
  if (!body) return body.error();
  protos::MessageMulticast record;
  record.Head = m.Head->Proto();
  record.Body = *body;
  Error err = levelDB ? AddMessageCache(m.Body->Hash, record, *levelDB)
                      : Error::New("message centre has no cache");
  if (err) {
    LogError("%s", err.Text());
    return err;  // nothing is announced that peers could not fetch
  }

  std::vector<nodeStore::AddressNet> super = nodeManager->GetLogicNodes();
  for (auto& id : nodeManager->GetNodesClient()) super.push_back(std::move(id));
  return BroadcastsAll(version_multicast, 0, {}, super, nodeManager->GetProxyAll(), m.Body->Hash);
}

Error MessageCenter::BroadcastsAll(uint64_t msgid, uint64_t p2pMsgid,
                                   const std::vector<nodeStore::AddressNet>& whiltlistNodes,
                                   const std::vector<nodeStore::AddressNet>& superNodes,
                                   const std::vector<nodeStore::AddressNet>& proxyNodes,
                                   const std::string& hash) {
  std::set<std::string> served;
  Error result;
  std::mutex resultLock;
  Semaphore cs(std::max(1, config::CPUNUM.load()));
  WaitGroup wg;
  const std::string& self = nodeManager->NodeSelf->IdInfo.Id;
  const std::function<void()> fail = [&] {
    std::lock_guard lock(resultLock);
    result = config::ERROR_wait_msg_timeout;
  };
  const std::function<void()> ignore;

  auto serve = [&](const std::vector<nodeStore::AddressNet>& peers, bool reply) {
    for (const auto& sid : peers) {
      if (sid == self || !served.insert(sid).second) continue;
      cs.acquire();
      wg.Add(1);
      auto task = [&, sid, reply] {
        broadcastsOne(msgid, p2pMsgid, cs, sid, hash, wg, reply, {}, reply ? fail : ignore);
      };
      try {
        if (start_) {
          utils::SpawnTask(std::move(task), start_);
        } else {
          utils::SpawnTask(std::move(task));
        }
      } catch (...) {  // the task never ran: give back what it would have
        LogError("broadcast task not started for %s", nodeStore::B58String(sid));
        if (reply) fail();
        cs.release();
        wg.Done();
      }
    }
    wg.Wait();
  };
  serve(whiltlistNodes, true);
  serve(superNodes, false);
  serve(proxyNodes, false);
  return result;
}

bool MessageCenter::broadcastsOne(uint64_t msgid, uint64_t p2pMsgid, Semaphore& cs,
                                  const nodeStore::AddressNet& sid, const std::string& hash,
                                  WaitGroup& wg, bool reply, std::chrono::nanoseconds timeout,
                                  const std::function<void()>& onFailure) {
  bool success = false;
  // Also while an exception unwinds: the failure is reported before the count goes, since the
  // broadcast may return as soon as it has.
  Finally giveBack([&] {
    if (!success && onFailure) onFailure();
    cs.release();
    wg.Done();
  });

  Message m;
  m.Head.emplace();
  MessageHead own = OwnHead();
  m.Head->Sender = own.Sender;
  m.Head->SenderSuperId = own.SenderSuperId;
  m.Head->SenderMachineID = own.SenderMachineID;
  m.Body.emplace();
  m.Body->MessageId = p2pMsgid;
  m.Body->Content = hash;
  m.BuildHash();

  if (reply) {
    auto [session, found] = sessionEngine.GetSession(areaName, sid);
    if (!found || !session) return false;
    const std::string head = m.Head->Proto();
    const std::string body = m.Body->Proto().value_or("");
    const std::string tag = m.Body->Hash;
    flood::RegisterRequest(tag);
    Finally unregister([&] { flood::RemoveRequest(tag); });
    if (session->Send(msgid, head, body, timeout)) return false;
    success = flood::WaitResponse(tag, kAckWait, clock_).has_value();
    return success;
  }

  success = true;
  auto [sessions, found] = sessionEngine.GetSessionAll(areaName, sid);
  if (sessions.empty()) return true;
  const std::string head = m.Head->Proto();
  auto body = m.Body->Proto();
  if (!body) {
    LogWarn("message body proto error:%s", body.error().Text());
    return true;
  }
  for (const auto& s : sessions) s->Send(version_multicast, head, *body, timeout);
  return true;
}

Result<size_t> MessageCenter::CleanMessageCache() {
  if (!levelDB) return size_t{0};
  auto store = levelDB->Store();
  if (!store) return std::unexpected(store.error());
  const std::string prefix = CachePrefix();
  const int64_t now = utils::UnixSeconds(clock_.Now());
  // The whole table in one pass, written a batch at a time: one node may multicast thousands of
  // messages a second, far more than one batch per pass would ever take out.
  size_t dropped = 0;
  platform::leveldb::Batch batch;
  auto flush = [&]() -> Error {
    if (batch.Count() == 0) return {};
    if (Error err = (*store)->Write(batch); err) return err;
    dropped += batch.Count();
    batch.Clear();
    return {};
  };
  auto it = (*store)->NewIterator();
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    protos::MessageMulticast record;
    protos::MessageBody body;
    // A record that does not decode has no age to judge by: it stays.
    if (record.Unmarshal(it->value()) || body.Unmarshal(record.GetBody())) continue;
    if (now - static_cast<int64_t>(body.GetCreateTime()) > config::MsgCacheTimeOver) {
      batch.Delete(it->key());
      if (batch.Count() >= config::MAX_CLEAN_DATA_LENGTH) {
        if (Error err = flush(); err) return std::unexpected(err);
      }
    }
  }
  if (Error err = it->status(); err) return std::unexpected(err);
  if (Error err = flush(); err) return std::unexpected(err);
  return dropped;
}

void MessageCenter::CleanLoop(std::stop_token st) {
  while (clock_.WaitFor(config::CLEAN_DATA_TIME, nullptr, st) != utils::Wake::kStop) {
    auto dropped = CleanMessageCache();
    if (!dropped) LogError("message cache cleaning: %s", dropped.error().Text());
  }
}

}  // namespace quellnet::message_center
