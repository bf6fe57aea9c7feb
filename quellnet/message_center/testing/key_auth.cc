/*
 * Runs a mutual handshake over a byte stream in which each side signs a random challenge chosen by
 * the other with its Ed25519 key. The accepting side sends its challenge first; the dialling side
 * answers with its proof and its own challenge, and the accepting side's proof comes last. Both
 * directions share one proof layout, so the writer and the reader must change together. The peer's
 * name is derived from the key it proved, not taken from a separate claim.
 */
#include "quellnet/message_center/testing/key_auth.h"

#include <span>

#include "platform/crypto/random.h"
#include "quellnet/nodeStore/address.h"

namespace quellnet::message_center::testing {

using platform::error::Error;

namespace {

constexpr size_t kChallenge = 32;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

Error ReadBytes(engine::ByteStream& conn, size_t n, std::string& out) {
  out.assign(n, '\0');
  return conn.ReadExact({reinterpret_cast<uint8_t*>(out.data()), n});
}

// A short read counts as an error, since the rest of the buffer would stay zero and make the
// challenge partly predictable.
Error Challenge(std::string& out) {
  out.assign(kChallenge, '\0');
  auto got = platform::crypto::ReadRandom({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  if (!got) return got.error();
  if (*got != kChallenge) return Error::New("key auth: random source ran short");
  return {};
}

}  // namespace

const Error KeyAuth::ErrNotProved = Error::New("key auth: the peer did not prove its key");

KeyAuth::KeyAuth(std::string area,
                 const std::array<uint8_t, platform::crypto::kEd25519SeedSize>& seed,
                 std::string machineID)
    : keys_(platform::crypto::Ed25519FromSeed(seed)),
      area_(std::move(area)),
      machineID_(std::move(machineID)) {}

// Signing the role keeps a proof made by one side from passing as the other side's, and the area
// ties it to one network.
std::string KeyAuth::Signed(char role, const std::string& challenge) const {
  return std::string("quellnet test key auth") + role + area_ + challenge;
}

KeyAuth::Proof KeyAuth::Prove(char role, const std::string& challenge) {
  const std::string message = Signed(role, challenge);
  auto sig = platform::crypto::Ed25519Sign(keys_.privateKey, Bytes(message));
  return {std::string(keys_.publicKey.begin(), keys_.publicKey.end()),
          std::string(sig.begin(), sig.end())};
}

// Layout: public key, signature, the writer's challenge if mine is given, one length byte, machine
// ID.
Error KeyAuth::WriteProof(engine::ByteStream& conn, char role, const std::string& challenge,
                          const std::string* mine) {
  Proof p = Prove(role, challenge);
  std::string out = p.publicKey + p.signature;
  if (mine) out += *mine;
  // The length must fit one byte, so a 300-byte ID is sent as length 255 and its first 255 bytes.
  out.push_back(static_cast<char>(std::min<size_t>(machineID_.size(), 255)));
  out += machineID_.substr(0, 255);
  return conn.WriteAll(out);
}

Error KeyAuth::ReadProof(engine::ByteStream& conn, char role, const std::string& challenge,
                         engine::KeyResult& r, std::string* theirs) {
  std::string key, sig, len, machine;
  if (Error err = ReadBytes(conn, platform::crypto::kEd25519PublicKeySize, key)) return err;
  if (Error err = ReadBytes(conn, platform::crypto::kEd25519SignatureSize, sig)) return err;
  if (theirs) {
    if (Error err = ReadBytes(conn, kChallenge, *theirs)) return err;
  }
  if (Error err = ReadBytes(conn, 1, len)) return err;
  // Where char is signed, a length of 200 reads as -56; without the cast it would become a huge
  // size.
  if (Error err = ReadBytes(conn, static_cast<uint8_t>(len[0]), machine)) return err;
  // The result is filled in only after this check, so a failed proof leaves no name behind.
  if (!platform::crypto::Ed25519Verify(Bytes(key), Bytes(Signed(role, challenge)), Bytes(sig))) {
    return ErrNotProved;
  }
  r.remoteName = nodeStore::BuildAddr(key);
  r.machineID = std::move(machine);
  return {};
}

// Neither the area nor the answer byte that SendKey exchanges is handled here, so both must be
// dealt with on the stream beforehand.
engine::KeyResult KeyAuth::RecvKey(engine::ByteStream& conn, const std::string&) {
  engine::KeyResult r;
  std::string mine, theirs;
  if ((r.err = Challenge(mine))) return r;
  if ((r.err = conn.WriteAll(mine))) return r;
  if ((r.err = ReadProof(conn, 'D', mine, r, &theirs))) return r;
  r.err = WriteProof(conn, 'A', theirs, nullptr);
  return r;
}

engine::KeyResult KeyAuth::SendKey(engine::ByteStream& conn, engine::Session&, const std::string&,
                                   bool) {
  engine::KeyResult r;
  if ((r.err = conn.WriteAll(area_))) return r;
  std::string answer, theirs, mine;
  if ((r.err = ReadBytes(conn, 1, answer))) return r;
  // Any answer but 1 ends the handshake before a proof is sent.
  if (answer[0] != 1) {
    r.err = engine::Error_different_netid;
    return r;
  }
  if ((r.err = ReadBytes(conn, kChallenge, theirs))) return r;
  if ((r.err = Challenge(mine))) return r;
  if ((r.err = WriteProof(conn, 'D', theirs, &mine))) return r;
  r.err = ReadProof(conn, 'A', mine, r, nullptr);
  return r;
}

engine::KeyResult KeyAuth::RecvWsKey(engine::MessageConn&, const std::string&) {
  engine::KeyResult r;
  r.err = Error::New("key auth: byte streams only");
  return r;
}

engine::KeyResult KeyAuth::SendWsKey(engine::MessageConn&, engine::Session&, const std::string&,
                                     bool) {
  engine::KeyResult r;
  r.err = Error::New("key auth: byte streams only");
  return r;
}

}  // namespace quellnet::message_center::testing
