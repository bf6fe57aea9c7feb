/*
 * Runs a simple identity exchange for tests, over a byte stream or as whole messages. The dialling
 * calls write the area, wait for an answer of 1, then send their identity before reading the
 * peer's. The accepting calls start at the peer's identity, so the area must already have been
 * read and answered by then. The behaviour a test has set is applied just before identities cross
 * the wire, and both forms share the counters and the values under the mutex.
 */
#include "quellnet/engine/testing/test_auth.h"

namespace quellnet::engine::testing {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

namespace {

Result<std::string> ReadField(ByteStream& conn) {
  uint8_t len = 0;
  if (Error err = conn.ReadExact({&len, 1})) return Fail(err);
  std::string out(len, '\0');
  if (Error err = conn.ReadExact({reinterpret_cast<uint8_t*>(out.data()), out.size()})) {
    return Fail(err);
  }
  return out;
}

std::string Field(std::string_view s) {
  // Length byte and body are cut at the same 255, so the two agree for long input: 300 bytes go
  // out as 0xFF and the first 255.
  std::string out(1, static_cast<char>(std::min<size_t>(s.size(), 255)));
  out.append(s.substr(0, 255));
  return out;
}

}  // namespace

Error WriteIdentity(ByteStream& conn, std::string_view nodeID, std::string_view machineID) {
  return conn.WriteAll(Field(nodeID) + Field(machineID));
}

Result<std::pair<std::string, std::string>> ReadIdentity(ByteStream& conn) {
  auto id = ReadField(conn);
  if (!id) return Fail(id.error());
  auto machine = ReadField(conn);
  if (!machine) return Fail(machine.error());
  return std::pair{std::move(*id), std::move(*machine)};
}

void TestAuth::SetConnectKey(std::string key) {
  std::lock_guard l(mu_);
  connectKey_ = std::move(key);
}

void TestAuth::SetParams(std::any params) {
  std::lock_guard l(mu_);
  params_ = std::move(params);
}

void TestAuth::NoteExporter(QuicConn& conn) {
  // Runs before the lock is taken, so mu_ is not held during the call into the connection.
  auto v = conn.ExportKeyingMaterial("EXPORTER-quellnet-test", "", 32);
  std::lock_guard l(mu_);
  // A failed export replaces the earlier value with "", which reads the same as no exchange yet.
  exporter_ = v ? *v : "";
}

std::string TestAuth::LastExporter() {
  std::lock_guard l(mu_);
  return exporter_;
}

std::string TestAuth::OwnMachineID() {
  if (!unique_) return machineID_;
  // The counter starts at 0 and serves both directions, so "m2" is presented as "m2-0", then
  // "m2-1".
  return machineID_ + "-" + std::to_string(exchanges_++);
}

KeyResult TestAuth::Base() {
  KeyResult r;
  std::lock_guard l(mu_);
  r.params = params_;
  r.connectKey = connectKey_;
  return r;
}

Error TestAuth::Told(Behaviour b) {
  switch (b) {
    case Behaviour::Ok:
      return {};
    case Behaviour::Connecting:
      return Error_node_connecting;
    case Behaviour::NetidDifferent:
      return Error_different_netid;
    case Behaviour::Unwanted:
      return Error_node_unwanted;
    // Both forms of Misbehave deal with Stall before calling here.
    case Behaviour::Stall:
      break;
  }
  return {};
}

Error TestAuth::Misbehave(Behaviour b, ByteStream& conn) {
  if (b != Behaviour::Stall) return Told(b);
  // Waits for a byte the peer never sends, until the stream fails.
  uint8_t b1 = 0;
  Error err;
  while (!(err = conn.ReadExact({&b1, 1}))) {
  }
  return err;
}

KeyResult TestAuth::RecvKey(ByteStream& conn, const std::string&) {
  recvCalls_++;
  KeyResult r = Base();
  r.connectKey.clear();
  // A told failure returns before the peer's identity is read, so the result carries no peer name
  // or machine id.
  if ((r.err = Misbehave(recv_, conn))) return r;
  auto peer = ReadIdentity(conn);
  if (!peer) {
    r.err = peer.error();
    return r;
  }
  r.remoteName = peer->first;
  r.machineID = peer->second;
  // The peer's identity is already in r if this write fails, so callers must go by err.
  r.err = WriteIdentity(conn, nodeID_, OwnMachineID());
  return r;
}

KeyResult TestAuth::SendKey(ByteStream& conn, Session&, const std::string&, bool toGodAddr) {
  sendCalls_++;
  lastGod_ = toGodAddr;
  KeyResult r = Base();
  // The area goes out without a length byte, so the reader must know its size beforehand.
  if ((r.err = conn.WriteAll(area_))) return r;
  uint8_t answer = 0;
  if ((r.err = conn.ReadExact({&answer, 1}))) return r;
  if (answer != 1) {
    r.err = Error_different_netid;
    return r;
  }
  if ((r.err = Misbehave(send_, conn))) return r;
  // Writes first, the reverse of RecvKey: if both sides began by reading, each would wait for the
  // other.
  if ((r.err = WriteIdentity(conn, nodeID_, OwnMachineID()))) return r;
  auto peer = ReadIdentity(conn);
  if (!peer) {
    r.err = peer.error();
    return r;
  }
  r.remoteName = peer->first;
  r.machineID = peer->second;
  return r;
}

std::string IdentityMessage(std::string_view nodeID, std::string_view machineID) {
  return Field(nodeID) + Field(machineID);
}

Result<std::pair<std::string, std::string>> ParseIdentity(std::string_view m) {
  std::string fields[2];
  for (auto& f : fields) {
    if (m.empty()) return Fail(ErrUnexpectedEnd);
    const size_t len = static_cast<uint8_t>(m[0]);
    // With 3 bytes left and a length byte of 5, 3 < 6 fails here; substr alone would quietly give
    // a shorter field.
    if (m.size() < 1 + len) return Fail(ErrUnexpectedEnd);
    f = std::string(m.substr(1, len));
    m.remove_prefix(1 + len);
  }
  // A message has an end, unlike a stream, so surplus can be refused: 01 61 01 62 gives "a" and
  // "b", and a fifth byte is an error.
  if (!m.empty()) return Fail("identity message: bytes after the identity");
  return std::pair{std::move(fields[0]), std::move(fields[1])};
}

Error TestAuth::Misbehave(Behaviour b, MessageConn& conn) {
  if (b != Behaviour::Stall) return Told(b);
  // Messages that do arrive are dropped; only a failed read ends the loop.
  for (;;) {
    auto m = conn.ReadMessage();
    if (!m) return m.error();
  }
}

KeyResult TestAuth::RecvWsKey(MessageConn& conn, const std::string&) {
  recvCalls_++;
  KeyResult r = Base();
  r.connectKey.clear();
  if ((r.err = Misbehave(recv_, conn))) return r;
  auto m = conn.ReadMessage();
  if (!m) {
    r.err = m.error();
    return r;
  }
  auto peer = ParseIdentity(*m);
  if (!peer) {
    r.err = peer.error();
    return r;
  }
  r.remoteName = peer->first;
  r.machineID = peer->second;
  r.err = conn.WriteMessage(IdentityMessage(nodeID_, OwnMachineID()));
  return r;
}

KeyResult TestAuth::SendWsKey(MessageConn& conn, Session&, const std::string&, bool toGodAddr) {
  sendCalls_++;
  lastGod_ = toGodAddr;
  KeyResult r = Base();
  if ((r.err = conn.WriteMessage(area_))) return r;
  auto answer = conn.ReadMessage();
  if (!answer) {
    r.err = answer.error();
    return r;
  }
  // The whole message must be the single byte 1; a longer one that starts with 1 is a refusal too.
  if (*answer != "\x01") {
    r.err = Error_different_netid;
    return r;
  }
  if ((r.err = Misbehave(send_, conn))) return r;
  if ((r.err = conn.WriteMessage(IdentityMessage(nodeID_, OwnMachineID())))) return r;
  auto m = conn.ReadMessage();
  if (!m) {
    r.err = m.error();
    return r;
  }
  auto peer = ParseIdentity(*m);
  if (!peer) {
    r.err = peer.error();
    return r;
  }
  r.remoteName = peer->first;
  r.machineID = peer->second;
  return r;
}

}  // namespace quellnet::engine::testing
