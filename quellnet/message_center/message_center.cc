/*
 * Sends requests to neighbours, announces multicasts by hash and keeps the announced messages in a
 * local cache. A multicast is first stored under its hash; BroadcastsAll then has broadcastsOne
 * queue a small announcement for each peer and collects the writes and acknowledgements. Answers
 * come back through the wait registries in flood, keyed by message hash, so a request is
 * registered there before its frame is sent. A thread owned by the centre periodically removes old
 * records from the key range that AddMessageCache writes to.
 */
#include "quellnet/message_center/message_center.h"

#include <deque>
#include <functional>
#include <set>
#include <utility>

#include "platform/leveldb/store.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/engine.h"
#include "quellnet/engine/log.h"
#include "quellnet/engine/send_waiter.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/routing.h"
#include "quellnet/nodeStore/node_manager.h"
#include "quellnet/protos/message.rec.h"
#include "quellnet/protos/message_multicast.rec.h"
#include "utils/bytes.h"
#include "utils/leveldb.h"
#include "utils/spawn_task.h"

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
  // A copy would run fn_ a second time when it ends.
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F fn_;
};

// The 20 bytes that start each key of this cache: two 8-byte parts, each behind a two-byte length.
// A 32-byte hash adds 2 + 32 bytes, which makes 54. CleanMessageCache walks exactly this range.
std::string CachePrefix() {
  return *utils::LeveldbBuildKey(config::DBKEY_broadcast_msg) +
         *utils::LeveldbBuildKey(utils::Uint64ToBytesByBigEndian(config::CurBroadcastAddValue));
}

constexpr std::chrono::seconds kAckWait{4};

}  // namespace

// Builds by hand the key under which SaveMapInMap stores a record in AddMessageCache, so the two
// must keep the same layout. A hash that LeveldbBuildKey refuses gives its error.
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

// The last initialiser starts the cleaning thread, which uses levelDB and clock_ from then on; a
// member it needs must be declared before it. Clocks given in the options are only referred to and
// must outlive the centre.
MessageCenter::MessageCenter(std::shared_ptr<nodeStore::NodeManager> nm, engine::Engine& e,
                             std::shared_ptr<utils::LevelDB> db, std::string area, Options options)
    : nodeManager(std::move(nm)),
      sessionEngine(e),
      levelDB(std::move(db)),
      areaName(std::move(area)),
      clock_(options.clock ? *options.clock : utils::Clock::Real()),
      neighborWaitClock_(options.neighborWaitClock),
      cleaner_([this](std::stop_token st) { CleanLoop(st); }) {}

// The jthread is destroyed first: it requests a stop and joins, so destruction waits for a
// cleaning pass under way before the members it uses go.
MessageCenter::~MessageCenter() = default;

// A super node names itself as its super node; another node names the super peer it has at the
// moment. The receiver's fields stay absent for the caller to fill.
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

// The answer is found by two keys, the session's index as group and the request's hash as tag.
// Whoever receives the answer must hand it to flood under the same pair.
Result<std::optional<std::string>> MessageCenter::SendNeighborMsgWaitRequest(
    uint64_t msgid, const Address& recvid, const std::optional<std::string>& content,
    std::chrono::nanoseconds timeout) {
  // Checked before the receiver, so a node without sessions reports offline even for an absent or
  // empty id.
  if (sessionEngine.GetSessionCnt(areaName) == 0) return std::unexpected(config::ERROR_offline);
  if (!recvid || recvid->empty()) return std::unexpected(config::ERROR_params_fail);

  Message m;
  m.Head = OwnHead();
  m.Head->RecvId = recvid;
  m.Head->RecvSuperId = recvid;
  m.Body.emplace();
  m.Body->MessageId = msgid;
  m.Body->Content = content;
  // Comes after the content and the receiver are set, since the hash covers both.
  m.BuildHash();

  auto [session, found] = sessionEngine.GetSession(areaName, *recvid);
  if (!found || !session) return std::unexpected(config::ERROR_get_node_conn_fail);

  const std::string group = std::to_string(static_cast<int64_t>(session->GetIndex()));
  const std::string tag = m.Body->Hash;
  // Registered before the send: the answer can arrive while Send is still returning, and would
  // otherwise find nobody waiting.
  flood::GroupWaitRecv().RegisterRequest(group, tag);
  // Covers the returns below, on a failed encoding, a failed send, a timeout and an answer alike,
  // so no registration is left behind.
  Finally unregister([&] { flood::GroupWaitRecv().RemoveRequest(group, tag); });

  const std::string head = m.Head->Proto();
  auto body = m.Body->Proto();
  if (!body) return std::unexpected(body.error());
  if (Error err = session->Send(version_neighbor, head, *body, timeout); err) {
    LogError("msg send error:%s self:%s target:%s", err.Text(),
             nodeStore::B58String(nodeManager->NodeSelf->IdInfo.Id), nodeStore::B58String(*recvid));
    return std::unexpected(err);
  }
  // Send was given the 0 as it is, but a wait of 0 would give up at once. Time spent sending is
  // not deducted: with a timeout of 10 s the wait still gets its full 10 s.
  const auto wait = timeout == std::chrono::nanoseconds(0)
                        ? std::chrono::nanoseconds(std::chrono::seconds(flood::waitRequstTime))
                        : timeout;
  if (neighborWaitClock_) {
    return flood::GroupWaitRecv().WaitResponse(group, tag, wait, *neighborWaitClock_);
  }
  return flood::GroupWaitRecv().WaitResponse(group, tag, wait, clock_);
}

// Peers receive only the hash; the message itself stays in the cache under it. The two travel
// under different hashes, as each announcement is a message of its own.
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
  // Having no cache is an error here, though CleanMessageCache takes it as nothing to do.
  Error err = levelDB ? AddMessageCache(m.Body->Hash, record, *levelDB)
                      : Error::New("message centre has no cache");
  if (err) {
    LogError("%s", err.Text());
    return err;  // nothing is announced that peers could not fetch
  }

  // Logic and client peers form one list. A peer that is in it twice, or is a proxy too, is sorted
  // out in BroadcastsAll.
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
  const std::string& self = nodeManager->NodeSelf->IdInfo.Id;
  // At least 1: with a window of 0 the loop below would settle an empty queue before its first
  // send.
  const size_t window = static_cast<size_t>(std::max(1, config::CPUNUM.load()));

  auto serve = [&](const std::vector<nodeStore::AddressNet>& peers, bool reply) {
    std::deque<Announced> onTheWay;
    // The acknowledgements, each by its own deadline: awaited one after another, they take no
    // longer than side by side.
    std::vector<std::pair<std::string, std::chrono::nanoseconds>> acks;
    // Finishes the oldest announcement. For a peer outside the white list a failed write is
    // ignored, but it is still waited for, because that wait is what keeps the window.
    auto settle = [&] {
      Announced a = std::move(onTheWay.front());
      onTheWay.pop_front();
      const bool written = a.written && !a.written->Wait();
      if (!reply) return;
      if (written) {
        // The 4 s run from the end of the write, not from the queueing, so a slow queue does not
        // eat into the peer's time.
        acks.emplace_back(std::move(a.tag), clock_.Elapsed() + kAckWait);
        return;
      }
      // Nothing reached the peer, so no wait will follow and the registration is dropped here. The
      // tag is empty when the peer had no session.
      if (!a.tag.empty()) flood::RemoveRequest(a.tag);
      result = config::ERROR_wait_msg_timeout;
    };
    for (const auto& sid : peers) {
      // The set is shared by the three lists: a peer named in the white list and again as a super
      // node gets the white-list frame only.
      if (sid == self || !served.insert(sid).second) continue;
      // With a window of 3 and 12 peers, the fourth is queued once the first peer's write has
      // settled.
      if (onTheWay.size() >= window) settle();
      onTheWay.push_back(broadcastsOne(msgid, p2pMsgid, sid, hash, reply));
    }
    while (!onTheWay.empty()) settle();
    for (const auto& [tag, deadline] : acks) {
      if (!flood::WaitResponseBy(tag, deadline, clock_)) result = config::ERROR_wait_msg_timeout;
    }
  };
  // Returns only after the white list's acknowledgements have come or run out, so the other groups
  // start after that.
  serve(whiltlistNodes, true);
  serve(superNodes, false);
  serve(proxyNodes, false);
  return result;
}

// The multicast's hash travels as content, while BuildHash gives the announcement its own hash,
// which is the tag a white-list peer acknowledges. Within one second, SendRand is all that tells
// the announcements to two peers apart.
MessageCenter::Announced MessageCenter::broadcastsOne(uint64_t msgid, uint64_t p2pMsgid,
                                                      const nodeStore::AddressNet& sid,
                                                      const std::string& hash, bool reply) {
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

  Announced out;
  std::vector<engine::SessionPtr> sessions;
  std::string body;
  if (reply) {
    auto [session, found] = sessionEngine.GetSession(areaName, sid);
    if (!found || !session) return out;
    sessions.push_back(std::move(session));
    body = m.Body->Proto().value_or("");
    out.tag = m.Body->Hash;
    // Done once a session is known and before anything is queued, so an early return leaves no tag
    // behind and a quick acknowledgement finds its request.
    flood::RegisterRequest(out.tag);
  } else {
    auto [all, found] = sessionEngine.GetSessionAll(areaName, sid);
    if (all.empty()) return out;
    auto bytes = m.Body->Proto();
    if (!bytes) {
      LogWarn("message body proto error:%s", bytes.error().Text());
      return out;
    }
    sessions = std::move(all);
    body = std::move(*bytes);
  }
  const std::string head = m.Head->Proto();
  const uint64_t id = reply ? msgid : version_multicast;
  // One waiter serves all sessions of the peer, so a peer takes one place in the window however
  // many sessions it has.
  out.written = std::make_shared<engine::SendWaiter>();
  try {
    for (const auto& s : sessions) s->SendQueued(id, head, body, {}, out.written);
  } catch (...) {
    // A session whose send throws (none of the engine's does) breaks only this peer's share.
    utils::PrintPanicStack(std::current_exception());
    (void)out.written->Wait();
    // Frames queued before the throw have been waited for above. A null waiter makes settle drop a
    // white-list peer's tag and report the timeout.
    out.written.reset();
  }
  return out;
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
    // The iteration often ends with nothing left over, and then no empty batch is written.
    if (batch.Count() == 0) return {};
    if (Error err = (*store)->Write(batch); err) return err;
    dropped += batch.Count();
    batch.Clear();
    return {};
  };
  auto it = (*store)->NewIterator();
  // Keys are sorted, so the first one without the prefix ends the table; other tables in the same
  // store are not reached.
  for (it->Seek(prefix); it->Valid() && it->key().starts_with(prefix); it->Next()) {
    protos::MessageMulticast record;
    protos::MessageBody body;
    // A record that does not decode has no age to judge by: it stays.
    if (record.Unmarshal(it->value()) || body.Unmarshal(record.GetBody())) continue;
    // A record exactly MsgCacheTimeOver seconds old stays. The signed difference also keeps one
    // created ahead of this clock, whose age is negative.
    if (now - static_cast<int64_t>(body.GetCreateTime()) > config::MsgCacheTimeOver) {
      batch.Delete(it->key());
      if (batch.Count() >= config::MAX_CLEAN_DATA_LENGTH) {
        if (Error err = flush(); err) return std::unexpected(err);
      }
    }
  }
  // The loop also ends when reading fails, and only the status tells that from the end of the
  // table. Batches already written stay deleted, the unwritten one is given up.
  if (Error err = it->status(); err) return std::unexpected(err);
  if (Error err = flush(); err) return std::unexpected(err);
  return dropped;
}

// Waits before it cleans, so the first pass comes one interval after construction. A failed pass
// is only logged, and the next interval tries again.
void MessageCenter::CleanLoop(std::stop_token st) {
  while (clock_.WaitFor(config::CLEAN_DATA_TIME, nullptr, st) != utils::Wake::kStop) {
    auto dropped = CleanMessageCache();
    if (!dropped) LogError("message cache cleaning: %s", dropped.error().Text());
  }
}

}  // namespace quellnet::message_center
