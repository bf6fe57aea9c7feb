#pragma once

// An area authenticator for tests, on any byte stream. The dialling side sends the 32-byte area
// name and reads the answer byte; then the dialling side sends its node id and machine id, each
// as one length byte and the bytes, and reads the accepting side's the same way. On a message
// connection each of these is one message. On demand either side fails with one of the
// handshake errors or stalls until its connection fails.

#include <any>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>

#include "quellnet/engine/auth.h"

namespace quellnet::engine::testing {

enum class Behaviour { Ok, Connecting, NetidDifferent, Unwanted, Stall };

class TestAuth final : public Auth {
 public:
  TestAuth(std::string area, std::string nodeID, std::string machineID)
      : area_(std::move(area)), nodeID_(std::move(nodeID)), machineID_(std::move(machineID)) {}

  void SetRecv(Behaviour b) { recv_ = b; }
  void SetSend(Behaviour b) { send_ = b; }
  // What the dialling side hands on as the connect key and params; params go to both sides.
  void SetConnectKey(std::string key);
  void SetParams(std::any params);
  // Each exchange presents the machine id with a number of its own, so that many sessions of
  // one pair of engines are no duplicates.
  void SetUniqueMachineIDs(bool on) { unique_ = on; }

  bool LastGodFlag() const { return lastGod_; }
  int RecvCalls() const { return recvCalls_; }
  int SendCalls() const { return sendCalls_; }

  std::string GetAreaName() override { return area_; }
  KeyResult RecvKey(ByteStream& conn, const std::string& name) override;
  // On QUIC the exchange runs on the stream; the connection's exporter value is noted, as an
  // authenticator that binds its proof to the channel would take it.
  KeyResult RecvQuicKey(QuicConn& conn, ByteStream& stream, const std::string& name) override {
    NoteExporter(conn);
    return RecvKey(stream, name);
  }
  KeyResult RecvWsKey(MessageConn& conn, const std::string& name) override;
  KeyResult SendKey(ByteStream& conn, Session& s, const std::string& serverName,
                    bool toGodAddr) override;
  KeyResult SendQuicKey(QuicConn& conn, ByteStream& stream, Session& s,
                        const std::string& serverName, bool toGodAddr) override {
    NoteExporter(conn);
    return SendKey(stream, s, serverName, toGodAddr);
  }
  // The exporter value of the last QUIC exchange, "" before one.
  std::string LastExporter();
  KeyResult SendWsKey(MessageConn& conn, Session& s, const std::string& serverName,
                      bool toGodAddr) override;

 private:
  // The error of a side told to fail, after a stall if told to stall; none when told Ok.
  static platform::error::Error Told(Behaviour b);
  static platform::error::Error Misbehave(Behaviour b, ByteStream& conn);
  static platform::error::Error Misbehave(Behaviour b, MessageConn& conn);
  std::string OwnMachineID();
  void NoteExporter(QuicConn& conn);
  KeyResult Base();

  const std::string area_, nodeID_, machineID_;
  std::atomic<Behaviour> recv_{Behaviour::Ok}, send_{Behaviour::Ok};
  std::atomic<bool> unique_{false}, lastGod_{false};
  std::atomic<int> recvCalls_{0}, sendCalls_{0}, exchanges_{0};
  std::mutex mu_;
  std::string connectKey_;  // guarded by mu_
  std::any params_;         // guarded by mu_
  std::string exporter_;    // guarded by mu_
};

// One side's identity on the wire, and its reading (a length byte of 0 is allowed).
platform::error::Error WriteIdentity(ByteStream& conn, std::string_view nodeID,
                                     std::string_view machineID);
platform::error::Result<std::pair<std::string, std::string>> ReadIdentity(ByteStream& conn);
// The same as one message.
std::string IdentityMessage(std::string_view nodeID, std::string_view machineID);
platform::error::Result<std::pair<std::string, std::string>> ParseIdentity(std::string_view m);

}  // namespace quellnet::engine::testing
