/*
 * Turns node identities and node records into their signed, protobuf and JSON forms, and keeps the
 * list of sessions of a node. Both encoders go through one helper per format for the identity
 * part, so a bare IdInfo and the one inside a Node come out alike. The JSON readers turn
 * exceptions from the JSON library into an error Result, while malformed base64 is reported as a
 * Result from the start. Session methods take the node's Lock and match sessions by index, not by
 * pointer.
 */
#include "quellnet/nodeStore/node.h"

#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/session.h"
#include "quellnet/protos/node.rec.h"
#include "utils/bytes.h"

namespace quellnet::nodeStore {

using platform::error::Error;
using platform::error::Result;

namespace {

// V little-endian, then CPuk.
std::string SignedMessage(const IdInfo& id) {
  // Signer and verifier both build their input here, so a change to the order or width of these
  // fields makes existing signatures fail.
  std::string msg = utils::Uint32ToBytes(id.V);
  msg.append(reinterpret_cast<const char*>(id.CPuk.data()), id.CPuk.size());
  return msg;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// An empty Id, EPuk or Sign leaves its record field untouched, while CPuk and V are assigned even
// when they are zero.
protos::IdInfo IdInfoRecord(const IdInfo& id) {
  protos::IdInfo r;
  if (!id.Id.empty()) r.Id = id.Id;
  if (!id.EPuk.empty()) r.EPuk = id.EPuk;
  r.CPuk = std::string(reinterpret_cast<const char*>(id.CPuk.data()), id.CPuk.size());
  r.V = id.V;
  if (!id.Sign.empty()) r.Sign = id.Sign;
  return r;
}

std::string Base64(std::string_view b) {
  // Each started group of 3 bytes takes 4 characters: a 32-byte id gives 4 * ((32 + 2) / 3) = 44.
  // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator, and
  // leaves it out of the count it returns.
  std::string out(4 * ((b.size() + 2) / 3), '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b.data()), static_cast<int>(b.size()));
  out.resize(n);
  return out;
}

Result<std::string> Unbase64(std::string_view t) {
  if (t.size() % 4 != 0) return platform::error::Fail("illegal base64 data");
  std::string out(t.size() / 4 * 3, '\0');
  int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(t.data()), static_cast<int>(t.size()));
  if (n < 0) return platform::error::Fail("illegal base64 data");
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here: 44 characters
  // ending in one '=' decode to 33 bytes, of which 32 are kept.
  size_t pad = 0;
  if (!t.empty() && t.back() == '=') pad++;
  if (t.size() > 1 && t[t.size() - 2] == '=') pad++;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

nlohmann::ordered_json IdInfoObject(const IdInfo& id) {
  nlohmann::ordered_json j;
  j["id"] = Base64(id.Id);
  j["epuk"] = Base64(id.EPuk);
  j["cpuk"] = id.CPuk;
  j["v"] = id.V;
  j["sign"] = Base64(id.Sign);
  return j;
}

// Absent keys keep the defaults of IdInfo. A value of the wrong type, or a cpuk array with fewer
// than 32 elements, makes the JSON library throw, so callers need a try block around this.
Result<IdInfo> IdInfoFromObject(const nlohmann::json& j) {
  IdInfo id;
  for (auto [key, field] : {std::pair{"id", &id.Id}, {"epuk", &id.EPuk}, {"sign", &id.Sign}}) {
    // The contains test must come first: operator[] on a const JSON object may not be used with a
    // key that is absent.
    if (!j.contains(key) || j[key].is_null()) continue;
    auto b = Unbase64(j[key].get<std::string>());
    if (!b) return std::unexpected(b.error());
    *field = std::move(*b);
  }
  if (j.contains("cpuk") && !j["cpuk"].is_null()) id.CPuk = j["cpuk"].get<Key>();
  if (j.contains("v")) id.V = j["v"].get<uint32_t>();
  return id;
}

}  // namespace

// Set V and CPuk before calling, since a later change to either makes Sign stale. EPuk is not
// filled in here; CheckSignDHPuk succeeds only if it holds the public key that belongs to
// privateKey.
Error IdInfo::SignDHPuk(std::span<const uint8_t> privateKey) {
  // The fixed-size first<>() below requires a span that is long enough, so the length is tested
  // before it.
  if (privateKey.size() != platform::crypto::kEd25519PrivateKeySize) {
    return Error::New("sign dh puk: private key must be 64 bytes");
  }
  std::string msg = SignedMessage(*this);
  auto sig = platform::crypto::Ed25519Sign(
      privateKey.first<platform::crypto::kEd25519PrivateKeySize>(), AsBytes(msg));
  Sign.assign(reinterpret_cast<const char*>(sig.data()), sig.size());
  return {};
}

bool IdInfo::CheckSignDHPuk() const {
  std::string msg = SignedMessage(*this);
  return platform::crypto::Ed25519Verify(AsBytes(EPuk), AsBytes(msg), AsBytes(Sign));
}

Result<std::string> IdInfo::Proto() const { return IdInfoRecord(*this).Marshal(); }

// The three tests form a chain: Sign ties V and CPuk to EPuk, BuildAddr ties EPuk to Id, and the
// last comparison ties Id to the session. Dropping one leaves the fields on either side of it
// unrelated.
bool VerifyIdInfo(const IdInfo& idinfo, std::string_view sessionPeerName) {
  return idinfo.CheckSignDHPuk() && idinfo.Id == BuildAddr(idinfo.EPuk) &&
         sessionPeerName == idinfo.Id;
}

Node::Node(const Node& o) { *this = o; }

Node& Node::operator=(const Node& o) {
  // Without this return, self-assignment would ask for the exclusive lock below while holding the
  // shared lock on the same mutex.
  if (this == &o) return *this;
  IdInfo = o.IdInfo;
  // An atomic can't be copied, so its value is loaded and stored. This member, like the mutex,
  // rules out a defaulted copy assignment.
  IsSuper.store(o.IsSuper.load());
  Addr = o.Addr;
  TcpPort = o.TcpPort;
  IsApp = o.IsApp;
  MachineID = o.MachineID;
  MachineIDStr = o.MachineIDStr;
  Version = o.Version;
  lastContactTimestamp = o.lastContactTimestamp;
  Type = o.Type;
  {
    std::shared_lock lock(o.Lock);
    std::vector<SessionPtr> sessions = o.Sessions;
    std::unique_lock mine(Lock);
    Sessions = std::move(sessions);
  }
  SetGod = o.SetGod;
  SetGodTime = o.SetGodTime;
  QuicPort = o.QuicPort;
  DevName = o.DevName;
  ConnVer = o.ConnVer;
  WsPort = o.WsPort;
  WssPort = o.WssPort;
  return *this;
}

void Node::AddSession(SessionPtr s) {
  std::unique_lock lock(Lock);
  Sessions.push_back(std::move(s));
}

// Hands out a copy, so a caller can walk the list and close sessions while others add or remove
// entries. The shared pointers keep those sessions alive meanwhile.
std::vector<SessionPtr> Node::GetSessions() {
  std::unique_lock lock(Lock);
  return Sessions;
}

bool Node::RemoveSession(const engine::Session& s) {
  const uint64_t index = s.GetIndex();
  std::unique_lock lock(Lock);
  size_t before = Sessions.size();
  // Equal indexes count as the same session even when the objects differ. Null entries are never
  // dereferenced and stay in the list.
  std::erase_if(Sessions, [&](const SessionPtr& p) { return p && p->GetIndex() == index; });
  return Sessions.size() != before;
}

// Null entries don't count as open sessions, so a list holding just nulls and sessions with this
// index gives false.
bool Node::CheckHaveOtherSessions(const engine::Session& s) const {
  const uint64_t index = s.GetIndex();
  std::shared_lock lock(Lock);
  return std::any_of(Sessions.begin(), Sessions.end(),
                     [&](const SessionPtr& p) { return p && p->GetIndex() != index; });
}

Result<std::string> Node::Proto() const {
  protos::Node r;
  r.IdInfo.emplace() = IdInfoRecord(IdInfo);
  // The record carries a flag where the node holds a number: 1 becomes true, and 0 or a value such
  // as 2 becomes false. NodeJSON writes the number itself.
  r.IsSuper = IsSuper.load() == 1;
  r.Addr = Addr;
  r.TcpPort = TcpPort;
  r.IsApp = IsApp;
  r.MachineID = MachineID;
  r.Version = Version;
  r.SetGod = SetGod;
  r.MachineIDStr = MachineIDStr;
  r.SetGodTime = SetGodTime;
  r.QuicPort = QuicPort;
  r.DevName = DevName;
  r.ConnVer = ConnVer;
  r.WsPort = WsPort;
  return r.Marshal();
}

std::string IdInfoJSON(const IdInfo& id) { return IdInfoObject(id).dump(); }

std::string NodeJSON(const Node& n) {
  nlohmann::ordered_json j;
  j["idinfo"] = IdInfoObject(n.IdInfo);
  j["issuper"] = n.IsSuper.load();
  j["addr"] = n.Addr;
  j["tcpport"] = n.TcpPort;
  j["isapp"] = n.IsApp;
  j["mid"] = n.MachineID;
  j["mid2"] = n.MachineIDStr;
  j["v"] = n.Version;
  j["setgod"] = n.SetGod;
  j["setgodtime"] = n.SetGodTime;
  j["quicport"] = n.QuicPort;
  j["devname"] = n.DevName;
  j["connver"] = n.ConnVer;
  j["wsport"] = n.WsPort;
  j["wssport"] = n.WssPort;
  // Addr, MachineIDStr and DevName are written as raw text. The replace handler substitutes
  // invalid UTF-8 in them, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<IdInfo> IdInfoFromJSON(std::string_view json) {
  try {
    return IdInfoFromObject(nlohmann::json::parse(json));
  } catch (const std::exception& e) {
    return platform::error::Fail(std::string("idinfo json: ") + e.what());
  }
}

// Fields absent from the JSON or null keep the defaults of a new Node. The class, the contact time
// and the sessions are not read, so the result starts without them.
Result<Node> NodeFromJSON(std::string_view json) {
  try {
    nlohmann::json j = nlohmann::json::parse(json);
    Node n;
    if (j.contains("idinfo") && !j["idinfo"].is_null()) {
      auto id = IdInfoFromObject(j["idinfo"]);
      if (!id) return std::unexpected(id.error());
      n.IdInfo = std::move(*id);
    }
    auto get = [&](const char* key, auto& field) {
      if (j.contains(key) && !j[key].is_null()) j[key].get_to(field);
    };
    // The JSON library can't read into an atomic, so the number passes through a plain local.
    uint32_t super = 0;
    get("issuper", super);
    n.IsSuper = super;
    get("addr", n.Addr);
    get("tcpport", n.TcpPort);
    get("isapp", n.IsApp);
    get("mid", n.MachineID);
    get("mid2", n.MachineIDStr);
    get("v", n.Version);
    get("setgod", n.SetGod);
    get("setgodtime", n.SetGodTime);
    get("quicport", n.QuicPort);
    get("devname", n.DevName);
    get("connver", n.ConnVer);
    get("wsport", n.WsPort);
    get("wssport", n.WssPort);
    return n;
  } catch (const std::exception& e) {
    return platform::error::Fail(std::string("node json: ") + e.what());
  }
}

}  // namespace quellnet::nodeStore
