#pragma once

// An area authenticator for the multi-node tests that proves the key behind every node id. The
// dialling side sends the 32-byte area name and reads the answer byte, as the accepting side's
// transport expects. Then the accepting side sends a fresh challenge; the dialling side answers
// with its Ed25519 public key, a challenge of its own and a signature over the accepting side's
// challenge, and the accepting side answers that the same way. Each side names its peer by the
// address of the key the peer proved, never by what the peer says it is, so a peer without the
// key cannot take an id, and a signature copied from an earlier exchange or a signed identity
// record proves nothing.

#include <array>
#include <cstdint>
#include <string>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/auth.h"

namespace quellnet::message_center::testing {

class KeyAuth : public engine::Auth {
 public:
  KeyAuth(std::string area, const std::array<uint8_t, platform::crypto::kEd25519SeedSize>& seed,
          std::string machineID);

  std::string GetAreaName() override { return area_; }
  engine::KeyResult RecvKey(engine::ByteStream& conn, const std::string& name) override;
  engine::KeyResult SendKey(engine::ByteStream& conn, engine::Session& s,
                            const std::string& serverName, bool toGodAddr) override;
  // The other transports run the same exchange on their byte stream.
  engine::KeyResult RecvQuicKey(engine::QuicConn&, engine::ByteStream& stream,
                                const std::string& name) override {
    return RecvKey(stream, name);
  }
  engine::KeyResult SendQuicKey(engine::QuicConn&, engine::ByteStream& stream, engine::Session& s,
                                const std::string& serverName, bool toGodAddr) override {
    return SendKey(stream, s, serverName, toGodAddr);
  }
  engine::KeyResult RecvWsKey(engine::MessageConn&, const std::string&) override;
  engine::KeyResult SendWsKey(engine::MessageConn&, engine::Session&, const std::string&,
                              bool) override;

  // What a side proves: its public key and its signature over the other side's challenge. An
  // impostor in a test overrides this.
  struct Proof {
    std::string publicKey;
    std::string signature;
  };
  virtual Proof Prove(char role, const std::string& challenge);

  // The refusal of a proof that does not hold.
  static const platform::error::Error ErrNotProved;

 protected:
  // The bytes a side signs: a fixed context, its role ('D' dialling, 'A' accepting), the area
  // and the challenge it was given.
  std::string Signed(char role, const std::string& challenge) const;
  platform::crypto::Ed25519KeyPair keys_;

 private:
  // Reads the peer's proof of the challenge and fills in its name; its own challenge for the
  // answer goes to challenge when asked.
  platform::error::Error ReadProof(engine::ByteStream& conn, char role,
                                   const std::string& challenge, engine::KeyResult& r,
                                   std::string* theirs);
  platform::error::Error WriteProof(engine::ByteStream& conn, char role,
                                    const std::string& challenge, const std::string* mine);

  const std::string area_;
  const std::string machineID_;
};

}  // namespace quellnet::message_center::testing
