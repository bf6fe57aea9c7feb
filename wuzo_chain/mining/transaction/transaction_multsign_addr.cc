/*
 * Turns a group of public keys into one chain address and handles the transaction that announces
 * it. The address is a hash over a random number and the member keys, so CheckSign can recompute
 * it from the transaction's own fields and needs the main store only to refuse an address already
 * taken. A parsed transaction starts from a maker, is filled by ConvertFrom and checked by
 * CheckSign; ToSet then gives the record that SaveMultsignAddrSet writes. Payments and name
 * actions depend on that record, since their signers are counted against it.
 */
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"

#include "keystore/adapter/base58/base58.h"
#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "platform/crypto/sha2.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_pay.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

std::string BytesMultAddr(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}
std::string MagnitudeMultAddr(const BigInt& n) {
  auto b = n.Bytes();
  return std::string(b.begin(), b.end());
}
}  // namespace

// Keys are hashed in the order given, without sorting, so the same two members listed as A, B and
// as B, A get different addresses.
std::string mergePublicKeys(const BigInt& randNum, const std::vector<std::string>& puks) {
  std::string in = MagnitudeMultAddr(randNum);
  for (const auto& p : puks) in.append(p);
  return platform::crypto::Sha256(in);
}

// The merged hash takes the place of a public key in the address builder. The prefix comes from
// env, so the same members get another address under another prefix.
AddressCoin MultsignAddress(const TxEnv& env, const BigInt& randNum,
                            const std::vector<std::string>& puks) {
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(),
                                              utils::String2bytes(mergePublicKeys(randNum, puks)));
}

void SaveMultsignAddrSet(db::leveldb::LevelDB& main, const protos::MultsignSet& set) {
  auto bytes = set.Marshal();
  if (!bytes) return;
  // Prefix followed by the raw address bytes. ExistMultsignAddrSet builds the same key, and
  // changing only one of them would leave stored sets unfindable and let an address be created
  // twice.
  std::string key(cfg::DBKEY_multsign_set);
  key.append(set.GetMultAddress());
  (void)main.Save(key, *bytes);
}

std::optional<std::string> ExistMultsignAddrSet(const db::leveldb::LevelDB& main,
                                                const AddressCoin& multAddr) {
  std::string key(cfg::DBKEY_multsign_set);
  key.append(BytesMultAddr(multAddr));
  auto v = main.Get(key);
  // Three cases count as absent: a failed read, a missing key and an empty value.
  if (!v || !*v || (*v)->empty()) return std::nullopt;
  return **v;
}

// One held key is enough, so the scan stops at the first match. A missing main store or key store
// gives the same false as not being a member.
bool IsMultAddrParter(const TxEnv& env, const AddressCoin& multAddr) {
  if (!env.LevelDB) return false;
  auto [set, found] = db::GetMultsignAddrSet(*env.LevelDB, multAddr);
  auto* ks = env.Keystore();
  if (!found || !ks) return false;
  for (const auto& puk : set.Puks) {
    if (ks->FindPuk(utils::String2bytes(puk)).second) return true;
  }
  return false;
}

// Adds at most one item per transaction: with three outputs, two of them to held addresses, the
// item lists two addresses. Only the receiving side is covered here, and without a key store or a
// history store nothing is recorded.
void CountMultHistory(const TxEnv& env, TxBase& base, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History) return;
  services::HistoryItem in;
  in.IsIn = true;
  in.Type = base.Type;
  in.Txid = base.Hash;
  in.Height = height;
  for (const auto& v : base.Vout) {
    if (ks->FindAddress(v.Address).second) in.OutAddr.push_back(v.Address);
  }
  if (!in.OutAddr.empty()) (void)env.History->Add(in);
}

// Keeps the order of MultVins, on which the derived address depends.
std::vector<std::string> Tx_Multsign_Addr::MemberKeys() const {
  std::vector<std::string> puks;
  puks.reserve(MultVins.size());
  for (const auto& v : MultVins) puks.push_back(v.Puk);
  return puks;
}

// Shared by Serialize and GetWaitSign, so the id and the creator's signature cover the same
// address, number, keys and majority. Changing the order or width of a field changes both, and
// existing signatures would no longer verify.
std::string Tx_Multsign_Addr::Fields() const {
  std::string out = BytesMultAddr(MultAddress);
  out.append(MagnitudeMultAddr(RandNum));
  for (const auto& v : MultVins) out.append(v.Puk);
  out.append(utils::Uint32ToBytes(Majority));
  return out;
}

void Tx_Multsign_Addr::BuildHash() {
  // A hash already present is kept. Code that alters a field afterwards must empty Hash first, or
  // the old id stays.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_multsign_addr, Serialize());
}

std::string Tx_Multsign_Addr::Serialize() { return base_.Serialize() + Fields(); }

std::optional<std::string> Tx_Multsign_Addr::GetWaitSign(uint64_t index) {
  // The common part is always taken for input 0, as CheckSign allows just one input; the caller's
  // index is added at the end as eight bytes. CheckSign verifies with index 0, so the creator must
  // sign with 0 too.
  auto msg = base_.GetWaitSign(0);
  if (!msg) return msg;
  msg->append(Fields()).append(utils::Uint64ToBytes(index));
  return msg;
}

std::optional<std::string> Tx_Multsign_Addr::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

// Input shape and limits are tested first, then the creator's signature, then the address, and the
// store is read last.
Error Tx_Multsign_Addr::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  uint64_t n = MultVins.size();
  if (n < cfg::MultsignSet_addrs_puk_min || n > cfg::MultsignSet_addrs_puk_max) {
    return Error::New("limit puk count " + std::to_string(cfg::MultsignSet_addrs_puk_min) + "~" +
                      std::to_string(cfg::MultsignSet_addrs_puk_max));
  }
  // A majority above the member count could never be reached: with five keys, 6 is refused and 5
  // is the highest accepted.
  if (Majority < cfg::Wallet_multsign_tx_min_majority || Majority > n) {
    return Error::New("limit majority " + std::to_string(cfg::Wallet_multsign_tx_min_majority) +
                      "~" + std::to_string(n));
  }
  // Outputs are not paid, but a check that skips the common one must still bound them.
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  auto msg = GetWaitSign(0);
  if (env.PrintSerializeHex()) {
    if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
  }
  const Vin& in = base_.Vin[0];
  if (!platform::crypto::Ed25519Verify(utils::String2bytes(in.Puk), utils::String2bytes(*msg),
                                       utils::String2bytes(in.Sign))) {
    return cfg::ERROR_sign_fail;
  }
  // The address in the transaction is only a claim, so it is derived again from the number and
  // keys. Changing, adding or reordering one key makes the comparison fail.
  if (MultAddress != MultsignAddress(env, RandNum, MemberKeys())) return cfg::ERROR_tx_check_fail;
  // An address that already has a set is refused, which keeps a second creation from replacing it.
  // Without a store this can't be ruled out, so the check fails as well.
  if (!env.LevelDB || ExistMultsignAddrSet(*env.LevelDB, MultAddress)) {
    return cfg::ERROR_tx_check_fail;
  }
  return Error();
}

// Only gas is debited: with gas 1000 and an output of 500 the sender loses 1000. The sender is the
// creator, taken from the single input, and its nonce is passed on with the debit.
TxItemCountMap Tx_Multsign_Addr::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  if (base_.Vin.empty()) return m;
  std::string sender = BytesMultAddr(base_.Vin[0].GetPukToAddr(env));
  m.AddItems[sender][0] -= static_cast<int64_t>(base_.Gas);
  m.Nonce[sender] = base_.Vin[0].Nonce;
  return m;
}

void Tx_Multsign_Addr::CountTxHistory(const TxEnv& env, uint64_t height) {
  CountMultHistory(env, base_, height);
}

nlohmann::json Tx_Multsign_Addr::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["mult_address"] = MultAddress.B58String();
  // The merged key is not a field of the transaction, so it is computed again from the number and
  // the member keys.
  j["mult_puk"] = keystore::adapter::base58::Encode(mergePublicKeys(RandNum, MemberKeys()));
  nlohmann::json vins = nlohmann::json::array();
  for (const auto& v : MultVins) vins.push_back(v.ConversionVO(env));
  j["mult_vins"] = std::move(vins);
  j["majority"] = Majority;
  return j;
}

Result<std::string> Tx_Multsign_Addr::Proto() {
  protos::TxMultsignAddr rec;
  base_.ToRecord(rec.TxBase.emplace());
  // The record carries 0 whatever base_ holds, so copies that differ only in gas used marshal
  // alike.
  rec.TxBase->GasUsed = 0;
  rec.MultAddress = BytesMultAddr(MultAddress);
  rec.RandNum = MagnitudeMultAddr(RandNum);
  for (const auto& v : MultVins) {
    protos::Vin& r = rec.MultVins.emplace_back();
    r.Puk = v.Puk;
    r.Sign = v.Sign;
  }
  rec.Majority = Majority;
  return rec.Marshal();
}

Error Tx_Multsign_Addr::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxMultsignAddr*>(&rec);
  // The cast proves only the record's layout, so the type number inside is compared too. Both
  // tests come before the first assignment, and a refused record leaves the object as it was.
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_multsign_addr) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  const std::string& a = r->GetMultAddress();
  MultAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  RandNum = BigInt::FromBytes(utils::String2bytes(r->GetRandNum()));
  // Entries are appended below, so an object that is filled again must drop its former members
  // first.
  MultVins.clear();
  for (const auto& m : r->MultVins) {
    Vin& v = MultVins.emplace_back();
    v.Puk = m.GetPuk();
    v.Sign = m.GetSign();
  }
  Majority = r->Majority;
  return Error();
}

// The creation's comment becomes the set's name. Number and keys are stored in their original
// order, so the address can be derived again from the record.
protos::MultsignSet Tx_Multsign_Addr::ToSet() const {
  protos::MultsignSet set;
  set.MultAddress = BytesMultAddr(MultAddress);
  for (const auto& v : MultVins) set.Puks.push_back(v.Puk);
  set.RandNum = MagnitudeMultAddr(RandNum);
  set.Name = base_.Comment;
  set.Majority = Majority;
  return set;
}

// Each call of a maker returns a new object. The payment and name makers capture main as a bare
// pointer and hand it to every object they make, so the store must outlive both the registry and
// those transactions.
void RegisterMultsignMakers(TxCtrlRegistry& reg, db::leveldb::LevelDB* main) {
  reg.StoreMaker(cfg::Wallet_tx_type_multsign_addr,
                 [] { return std::make_shared<Tx_Multsign_Addr>(); });
  reg.StoreMaker(cfg::Wallet_tx_type_multsign_pay, [main] {
    auto t = std::make_shared<Tx_Multsign_Pay>();
    t->RequestStore = main;
    return t;
  });
  reg.StoreMaker(cfg::Wallet_tx_type_multsign_name, [main] {
    auto t = std::make_shared<Tx_Multsign_Name>();
    t->RequestStore = main;
    return t;
  });
}

}  // namespace wuzo_chain::mining
