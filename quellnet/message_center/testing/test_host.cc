/*
 * Runs whole nodes in one process, joined by in-memory links, and records where messages end so
 * that tests can ask. TestNet owns the nodes and the map of links; a TestNode ties an engine, its
 * node and vnode tables, a database and a message centre together. A packet arriving at a node
 * goes through Handle: decoding, the packet hook, Forward and, if it ends there, Record and the
 * delivery hook. Record and Changed wake the thread waiting in WaitUntil, which then checks its
 * condition again. Nodes must exist before they are linked, and vnodes before BuildVnodeRing.
 */
#include "quellnet/message_center/testing/test_host.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>

#include "keystore/adapter/base58/base58.h"
#include "platform/crypto/ed25519.h"
#include "platform/testenv/testenv.h"
#include "quellnet/engine/log.h"
#include "quellnet/message_center/flood/flood.h"
#include "quellnet/message_center/testing/key_auth.h"
#include "quellnet/nodeStore/id.h"

namespace quellnet::message_center::testing {

using nodeStore::U256;
using platform::error::Error;

namespace {

// The longest WaitUntil goes on checking. A condition that already holds costs no wait, so only a
// failing one takes this long.
constexpr auto kGrace = std::chrono::seconds(20);

std::string B58(std::string_view id) { return keystore::adapter::base58::Encode(id); }

// The accepting side of a link: the area step the transports take, then the engine's
// authenticator; the session is admitted under the name the authenticator learned.
void Accept(engine::Engine& to, const std::shared_ptr<engine::memnet::Link>& link) {
  auto end = link->acceptor();
  std::string area(32, '\0');
  if (end->ReadExact({reinterpret_cast<uint8_t*>(area.data()), area.size()})) {
    link->Cut();
    return;
  }
  auto [auth, found] = to.GetAuth(area);
  // The answer byte goes out even when the area is unknown, so the dialling side reads a refusal
  // instead of only seeing the link close.
  const char answer = found ? 1 : 0;
  if (end->WriteAll(std::string_view(&answer, 1)) || !found) {
    link->Cut();
    return;
  }
  engine::KeyResult key = auth->RecvKey(*end, to.name());
  if (key.err) {
    if (auto* log = engine::Log()) log->Warn("test host: link refused: %s", key.err.Text());
    link->Cut();
    return;
  }
  to.AdmitConnection(area, key, std::make_shared<engine::StreamFrameConn>(end), engine::kTcpRow);
}

}  // namespace

// Derives the same key for the same n on every run, so a test can name a node or a target by
// number. The bytes wrap at 256: for n = 1, byte 1 is 1 ^ 48 = 49 and byte 7 is the low byte of 1
// ^ 270, which is 15. Byte 0 is n itself, so different n give different seeds.
NodeKey KeyFromSeed(uint8_t n) {
  std::array<uint8_t, platform::crypto::kEd25519SeedSize> seed{};
  for (size_t i = 0; i < seed.size(); i++) seed[i] = static_cast<uint8_t>(n ^ (i * 37 + 11));
  seed[0] = n;
  auto pair = platform::crypto::Ed25519FromSeed(seed);
  NodeKey k;
  k.seed = seed;
  k.publicKey.assign(reinterpret_cast<const char*>(pair.publicKey.data()), pair.publicKey.size());
  k.id = nodeStore::BuildAddr(k.publicKey);
  return k;
}

// Node.

TestNode::TestNode(TestNet& net, int i, uint8_t seed, bool super)
    : index(i), key(KeyFromSeed(seed)), machine("machine-" + std::to_string(i)), net_(net) {
  auto self = std::make_shared<nodeStore::Node>();
  self->IdInfo.Id = key.id;
  self->IdInfo.EPuk = key.publicKey;
  self->SetIsSuper(super);
  self->MachineIDStr = machine;
  nm = std::make_shared<nodeStore::NodeManager>(self, kNetArea);
  nm->SetMachineID(machine);
  engine = std::make_unique<engine::Engine>(B58(key.id));
  engine->AddAuth(std::make_shared<KeyAuth>(kNetArea, key.seed, machine));
  virtual_node::VnodeManager::Options o;
  o.times.clock = &clock;
  vnc = std::make_unique<virtual_node::VnodeManager>(nm, root.get_token(), nullptr, o);

  // Every kind from the first to the last of this range, both included, enters through Handle; a
  // kind numbered outside it would have no handler here.
  for (uint64_t kind = version_neighbor; kind <= version_node_search_onebyone; kind++) {
    engine->RegisterMsg(kNetArea, kind, [this](engine::Controller& c, engine::Packet p) {
      Handle(c.GetNet(), std::move(p));
    });
  }
  // The callbacks also run while the engine goes away, when the member no longer points to it.
  engine::Engine* e = engine.get();
  // The accepting side files its sessions in the ring as the dialling side does.
  engine->SetServerConnCallback(kNetArea, [this, e](engine::SessionPtr s, std::any) {
    if (e->CompareAddressNet(s->GetName())) {
      e->AddDownSession(kNetArea, s);
    } else {
      e->AddUpSession(kNetArea, s);
    }
    net_.Changed();
    return Error();
  });
  // A peer whose last session went leaves the node table, as a host's close handling does.
  engine->SetCloseCallback(kNetArea, [this, e](engine::SessionPtr s) {
    // The closing session may still be listed under the peer's name, so it is told apart by its
    // index. Only another session with that name keeps the peer in the node table.
    bool other = false;
    for (const auto& o : e->GetSessionAll(kNetArea, s->GetName()).first) {
      if (o->GetIndex() != s->GetIndex()) other = true;
    }
    if (!other) nm->DelNode(s->GetName());
    net_.Changed();
  });
  // The same name "n" and number i + 1 are what Link dials to reach this node.
  net_.memnet.Add("n", static_cast<uint32_t>(i + 1), *engine, machine);

  dbDir_ = platform::testenv::TempDir("overlay-host");
  db = std::make_shared<utils::LevelDB>(dbDir_ + "/node" + std::to_string(i));
  MessageCenter::Options mo;
  mo.clock = &clock;
  mc = std::make_unique<MessageCenter>(nm, *engine, db, kNetArea, mo);
  packetHook_ = &TestNode::FileAnswer;
  hook_ = &TestNode::AnswerOrAcknowledge;
}

// Consumes answers before they are routed; returning true ends their handling, so they are never
// recorded as deliveries. A message with an empty reply hash is no answer and goes on. Neighbour
// answers are looked up by the index of the session they came in on, so one arriving on another
// session does not reach the waiting request, yet it is still consumed.
bool TestNode::FileAnswer(TestNode&, uint64_t version, Message& m, const engine::SessionPtr& s) {
  if (!m.Body || m.Body->ReplyHash.empty()) return false;
  if (version == version_neighbor) {
    if (auto group = flood::GroupWaitRecv().GetGroup(std::to_string(s->GetIndex()))) {
      group->ResponseBytes(m.Body->Hash, m.Body->Content);
    }
  } else {
    flood::ResponseBytes(m.Body->Hash, m.Body->Content);
  }
  return true;
}

// Replies on the session the message came in on, under the same message id. A neighbour request
// with content "question" gets "answer:question"; an announcement gets an acknowledgement without
// content. Any neighbour message that gets this far counts as a request, so answers must be taken
// out earlier, as FileAnswer does, or two nodes would keep answering each other.
void TestNode::AnswerOrAcknowledge(TestNode& self, const Delivery& d, const engine::SessionPtr& s) {
  const bool request = d.version == version_neighbor;
  // An announcement names no receiver; routed messages are only recorded.
  if (!s || !d.m.Body || (!request && d.m.Head->RecvId)) return;
  Message answer = self.NewMessage(d.m.Body->MessageId);
  answer.Head->RecvId = answer.Head->RecvSuperId = d.from;
  if (request) answer.Body->Content = "answer:" + d.m.Body->Content.value_or("");
  answer.BuildReplyHash(d.m.Body->CreateTime, d.m.Body->Hash, d.m.Body->SendRand);
  // The asker may be gone by now; nothing waits for this.
  s->Send(request ? version_neighbor : version_multicast, answer.Head->Proto(),
          answer.Body->Proto().value_or(""), Timeout(0));
}

TestNode::~TestNode() {
  // The handlers use the tables: the centre, then the engine and its tasks go first.
  mc.reset();
  engine.reset();
  vnc.reset();
  root.request_stop();
  // The node's database goes with it: a test run leaves no folder behind.
  db.reset();
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dbDir_, ec);
}

// Routing may rewrite the head of m: after a vnode walk that ends on the sender itself, the caller
// reads the vnode found from RecvVnode.
RouteResult TestNode::Send(Message& m, uint64_t version, Timeout timeout) {
  return message_center::Send(m, version, *nm, *engine, *vnc, timeout);
}

// Takes one forwarding step as if m had come from the node named by from. It bypasses Handle, so
// no hook runs here and a message ending at this node is not recorded.
RouteResult TestNode::Forward(Message& m, uint64_t version, const std::string& from,
                              Timeout timeout) {
  return message_center::Forward(m, version, *nm, *engine, *vnc, from, timeout);
}

// Without a session the node is in the table but cannot be reached directly, which is how a test
// sets up a hop that has no connection.
void TestNode::Know(const std::string& id, bool super, engine::SessionPtr session) {
  nodeStore::Node n;
  n.IdInfo.Id = id;
  n.SetIsSuper(super);
  if (session) n.AddSession(std::move(session));
  nm->AddNodesClient(n);
}

virtual_node::Vnodeinfo TestNode::AddVnode(uint64_t i) { return *vnc->AddVnodeByIndex(i); }

// The receiver fields stay unset for the caller to fill in; with no RecvId, a delivered message is
// treated as an announcement. Deliveries are looked up by messageId across the whole net, so each
// message a test follows needs its own.
Message TestNode::NewMessage(uint64_t messageId) const {
  Message m;
  m.Head.emplace();
  m.Head->Sender = id();
  m.Head->SenderSuperId = id();
  m.Head->SenderMachineID = machine;
  m.Body.emplace();
  m.Body->MessageId = messageId;
  return m;
}

// The new hook replaces the default one instead of running before it, so answers are no longer
// filed unless the hook does that itself.
void TestNode::OnPacket(PacketHook hook) {
  std::lock_guard l(mu_);
  packetHook_ = std::move(hook);
}

void TestNode::OnDelivery(DeliveryHook hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

int TestNode::Dropped() const {
  std::lock_guard l(mu_);
  return dropped_;
}

// Runs on the engine's side, not the test's thread, so hooks and the drop count are read and
// written under mu_. The engine comes in as a parameter because the member may already be empty
// while the node is being destroyed.
void TestNode::Handle(engine::Engine& e, engine::Packet p) {
  const std::string from = p.Session ? p.Session->GetName() : std::string();
  auto drop = [&](const char* what, const Error& err) {
    if (auto* log = engine::Log()) {
      log->Warn("test host: overlay packet %d from %s dropped, %s: %s", p.MsgID, B58(from), what,
                err.Text());
    }
    {
      std::lock_guard l(mu_);
      dropped_++;
    }
    net_.Changed();
  };
  auto head = DecodeMessageHead(p.Data);
  if (!head) return drop("head does not decode", head.error());
  Message m;
  m.Head = std::move(*head);
  m.DataPlus = std::move(p.Dataplus);
  if (Error err = m.ParserContentProto()) return drop("body does not decode", err);
  PacketHook packetHook;
  {
    // The hook is copied and called without the lock, so it may itself call OnPacket or Dropped,
    // and replacing it meanwhile does not destroy the one running.
    std::lock_guard l(mu_);
    packetHook = packetHook_;
  }
  if (packetHook && packetHook(*this, p.MsgID, m, p.Session)) return;

  auto [other, err] = message_center::Forward(m, p.MsgID, *nm, e, *vnc, from, forwardTimeout_);
  // Only false without an error means that the message ends at this node. A routing error also
  // stops here, but does not add to Dropped().
  if (other || err) return;
  Delivery d{index, p.MsgID, from, m};
  DeliveryHook hook;
  {
    std::lock_guard l(mu_);
    hook = hook_;
  }
  // Recording comes before the hook, which may send an answer: once an asker has its answer, the
  // request is already among the deliveries.
  net_.Record(d);
  if (hook) hook(*this, d, p.Session);
}

// Network.

TestNet::TestNet(int n, bool super) {
  for (int i = 0; i < n; i++) Add(super);
}

// Stops every centre and engine before the first node is destroyed, and while the lock and
// condition variable that their callbacks use through net_ still exist.
TestNet::~TestNet() {
  for (auto& node : nodes_) {
    node->mc.reset();
    node->engine.reset();
  }
  nodes_.clear();
}

// The reference stays valid when more nodes are added, since the vector holds pointers. The seed
// is i + 1 cut to 8 bits, so keys start to repeat at node 256, which would get the key of node 0.
TestNode& TestNet::Add(bool super) {
  const int i = size();
  nodes_.push_back(std::make_unique<TestNode>(*this, i, static_cast<uint8_t>(i + 1), super));
  return *nodes_.back();
}

// Node i dials node j. Returns null for a node linked to itself, for a pair already linked and for
// any failure, so callers that only want the link to exist can ignore the result.
std::shared_ptr<engine::memnet::Link> TestNet::Link(int i, int j, bool know) {
  if (i == j || Linked(i, j)) return nullptr;
  TestNode &a = *nodes_[i], &b = *nodes_[j];
  std::shared_ptr<engine::memnet::Link> link;
  engine::Engine* to = b.engine.get();
  engine::Connector connect = [&](engine::Client& c) {
    link = engine::memnet::Link::New(a.engine->name(), b.engine->name());
    // The accepting side must be running before SendKey, which waits for its answer byte on this
    // same link.
    to->tasks().Start([to, link] { Accept(*to, link); });
    auto [auth, found] = a.engine->GetAuth(kNetArea);
    engine::KeyResult r = auth->SendKey(*link->dialler(), c, c.serverName, false);
    if (r.err) {
      link->Cut();
      return r;
    }
    c.Attach(std::make_shared<engine::StreamFrameConn>(link->dialler()));
    return r;
  };
  auto dialled = a.engine->AddClientConnWith(kNetArea, "n", static_cast<uint32_t>(j + 1), false,
                                             "both", engine::kTcpRow, connect);
  if (!dialled || !link || !std::holds_alternative<std::shared_ptr<engine::Client>>(*dialled)) {
    return nullptr;
  }
  // Admission on the accepting side runs in a task of its own.
  if (!WaitUntil([&] { return b.engine->IsNodeUpdownSess(kNetArea, a.id()); })) return nullptr;
  if (know) {
    a.Know(b.id(), b.nm->NodeSelf->GetIsSuper(), a.engine->GetSession(kNetArea, b.id()).first);
    b.Know(a.id(), a.nm->NodeSelf->GetIsSuper(), b.engine->GetSession(kNetArea, a.id()).first);
  }
  std::lock_guard l(mu_);
  // The smaller index comes first, so Link(3, 7) and Link(7, 3) share one entry.
  links_[{std::min(i, j), std::max(i, j)}] = link;
  return link;
}

// Tells whether the link is on record, not whether it still works: only Cut removes an entry.
bool TestNet::Linked(int i, int j) const {
  std::lock_guard l(mu_);
  return links_.contains({std::min(i, j), std::max(i, j)});
}

std::shared_ptr<engine::memnet::Link> TestNet::LinkOf(int i, int j) const {
  std::lock_guard l(mu_);
  auto it = links_.find({std::min(i, j), std::max(i, j)});
  return it == links_.end() ? nullptr : it->second;
}

// For each bit of a node's id, flips that bit and links the node to the other node nearest to the
// resulting point. With 3-bit ids, node 000 and others 011 and 110: points 001 and 010 both choose
// 011, and point 100 chooses 110, at distance 2 against 7. Most bits choose a peer already linked,
// which Link turns away at once.
void TestNet::LinkNearest() {
  const int n = size();
  for (int i = 0; i < n; i++) {
    const U256 self = U256::FromBytes(nodes_[i]->id());
    for (unsigned bit = 0; bit < 256; bit++) {
      const U256 point = self.FlipBit(bit);
      int best = -1;
      for (int j = 0; j < n; j++) {
        if (j == i) continue;
        if (best < 0 || (U256::FromBytes(nodes_[j]->id()) ^ point) <
                            (U256::FromBytes(nodes_[best]->id()) ^ point)) {
          best = j;
        }
      }
      if (best >= 0) Link(i, best);
    }
  }
}

// Sorts the vnodes of all nodes by id and tells each one its direct neighbours, linking their
// owners. With ids 10, 20 and 30, vnode 20 gets 10 below and 30 above. The ring is left open: 10
// has nothing below and 30 nothing above, so a walk past the top ends at the largest. Vnodes added
// later are not included.
void TestNet::BuildVnodeRing() {
  struct Entry {
    int owner;
    virtual_node::Vnodeinfo v;
  };
  std::vector<Entry> all;
  for (int i = 0; i < size(); i++) {
    for (const auto& v : nodes_[i]->vnc->GetVnodeSelf()) all.push_back({i, v});
  }
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return U256::FromBytes(a.v.Vid) < U256::FromBytes(b.v.Vid);
  });
  auto record = [](const Entry& e) {
    return virtual_node::VnodeinfoS{e.v.Nid, e.v.Index, e.v.Vid, "", 0, 0, 0};
  };
  for (size_t k = 0; k < all.size(); k++) {
    auto v = nodes_[all[k].owner]->vnc->FindVnodeInSelf(all[k].v.Vid);
    if (k > 0) {
      v->DownVnodeInfo.Store(all[k - 1].v.Vid, record(all[k - 1]));
      Link(all[k - 1].owner, all[k].owner);
    }
    if (k + 1 < all.size()) v->UpVnodeInfo.Store(all[k + 1].v.Vid, record(all[k + 1]));
  }
}

bool TestNet::Cut(int i, int j) {
  std::shared_ptr<engine::memnet::Link> link;
  {
    std::lock_guard l(mu_);
    auto it = links_.find({std::min(i, j), std::max(i, j)});
    if (it == links_.end()) return false;
    link = it->second;
    links_.erase(it);
  }
  // Cut outside the lock, because the close callbacks call Changed, which takes it. The wait then
  // lasts until both sides have lost the session and the table entry, so that later messages are
  // not routed over the dead link.
  link->Cut();
  TestNode &a = *nodes_[i], &b = *nodes_[j];
  return WaitUntil([&] {
    return !a.engine->GetSession(kNetArea, b.id()).first &&
           !b.engine->GetSession(kNetArea, a.id()).first && !a.nm->FindNode(b.id()) &&
           !b.nm->FindNode(a.id());
  });
}

// Looks at every node directly, whatever its links or tables, and so serves as the expected result
// for routing. On equal distances the lower index wins; an empty net gives -1.
int TestNet::NearestByXor(const std::string& target) const {
  int best = -1;
  for (int j = 0; j < size(); j++) {
    if (best < 0 || nodeStore::Distance(nodes_[j]->id(), target) <
                        nodeStore::Distance(nodes_[best]->id(), target)) {
      best = j;
    }
  }
  return best;
}

int TestNet::IndexOf(const std::string& id) const {
  for (int j = 0; j < size(); j++) {
    if (nodes_[j]->id() == id) return j;
  }
  return -1;
}

void TestNet::Record(Delivery d) {
  {
    std::lock_guard l(mu_);
    delivered_.push_back(std::move(d));
  }
  changed_.notify_all();
}

// Locks mu_ itself, so it must not be called with that lock held.
void TestNet::Changed() {
  { std::lock_guard l(mu_); }
  changed_.notify_all();
}

bool TestNet::WaitUntil(const std::function<bool()>& pred) {
  // The predicate runs without the lock, so it may read deliveries; some engine state changes
  // after the callback that signals it, so it is also looked at again now and then.
  const auto deadline = std::chrono::steady_clock::now() + kGrace;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock l(mu_);
    // A notification that falls between the failed check and this wait is missed; the short limit
    // makes sure the condition is looked at again.
    changed_.wait_for(l, std::chrono::milliseconds(10));
  }
  return true;
}

std::vector<Delivery> TestNet::Delivered(uint64_t messageId) {
  std::lock_guard l(mu_);
  std::vector<Delivery> out;
  for (const auto& d : delivered_) {
    if (d.m.Body && d.m.Body->MessageId == messageId) out.push_back(d);
  }
  return out;
}

// Waits for at least n deliveries, then returns all there are: more than n if duplicates came in,
// fewer if the time ran out. With n = 0 it returns at once, so an empty result does not show that
// nothing will arrive.
std::vector<Delivery> TestNet::WaitDelivered(uint64_t messageId, size_t n) {
  WaitUntil([&] { return Delivered(messageId).size() >= n; });
  return Delivered(messageId);
}

}  // namespace quellnet::message_center::testing
