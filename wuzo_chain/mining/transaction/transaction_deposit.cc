/*
 * Builds, checks and books the witness deposit and its withdrawal, and supplies helpers for other
 * staking transactions. A builder picks a paying address, makes one input with the next nonce,
 * fills the single output, then signs and locks the result through SignAndLock. For a received
 * transaction CheckSign has to run before CheckRepeatedTx, because it stores the environment
 * pointer that the repeat test reads. CountTxItemsNew turns the transaction into balance changes
 * and CountTxHistory into wallet history. The role checks read the balance manager's maps, which
 * are keyed by raw address bytes; this code only loads from them.
 */
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

#include <algorithm>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_depos.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

bool Contains(const std::vector<AddressCoin>& l, const AddressCoin& a) {
  return std::find(l.begin(), l.end(), a) != l.end();
}

}  // namespace

std::string AddrKey(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

// Also null when env.Chain itself is null, so callers must test the result before using it.
Chain* MiningChain(const TxEnv& env) { return dynamic_cast<Chain*>(env.Chain); }

// The order of the lookups decides: an address found in several maps reports the first match, so a
// witness deposit hides a community or light-node one.
int checkAddressRole(const BalanceManager& bm, const AddressCoin& addr) {
  std::string k = AddrKey(addr);
  if (bm.depositWitness.Load(k)) return 1;
  if (bm.depositCommunity.Load(k)) return 2;
  if (bm.depositLight.Load(k)) return 3;
  return 4;
}

uint64_t GetWitnessVote(const BalanceManager& bm, const AddressCoin& addr) {
  return bm.witnessVote.Load(AddrKey(addr)).value_or(0);
}

bool WellFormedAddr(std::string_view pre, const AddressCoin& addr) {
  const auto& b = addr.Bytes();
  // With a 4-byte prefix an address must have 4 + 20 + 4 + 1 = 29 bytes and end in the byte 4.
  // Testing the size first keeps the prefix comparison and back() inside the buffer.
  if (b.size() != pre.size() + 20 + 4 + 1) return false;
  if (!std::equal(pre.begin(), pre.end(), b.begin())) return false;
  return b.back() == pre.size();
}

Error CheckVoutAddrs(const TxEnv& env, const TxBase& base) {
  std::string pre = env.AddrPre();
  for (const auto& v : base.Vout) {
    if (!WellFormedAddr(pre, v.Address)) return cfg::ERROR_tx_check_fail;
  }
  return Error();
}

// The signing bytes come from the virtual GetWaitSign, so fields that a type appends there are
// covered too. A transaction without inputs passes, which is why callers fix the input count
// first.
Error VerifyVinSigns(const TxEnv& env, TxItr& tx) {
  for (size_t i = 0; i < tx.GetVin().size(); i++) {
    const Vin& in = tx.GetVin()[i];
    auto msg = tx.GetWaitSign(i);
    if (!msg) return cfg::ERROR_sign_fail;
    if (env.PrintSerializeHex()) {
      if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
    }
    if (!platform::crypto::Ed25519Verify(utils::String2bytes(in.Puk), utils::String2bytes(*msg),
                                         utils::String2bytes(in.Sign))) {
      return cfg::ERROR_sign_fail;
    }
  }
  return Error();
}

void AddOutgoingHistory(const TxEnv& env, TxItr& tx, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History || tx.GetVout().empty()) return;
  services::HistoryItem h;
  h.Type = tx.Class();
  h.Txid = tx.GetHash();
  h.Height = height;
  for (const auto& v : tx.GetVin()) {
    auto [info, found] = ks->FindPuk(utils::String2bytes(v.Puk));
    // Several inputs of one address give one entry; inputs whose key is not in the key store are
    // left out.
    if (found && info && !Contains(h.InAddr, info->Addr)) h.InAddr.push_back(info->Addr);
  }
  if (h.InAddr.empty()) return;
  h.OutAddr.push_back(tx.GetVout()[0].Address);
  h.Value = tx.GetVout()[0].Value;
  (void)env.History->Add(h);
}

void AddIncomingHistory(const TxEnv& env, TxItr& tx, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History) return;
  services::HistoryItem h;
  h.IsIn = true;
  h.Type = tx.Class();
  h.Txid = tx.GetHash();
  h.Height = height;
  for (const auto& v : tx.GetVin()) {
    auto [info, found] = ks->FindPuk(utils::String2bytes(v.Puk));
    // Unlike the outgoing item, each input adds an entry here: an unknown key adds an empty
    // address and repeats stay.
    h.InAddr.push_back(info ? info->Addr : AddressCoin());
  }
  for (const auto& v : tx.GetVout()) {
    if (!ks->FindAddress(v.Address).second) continue;
    // The value is summed before the address is tested for repeats: outputs of 5 and 7 to one own
    // address give Value 12 and one OutAddr entry.
    h.Value += v.Value;
    if (!Contains(h.OutAddr, v.Address)) h.OutAddr.push_back(v.Address);
  }
  if (h.OutAddr.empty()) return;
  (void)env.History->Add(h);
}

void DebitSender(const TxEnv& env, TxItr& tx, uint64_t spend, TxItemCountMap& m) {
  if (tx.GetVin().empty()) return;
  std::string sender = AddrKey(tx.GetVin()[0].GetPukToAddr(env));
  m.Nonce[sender] = tx.GetVin()[0].Nonce;
  // Subtracting, not assigning, keeps a credit already booked for the sender under height 0. The
  // cast needs spend to fit a signed 64-bit number, so the amounts must have been bounded before.
  m.AddItems[sender][0] -= static_cast<int64_t>(spend);
}

// The returned value can be below amount, so the caller must compare it. With balances 3, 8 and
// 20, an amount of 7 picks the second address, while 50 returns 20 and the third. With a source,
// amount plays no part; without a key store the result is 0 and an empty address.
std::pair<uint64_t, TxItem> BuildPayVinNew(const TxBuilder& b, const AddressCoin* source,
                                           uint64_t amount) {
  BalanceSources src{&b.env, &b.locks, b.pending};
  TxItem item;
  if (source) {
    item.Addr = *source;
    item.Value = GetBalanceForAddrSelf(src, *source).NotSpend;
    return {item.Value, item};
  }
  auto* ks = b.env.Keystore();
  if (!ks) return {0, item};
  for (const auto& info : ks->GetAddrAll()) {
    if (!info) continue;
    item.Addr = info->Addr;
    item.Value = GetBalanceForAddrSelf(src, info->Addr).NotSpend;
    if (item.Value >= amount) break;
  }
  return {item.Value, item};
}

Result<Vin> BuilderVin(const TxBuilder& b, const AddressCoin& payer) {
  auto* ks = b.env.Keystore();
  if (!ks) return platform::error::Fail(cfg::ERROR_public_key_not_exist);
  auto [puk, found] = ks->GetPukByAddr(payer);
  if (!found) return platform::error::Fail(cfg::ERROR_public_key_not_exist);
  Vin in;
  in.Puk = std::string(puk.begin(), puk.end());
  // FindNonce is given the builder's locks as well as the store. Adding 1 makes the first nonce of
  // a payer with nothing recorded 1, as CheckSign refuses a nonce of 0.
  BigInt nonce = b.env.LevelTempDB ? b.locks.FindNonce(*b.env.LevelTempDB, payer) : BigInt();
  in.Nonce = nonce + BigInt::FromUint64(1);
  return in;
}

Result<bool> SignAtFreeLockHeight(const TxBuilder& b, TxItr& tx, std::string_view pwd) {
  auto* ks = b.env.Keystore();
  if (!ks) return platform::error::Fail(cfg::ERROR_public_key_not_exist);
  uint64_t current = b.env.Chain ? b.env.Chain->CurrentBlock() : 0;
  // Keys are fetched once, in input order, so keys[k] signs input k and a wrong password fails
  // before tx is changed.
  std::vector<keystore::adapter::Bytes> keys;
  for (const auto& in : tx.GetVin()) {
    auto [unused, prk, err] = ks->GetKeyByPuk(utils::String2bytes(in.Puk), pwd);
    if (err) return platform::error::Fail(err);
    keys.push_back(std::move(prk));
  }
  for (uint64_t i = 0; i < 10000; i++) {
    TxBase& base = tx.Base();
    base.LockHeight = current + cfg::Wallet_tx_lockHeight + i;
    // BuildHash keeps an id that is already set, so without this clearing every later attempt
    // would test the id of the first one. The signatures are remade as well, since each attempt
    // has a new lock height.
    base.Hash.clear();
    for (size_t k = 0; k < keys.size(); k++) {
      auto sig = tx.GetSign(keys[k], k);
      if (!sig) return platform::error::Fail(cfg::ERROR_sign_fail);
      tx.SetSign(k, *sig);
    }
    tx.BuildHash();
    if (tx.CheckHashExist(b.env)) continue;
    // A recorded replay digest would refuse the transaction at every node, and one that a
    // pending transaction of the sender holds would be recorded when that one is counted.
    if (SignedDigestSeenTx(b.env, tx, current)) continue;
    if (!tx.GetVin().empty() &&
        b.locks.HoldsSignedDigest(tx.GetVin()[0].GetPukToAddr(b.env), SignedDigestOf(tx)))
      continue;
    return true;
  }
  // The transaction still carries the height, signatures and id of the last attempt here, so the
  // caller must not use it; SignAndLock returns null instead.
  return false;
}

// ---- class 2

void Tx_deposit_in::BuildHash() {
  // An id already set is kept, so whoever changes a field afterwards must clear Hash before
  // calling this again.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_deposit_in, Serialize());
}

std::string Tx_deposit_in::Serialize() {
  std::string out = base_.Serialize();
  // Puk and Rate enter the id here and the signed bytes in GetWaitSign, in the same order. They
  // are appended without lengths; CheckSign holds Puk to 32 bytes, so the boundary between the two
  // is fixed.
  out.append(Puk).append(utils::Uint16ToBytes(Rate));
  return out;
}

std::optional<std::string> Tx_deposit_in::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) msg->append(Puk).append(utils::Uint16ToBytes(Rate));
  return msg;
}

std::optional<std::string> Tx_deposit_in::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

// The address comes from the key of the paying input, not from the Puk field that names the
// candidate; the two can differ.
AddressCoin Tx_deposit_in::GetWitness(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(base_.Vin[0].Puk));
}

uint64_t Tx_deposit_in::GetSpend() {
  return base_.Gas + (base_.Vout.empty() ? 0 : base_.Vout[0].Value);
}

Error Tx_deposit_in::CheckSign(const TxEnv& env) {
  // Set before the first test that can fail, for CheckRepeatedTx to use. Only the pointer is kept,
  // so env must stay alive until that call is done.
  RepeatEnv = &env;
  // Exactly one input is required because DebitSender books the nonce and the debit for input 0
  // alone.
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // The declared count and the actual list must both be 1; either of them alone could disagree
  // with the other.
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  const Vout& out = base_.Vout[0];
  if (out.Value == 0) return cfg::ERROR_amount_zero;
  if (out.Value != cfg::Mining_deposit) return cfg::ERROR_deposit_witness;
  // Without the common check the amounts must be bounded here, or the debit could wrap.
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  // A rate of 100 is still accepted, 101 is not.
  if (Rate > 100) return cfg::ERROR_rate_error;
  if (Puk.size() != kPukSize || CheckVoutAddrs(env, base_)) return cfg::ERROR_tx_check_fail;
  // The candidate is registered under the key's address and the deposit under the output's:
  // they must be one address, or anyone's key could stand without a deposit.
  if (keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(Puk)) !=
      out.Address) {
    return cfg::ERROR_tx_check_fail;
  }
  Chain* chain = MiningChain(env);
  if (chain && chain->Balance) {
    // 4 means no role. The payer and the address paid to are tested separately, since a builder
    // may pay from one address and deposit to another.
    if (checkAddressRole(*chain->Balance, base_.Vin[0].GetPukToAddr(env)) != 4) {
      return cfg::ERROR_role_type;
    }
    // A second deposit to a role's address would overwrite the first, which was lost.
    if (checkAddressRole(*chain->Balance, out.Address) != 4) return cfg::ERROR_tx_check_fail;
  }
  return VerifyVinSigns(env, *this);
}

bool NoRepeatedDepositOutput(TxItr& self, const TxEnv* repeatEnv, const std::vector<TxRef>& txs) {
  if (self.GetVout().empty()) return true;
  const AddressCoin& own = self.GetVout()[0].Address;
  for (const auto& t : txs) {
    // The transaction itself may be in the list and is skipped by pointer, not by id.
    if (!t || t.get() == &self || t->Class() != self.Class()) continue;
    if (t->GetVout().empty()) continue;
    const AddressCoin& other = t->GetVout()[0].Address;
    if (other == own) return false;
    // This lookup in the store needs the environment that CheckSign left behind; without it only
    // the addresses within the list are compared.
    if (repeatEnv && repeatEnv->LevelTempDB &&
        GetDepositWitnessAddr(*repeatEnv->LevelTempDB, other) > 0) {
      return false;
    }
  }
  return true;
}

bool Tx_deposit_in::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  return NoRepeatedDepositOutput(*this, RepeatEnv, txs);
}

TxItemCountMap Tx_deposit_in::CountTxItemsNew(const TxEnv& env, uint64_t height) {
  TxItemCountMap m;
  // At height 1 neither the nonce nor the debit is booked.
  if (height == 1) return m;
  // Deposit and gas both leave the spendable balance, and the output is not credited, because its
  // value is now held as a deposit.
  DebitSender(env, *this, GetSpend(), m);
  return m;
}

void Tx_deposit_in::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddOutgoingHistory(env, *this, height);
}

nlohmann::json Tx_deposit_in::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["puk"] = utils::Hex(Puk);
  return j;
}

Result<std::string> Tx_deposit_in::Proto() {
  protos::TxDepositIn rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.Puk = Puk;
  rec.Rate = Rate;
  return rec.Marshal();
}

// ---- class 3

void Tx_deposit_out::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_deposit_out, Serialize());
}

Error Tx_deposit_out::CheckSign(const TxEnv& env) {
  RepeatEnv = &env;
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total != 1 || base_.Vout.size() != 1) return cfg::ERROR_pay_vout_too_much;
  const Vout& out = base_.Vout[0];
  if (out.Value == 0) return cfg::ERROR_amount_zero;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  if (CheckVoutAddrs(env, base_)) return cfg::ERROR_tx_check_fail;
  // Every node reads the same recorded deposit, its own included: a verdict must not depend on
  // whose node checks.
  Chain* chain = MiningChain(env);
  // The output has to equal a recorded deposit, so without a balance manager there is nothing to
  // compare and the withdrawal is refused.
  if (!chain || !chain->Balance) return cfg::ERROR_deposit_not_exist;
  const AddressCoin& sender = base_.Vin[0].GetPukToAddr(env);
  auto dep = chain->Balance->depositWitness.Load(AddrKey(sender));
  // A missing entry and a null one both count as no deposit. The sender must also be the receiver:
  // a deposit returns only to the address that holds it.
  if (!dep || !*dep || sender != out.Address) return cfg::ERROR_deposit_not_exist;
  // Partial withdrawals are refused: with 100 recorded, an output of 60 or 101 fails.
  if (out.Value != (*dep)->Value) return cfg::ERROR_deposit_witness;
  return base_.CheckBase(env);
}

bool Tx_deposit_out::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  // Without an environment no address can be derived from a key, so the test passes; CheckSign has
  // to run first to make it effective.
  if (base_.Vin.empty() || !RepeatEnv) return true;
  const AddressCoin& own = base_.Vin[0].GetPukToAddr(*RepeatEnv);
  for (const auto& t : txs) {
    if (!t || t.get() == this || t->Class() != cfg::Wallet_tx_type_deposit_out) continue;
    if (t->GetVin().empty()) continue;
    const AddressCoin& other = t->GetVin()[0].GetPukToAddr(*RepeatEnv);
    // Senders are compared, not outputs, since one recorded deposit can be withdrawn only once.
    if (other == own) return false;
    // Another withdrawal in the list whose sender has no stored deposit also makes the result
    // false.
    if (RepeatEnv->LevelTempDB && GetDepositWitnessAddr(*RepeatEnv->LevelTempDB, other) == 0) {
      return false;
    }
  }
  return true;
}

TxItemCountMap Tx_deposit_out::CountTxItemsNew(const TxEnv& env, uint64_t height) {
  TxItemCountMap m;
  for (const auto& v : base_.Vout) {
    // A value frozen beyond this block returns through its pending revocation record.
    if (v.FrozenHeight > height) continue;
    // At height 500 an output frozen to 600 is skipped above, while one frozen to 400 is credited
    // under key 400.
    m.AddItems[AddrKey(v.Address)][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  }
  // Only the gas is debited. For an output of 1000 with frozen height 0 and a gas of 10, the
  // sender's entry under 0 nets to 990.
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

void Tx_deposit_out::CountTxHistory(const TxEnv& env, uint64_t height) {
  AddIncomingHistory(env, *this, height);
}

// ---- builders

Result<CoinbasePayment> BuildCoinbasePayment(const TxBuilder& b, uint64_t type, uint64_t amount,
                                             uint64_t gas, std::string_view payload) {
  using platform::error::Fail;
  auto* ks = b.env.Keystore();
  auto coinbase = ks ? ks->GetCoinbase() : nullptr;
  // Covers both a missing key store and a key store without a coinbase.
  if (!coinbase) return Fail(cfg::ERROR_public_key_not_exist);
  auto [spendable, payer] = BuildPayVinNew(b, nullptr, amount + gas);
  // BuildPayVinNew hands back the last address it looked at even when none covers the sum, so the
  // shortfall is caught here.
  if (spendable < amount + gas) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  CoinbasePayment p;
  p.base.Type = type;
  p.base.Vin_total = 1;
  p.base.Vin.push_back(std::move(*in));
  p.base.Vout_total = 1;
  Vout& out = p.base.Vout.emplace_back();
  out.Value = amount;
  out.Address = coinbase->Addr;
  p.base.Gas = gas;
  p.base.Payload = std::string(payload);
  // Key and output address come from the same coinbase entry, while the payer may be another
  // address. CheckSign of the deposit rebuilds the address from this key and compares it with the
  // output.
  p.puk = std::string(coinbase->Puk.begin(), coinbase->Puk.end());
  return p;
}

Result<std::shared_ptr<Tx_deposit_in>> CreateTxDepositIn(const TxBuilder& b, uint64_t amount,
                                                         uint64_t gas, std::string_view pwd,
                                                         std::string_view payload, uint16_t rate) {
  using platform::error::Fail;
  if (amount != cfg::Mining_deposit) return Fail(cfg::ERROR_deposit_witness);
  auto paid = BuildCoinbasePayment(b, cfg::Wallet_tx_type_deposit_in, amount, gas, payload);
  if (!paid) return Fail(paid.error());
  auto tx = std::make_shared<Tx_deposit_in>(std::move(paid->base));
  // Puk and Rate must be set before SignAndLock, because the signing bytes and the id include
  // them.
  tx->Puk = std::move(paid->puk);
  tx->Rate = rate;
  return SignAndLock(b, std::move(tx), pwd);
}

Result<std::shared_ptr<Tx_deposit_out>> CreateTxDepositOut(const TxBuilder& b,
                                                           std::string_view addr, uint64_t,
                                                           uint64_t gas, std::string_view pwd,
                                                           uint64_t frozenHeight) {
  using platform::error::Fail;
  Chain* chain = MiningChain(b.env);
  // The shared pointer keeps the witness record alive for the rest of the build.
  std::shared_ptr<TxItem> witness = chain && chain->Balance ? chain->Balance->nodeWitness : nullptr;
  if (!witness) return Fail(cfg::ERROR_deposit_not_exist);
  // The paying address is fixed to the witness, as CheckSign looks the deposit up under the
  // sender. Its balance needs to cover the gas only, since the output is funded by the deposit.
  auto [spendable, payer] = BuildPayVinNew(b, &witness->Addr, gas);
  if (spendable < gas) return Fail(cfg::ERROR_not_enough);
  auto in = BuilderVin(b, payer.Addr);
  if (!in) return Fail(in.error());
  // A given address wins over the first one in the key store. Whichever is taken, CheckSign
  // accepts it only if it equals the witness address that pays the gas.
  AddressCoin to;
  if (!addr.empty()) {
    to = keystore::v2::coin_address::AddressFromB58String(addr);
  } else if (auto* ks = b.env.Keystore(); ks && !ks->GetAddr().empty() && ks->GetAddr()[0]) {
    to = ks->GetAddr()[0]->Addr;
  }
  if (to.empty()) return Fail(cfg::ERROR_tx_check_fail);
  TxBase base;
  base.Type = cfg::Wallet_tx_type_deposit_out;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(*in));
  base.Vout_total = 1;
  Vout& out = base.Vout.emplace_back();
  // Copied from the record because CheckSign demands exactly the recorded value.
  out.Value = witness->Value;
  out.Address = to;
  out.FrozenHeight = frozenHeight;
  base.Gas = gas;
  auto tx = std::make_shared<Tx_deposit_out>(std::move(base));
  return SignAndLock(b, std::move(tx), pwd);
}

}  // namespace wuzo_chain::mining
