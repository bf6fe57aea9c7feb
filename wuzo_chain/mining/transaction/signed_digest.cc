/*
 * Remembers the signed bytes of counted transactions so that a resend can be recognised.
 * SaveSignedDigestOfTx writes a record and SignedDigestSeenTx looks it up; both take the sender
 * from input 0 and the digest from SignedDigestOf, so changing either derivation leaves the
 * records already stored unmatched. The temporary store in TxEnv is the state they share.
 */
#include "wuzo_chain/mining/transaction/signed_digest.h"

#include "utils/bytes.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"

namespace wuzo_chain::mining {

namespace {

std::optional<uint64_t> Stored(const LevelDB& temp, const std::string& key) {
  auto v = temp.Get(key);
  // A failed read, a missing key and a value under 8 bytes all count as no record.
  if (!v || !v->has_value() || (*v)->size() < 8) return std::nullopt;
  return utils::BytesToUint64(**v);
}

}  // namespace

std::string SignedDigestKey(const AddressCoin& sender, std::string_view digest) {
  std::string k(DBKEY_signed_digest);
  k.append(utils::Bytes2string(sender.Bytes())).append(digest);
  return k;
}

Error SaveSignedDigest(LevelDB& temp, const AddressCoin& sender, std::string_view digest,
                       uint64_t lockHeight) {
  return temp.Set(SignedDigestKey(sender, digest), utils::Uint64ToBytes(lockHeight));
}

std::optional<uint64_t> SignedDigestLock(const LevelDB& temp, const AddressCoin& sender,
                                         std::string_view digest) {
  return Stored(temp, SignedDigestKey(sender, digest));
}

bool SignedDigestSeen(const LevelDB& temp, const AddressCoin& sender, std::string_view digest,
                      uint64_t height) {
  auto lock = SignedDigestLock(temp, sender, digest);
  // The lock height itself still counts: a record of 100 matches at height 100 and no longer at
  // 101.
  return lock && *lock >= height;
}

std::string SignedDigestOf(TxItr& tx) {
  if (tx.GetVin().empty()) return {};
  auto msg = tx.GetWaitSign(0);
  if (!msg) return {};
  // New and cancelled orders sign their own fields with a second signature of the same key, not
  // with input 0: without those bytes two orders alike in gas and lock height read as a replay.
  if (auto* o = dynamic_cast<TxTokenNewOrder*>(&tx)) {
    msg->append(o->Serialize());
  } else if (auto* c = dynamic_cast<TxTokenCancelOrder*>(&tx)) {
    msg->append(c->Serialize());
  }
  return utils::Hash_SHA3_256(*msg);
}

Error SaveSignedDigestOfTx(const TxEnv& env, TxItr& tx) {
  // Parsed rewards end here too, since the parser leaves their nonce at 0.
  if (!env.LevelTempDB || tx.GetVin().empty() || tx.GetVin()[0].Nonce.Sign() == 0) {
    return Error();
  }
  const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env);
  std::string digest = SignedDigestOf(tx);
  auto old = Stored(*env.LevelTempDB, SignedDigestKey(sender, digest));
  // Overwriting 120 with 100 would let the same bytes through again from height 101.
  if (old && *old >= tx.GetLockHeight()) return Error();
  return SaveSignedDigest(*env.LevelTempDB, sender, digest, tx.GetLockHeight());
}

bool SignedDigestSeenTx(const TxEnv& env, TxItr& tx, uint64_t height) {
  if (!env.LevelTempDB || tx.GetVin().empty()) return false;
  return SignedDigestSeen(*env.LevelTempDB, tx.GetVin()[0].GetPukToAddr(env), SignedDigestOf(tx),
                          height);
}

}  // namespace wuzo_chain::mining
