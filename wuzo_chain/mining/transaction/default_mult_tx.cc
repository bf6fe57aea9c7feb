/*
 * Collects the members' signatures of a multi-signature request until the transaction passes its
 * own check. HandleMultTx merges the signatures stored under the transaction's id into the
 * incoming copy, stores the result and returns what CheckSign says. RequestMultTx sends the
 * request on as received, then merges it and hands a complete transaction to the transaction
 * manager.
 */
#include "wuzo_chain/mining/transaction/default_mult_tx.h"

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/panic.h"
#include "utils/bytes.h"
#include "utils/rand.h"
#include "utils/timefmt.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// Checks against the message m itself yields for member i, so a stored signature counts only if it
// fits the transaction at hand. An empty signature or a missing message gives false.
bool SignValid(MultSigned& m, size_t i, const Vin& member, std::string_view sign) {
  if (sign.empty()) return false;
  auto msg = m.GetMultSignSerialize(i);
  return msg &&
         platform::crypto::Ed25519Verify(utils::String2bytes(member.Puk), utils::String2bytes(*msg),
                                         utils::String2bytes(sign));
}

}  // namespace

Error defaultMultTxImpl::HandleMultTx(const TxEnv& env, TxItr& tx) {
  auto* signed_ = dynamic_cast<MultSigned*>(&tx);
  if (!signed_ || !env.LevelDB) return cfg::ERROR_params_fail;
  uint64_t cls = tx.Class();
  if (!db::GetMultsignAddrSet(*env.LevelDB, MultAddress).second) {
    return cfg::ERROR_tx_multaddr_not_found;
  }
  std::string key(cfg::DBKEY_multsign_request_tx);
  key.append(tx.GetHash());

  // An own signature that does not verify is no signature: it neither displaces a stored one
  // nor gets stored.
  for (size_t i = 0; i < MultVins.size(); i++) {
    if (!SignValid(*signed_, i, MultVins[i], MultVins[i].Sign)) MultVins[i].Sign.clear();
  }
  auto stored = env.LevelDB->Get(key);
  if (stored && *stored && !(*stored)->empty()) {
    auto parsed = ParseTxBaseProto(cls, &**stored, env.Registry);
    if (!parsed) return cfg::ERROR_tx_multaddr_pending;
    auto* other = dynamic_cast<MultSigned*>(parsed->get());
    if (other) {
      const std::vector<Vin>& theirs = other->GetMultTx().GetMultVins();
      if (theirs.size() == MultVins.size()) {
        for (size_t i = 0; i < MultVins.size(); i++) {
          // Signatures carry over by position, and only where both lists name the same key and the
          // own slot is still empty.
          if (theirs[i].Puk != MultVins[i].Puk || !MultVins[i].Sign.empty()) continue;
          if (SignValid(*signed_, i, MultVins[i], theirs[i].Sign)) {
            MultVins[i].Sign = theirs[i].Sign;
          }
        }
      }
    }
  }

  bool anySigned = false;
  for (const auto& v : MultVins) anySigned = anySigned || !v.Sign.empty();
  // A request without one valid signature leaves no record.
  if (anySigned) {
    if (auto bytes = tx.Proto()) {
      std::string keys[] = {key};
      // An Error is true on failure, so Commit runs only after a successful Set.
      if (!env.LevelDB->Set(key, *bytes)) (void)env.LevelDB->Commit(keys);
    }
  }
  return tx.CheckSign(env);
}

Error defaultMultTxImpl::RequestMultTx(const TxEnv& env, const TxRef& tx,
                                       const utils::TaskStarter& start) {
  if (!start) return cfg::ERROR_params_fail;
  // The request goes out as it came in: encoded now, before the merge changes it.
  if (auto bytes = tx->Proto(); bytes && env.Area) {
    // The task holds its own copy of the bytes, since it may run after this call has returned.
    auto send = [area = env.Area, bytes = std::move(*bytes)] {
      std::string tag = utils::GetRandomDomain() + utils::TimeFormatToNanosecondStr();
      quellnet::engine::AddRuntime(__FILE__, __LINE__, tag);
      (void)area->SendMulticastMsg(cfg::MSGID_multicast_transaction, bytes);
      quellnet::engine::DelRuntime(__FILE__, __LINE__, tag);
    };
    utils::SpawnTask(std::move(send), start);
  }
  Error err = HandleMultTx(env, *tx);
  if (!err) {
    // HandleMultTx has merged into this same object, so the manager receives it with the collected
    // signatures.
    if (env.Chain) (void)env.Chain->GetTransactionManager().AddTx(tx);
    return Error();
  }
  if (err == cfg::ERROR_tx_multaddr_not_found || err == cfg::ERROR_tx_multaddr_pending) {
    return err;
  }
  return Error();
}

}  // namespace wuzo_chain::mining
