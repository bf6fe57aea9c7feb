/*
 * Holds what transactions sent from a multisig address have in common, and the plain payment built
 * on it. The derived class supplies its extra bytes through Fields, and the shared code hashes
 * them and has each co-signer sign them together with its position in the list. CountSigners then
 * counts the distinct members with a valid signature, and the derived CheckSign decides whether
 * that is enough. The member set must already be in the main store, or the check fails.
 */
#include "wuzo_chain/mining/transaction/transaction_multsign_pay.h"

#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

std::string BytesMultPay(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}
}  // namespace

// GetWaitSign would append any index it is given, so the bound is enforced here, and a position
// without a co-signer yields nothing.
std::optional<std::string> MultsignTx::GetMultSignSerialize(size_t member) {
  if (member >= GetMultVins().size()) return std::nullopt;
  return GetWaitSign(member);
}

void MultsignTx::BuildHash() {
  // Class() supplies the type number, so one body serves the derived classes. A hash already set
  // is kept.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(Class(), Serialize());
}

std::string MultsignTx::Serialize() { return base_.Serialize() + Fields(); }

std::optional<std::string> MultsignTx::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(0);
  if (!msg) return msg;
  // The position makes each co-signer's bytes different: a signature made for position 1 fails at
  // position 0. Entries must therefore keep their places once signing has begun.
  msg->append(Fields()).append(utils::Uint64ToBytes(index));
  return msg;
}

std::optional<std::string> MultsignTx::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error MultsignTx::CheckLockHeight(uint64_t height) {
  // The lock height itself is still valid: with LockHeight 100 the check passes at height 100 and
  // fails at 101.
  if (base_.LockHeight >= height) return Error();
  if (RequestStore) {
    std::string key(cfg::DBKEY_multsign_request_tx);
    // Pending requests are keyed by the transaction hash, so BuildHash must have run before this.
    // Without a store only the removal is skipped; the error is returned either way.
    key.append(base_.Hash);
    std::string keys[] = {key};
    if (!RequestStore->Remove(key)) (void)RequestStore->Commit(keys);
  }
  return cfg::ERROR_tx_lockheight;
}

void MultsignTx::CountTxHistory(const TxEnv& env, uint64_t height) {
  CountMultHistory(env, base_, height);
}

// The three results are written only on success; after an error the caller's variables keep their
// values. Whether the count suffices is left to the caller, as payments and name actions use
// different thresholds.
Error MultsignTx::CountSigners(const TxEnv& env, uint64_t* pass, uint64_t* members,
                               uint64_t* majority) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // Without the common check the amounts must be bounded here, or the debit could wrap.
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (!env.LevelDB) return cfg::ERROR_tx_multaddr_not_found;
  auto [set, found] = db::GetMultsignAddrSet(*env.LevelDB, GetMultAddress());
  if (!found) return cfg::ERROR_tx_multaddr_not_found;
  // The sender is derived from the input's key, so that key must lead to the multisig address, or
  // the debit would fall on another account.
  if (base_.Vin[0].GetPukToAddr(env) != GetMultAddress()) return cfg::ERROR_check_sign_not_pass;
  std::vector<std::string> counted;
  std::vector<Vin>& vins = GetMultVins();
  for (size_t i = 0; i < vins.size(); i++) {
    auto msg = GetWaitSign(i);
    if (env.PrintSerializeHex()) {
      if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
    }
    const Vin& v = vins[i];
    // An entry that doesn't verify is skipped rather than failing the transaction, so members who
    // have not signed do no harm as long as enough others have.
    if (!platform::crypto::Ed25519Verify(utils::String2bytes(v.Puk), utils::String2bytes(*msg),
                                         utils::String2bytes(v.Sign)))
      continue;
    // A valid signature counts only if its key is in the stored set; the transaction's own list
    // can't add members.
    if (std::find(set.Puks.begin(), set.Puks.end(), v.Puk) == set.Puks.end()) continue;
    // Each member counts once. If A signs validly at positions 0 and 2 and B at 1, the count is 2,
    // not 3.
    if (std::find(counted.begin(), counted.end(), v.Puk) != counted.end()) continue;
    counted.push_back(v.Puk);
  }
  *pass = counted.size();
  *members = set.Puks.size();
  *majority = set.Majority;
  return Error();
}

void MultsignTx::AddMultVO(const TxEnv& env, nlohmann::json& j) {
  j["mult_address"] = GetMultAddress().B58String();
  nlohmann::json vins = nlohmann::json::array();
  for (const auto& v : GetMultVins()) vins.push_back(v.ConversionVO(env));
  j["mult_vins"] = std::move(vins);
}

// Covers the keys of all listed co-signers, so the list must be complete before the first one
// signs; adding a key later changes the bytes for everybody. Signatures are left out because they
// arrive one after another and must not alter the id.
std::string Tx_Multsign_Pay::Fields() {
  std::string out = BytesMultPay(GetMultAddress());
  for (const auto& v : GetMultVins()) out.append(v.Puk);
  return out;
}

Error Tx_Multsign_Pay::CheckSign(const TxEnv& env) {
  uint64_t pass = 0, members = 0, majority = 0;
  if (Error e = CountSigners(env, &pass, &members, &majority)) return e;
  auto* l = quellnet::engine::Log();
  if (l) {
    l->Warn("Check Mult-Signature: %s Total:%d Pass:%d", utils::Hex(base_.Hash),
            GetMultVins().size(), pass);
  }
  // Payments use the majority stored with the set: for a majority of 2 among 3 members, two
  // distinct signers pass and one is refused.
  if (pass < majority) return cfg::ERROR_check_sign_not_pass;
  return Error();
}

nlohmann::json Tx_Multsign_Pay::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  AddMultVO(env, j);
  return j;
}

Result<std::string> Tx_Multsign_Pay::Proto() {
  protos::TxMultsignPay rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.TxBase->GasUsed = 0;
  rec.MultAddress = BytesMultPay(GetMultAddress());
  for (const auto& v : GetMultVins()) {
    protos::Vin& r = rec.MultVins.emplace_back();
    r.Puk = v.Puk;
    r.Sign = v.Sign;
  }
  return rec.Marshal();
}

Error Tx_Multsign_Pay::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxMultsignPay*>(&rec);
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_multsign_pay) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  auto impl = std::make_shared<defaultMultTxImpl>();
  const std::string& a = r->GetMultAddress();
  impl->MultAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  for (const auto& m : r->MultVins) {
    Vin& v = impl->MultVins.emplace_back();
    v.Puk = m.GetPuk();
    v.Sign = m.GetSign();
  }
  // The new request part is attached once it is filled, replacing the pointer, so other holders of
  // the former part keep their data.
  mult_ = std::move(impl);
  return Error();
}

}  // namespace wuzo_chain::mining
