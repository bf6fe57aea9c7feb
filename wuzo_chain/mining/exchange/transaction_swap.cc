/*
 * Signs, hashes, encodes, checks and counts swaps in which receivers take shares of an offer
 * signed by its promoter. One run of promoter bytes feeds the promoter's signature, the offer id
 * and the message the receiver signs, so both steps rest on the same terms. ParseSwapProto and
 * Proto convert between a TxSwap and its stored record, and SwapStepChecks limits what the steps
 * of one offer take together. Counting is split: CountTxItemsNew yields the base coin deltas,
 * while SwapTxController::CountBalance moves token amounts and then reports each step to the swap
 * pool.
 */
#include "wuzo_chain/mining/exchange/transaction_swap.h"

#include <map>
#include <utility>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_swap.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

const Error ErrSwapAmountIn = Error::New("swap amount in not above zero");
const Error ErrSwapAmountOut = Error::New("swap amount out not above zero");
const Error ErrSwapAmountTooLarge = Error::New("swap amount too large");
const Error ErrSwapDstAmount = Error::New("swap destination amount wrong");
const Error ErrSwapAboveOffer = Error::New("swap amount above offer");
const Error ErrSwapLockHeight = Error::New("swap after promoter lock height");

namespace {

std::span<const uint8_t> SpanSwap(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

bool Verify(const TxEnv& env, std::string_view puk, std::string_view msg, std::string_view sig) {
  if (env.PrintSerializeHex()) {
    if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(msg));
  }
  // A key of the wrong length counts as a failed signature and never reaches the Ed25519 call.
  if (puk.size() != kPukSize) return false;
  return platform::crypto::Ed25519Verify(SpanSwap(puk), SpanSwap(msg), SpanSwap(sig));
}

const BigInt& MaxInt64() {
  // 2^63 fits in uint64_t but not in int64_t, so it is built unsigned and lowered by one as a
  // BigInt, giving 9223372036854775807.
  static const BigInt v = BigInt::FromUint64(uint64_t{1} << 63) - BigInt(1);
  return v;
}

void VinToRecord(const Vin& v, protos::Vin& r) {
  r.Puk = v.Puk;
  r.Sign = v.Sign;
  r.Nonce = AmountBytes(v.Nonce);
}

Vin VinFromRecord(const protos::Vin& r) {
  Vin v;
  v.Puk = r.GetPuk();
  v.Sign = r.GetSign();
  v.Nonce = AmountFromBytes(r.GetNonce());
  return v;
}

// Only value, address and frozen height cross over; an output's domain is not carried into the
// record.
void VoutToRecord(const Vout& v, protos::Vout& r) {
  r.Value = v.Value;
  r.Address = AddrKey(v.Address);
  r.FrozenHeight = v.FrozenHeight;
}

Vout VoutFromRecord(const protos::Vout& r) {
  Vout v;
  v.Value = r.Value;
  const std::string& a = r.GetAddress();
  v.Address = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  v.FrozenHeight = r.FrozenHeight;
  return v;
}

void AddDelta(TxItemCountMap& m, const AddressCoin& a, int64_t d) {
  // Two's complement: the deltas are signed 64-bit sums that may wrap as the stored forms do.
  int64_t& slot = m.AddItems[AddrKey(a)][0];
  // The sum is done in uint64_t because signed overflow is undefined in C++. A new slot starts at
  // 0, and several deltas for one address add up in it.
  slot = static_cast<int64_t>(static_cast<uint64_t>(slot) + static_cast<uint64_t>(d));
}

}  // namespace

BigInt CalcDstAmount(const BigInt& offered, const BigInt& asked, const BigInt& dealt) {
  if (asked.Sign() <= 0) return BigInt();
  // Multiplying before dividing keeps the precision: 100 offered for 30 with 10 dealt gives 1000 /
  // 30 = 33, whereas dividing first would give 30. Three such deals take 99, so rounding down
  // never lets full payment take more than the offer.
  return BigInt::FloorQuo(offered * dealt, asked);
}

std::string AmountBytes(const BigInt& v) {
  if (v.Sign() == 0) return {};
  // The sign is dropped here, so callers must pass non-negative amounts. For example, 300 becomes
  // the two bytes 01 2C.
  std::vector<uint8_t> b = v.Abs().Bytes();
  size_t i = 0;
  while (i < b.size() && b[i] == 0) i++;
  return std::string(b.begin() + static_cast<std::ptrdiff_t>(i), b.end());
}

BigInt AmountFromBytes(std::string_view b) { return BigInt::FromBytes(SpanSwap(b)); }

// The field order is part of both the signature and the offer id, so changing it invalidates
// existing offers. The deal is left out on purpose of reuse: each step copying the offer yields
// identical bytes, whatever share it takes.
std::string TxSwap::PromoterSignBytes() const {
  std::string out = TokenTxidOut;
  out.append(TokenTxidIn).append(AmountBytes(AmountOut)).append(AmountBytes(AmountIn));
  out.append(utils::Uint64ToBytes(LockhightPromoter)).append(PukPromoter);
  return out;
}

std::string TxSwap::SerializeStep(int step) {
  if (step == Swap_Step_Promoter) return PromoterSignBytes() + SignPromoter;
  if (step != Swap_Step_Receiver) return {};
  std::string out = base_.Serialize();
  out.append(PromoterSignBytes()).append(SignPromoter);
  // An absent deal and a deal of 0 give the same bytes. ParseSwapProto turns an absent deal into
  // 0, so this keeps the serialized form equal after a round trip through the record.
  out.append(AmountDeal ? AmountBytes(*AmountDeal) : std::string());
  for (const Vin& v : TokenVinRecv) v.AppendSerialized(out);
  for (const Vout& v : TokenVoutRecv) v.AppendSerialized(out);
  return out;
}

std::optional<std::string> TxSwap::ReceiverSignBytes(uint64_t index) const {
  auto msg = base_.GetSignSerialize(std::nullopt, index);
  if (!msg) return msg;
  // Including the promoter's signature as well as the terms ties the receiver's signature to this
  // one signed offer. The deal and the receiver outputs follow, so neither can change without
  // signing again.
  msg->append(PromoterSignBytes()).append(SignPromoter);
  msg->append(AmountDeal ? AmountBytes(*AmountDeal) : std::string());
  for (const Vout& v : TokenVoutRecv) v.AppendSerialized(*msg);
  return msg;
}

std::optional<std::string> TxSwap::GetSignStep(std::span<const uint8_t> prk, uint64_t index,
                                               int step) {
  if (step == Swap_Step_Promoter) return SignBytes(prk, PromoterSignBytes());
  if (step == Swap_Step_Receiver) return SignBytes(prk, ReceiverSignBytes(index));
  return SignBytes(prk, std::string());
}

Error TxSwap::CheckSignStep(const TxEnv& env, int step) {
  // A step the caller cannot mean proves nothing: it must not pass as a checked signature.
  if (step != Swap_Step_Promoter && step != Swap_Step_Receiver) return cfg::ERROR_sign_fail;
  // Exactly one base input is required, and zero inputs get the same error as several. The read of
  // Vin[0] further down depends on this test.
  if (step == Swap_Step_Receiver && base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  // The promoter's signature is verified for both steps, so a receiver step with altered terms
  // fails before its own signature is looked at.
  if (!Verify(env, PukPromoter, PromoterSignBytes(), SignPromoter)) return cfg::ERROR_sign_fail;
  if (step == Swap_Step_Promoter) return Error();
  auto msg = ReceiverSignBytes(0);
  const Vin& in = base_.Vin[0];
  if (!msg || !Verify(env, in.Puk, *msg, in.Sign)) return cfg::ERROR_sign_fail;
  return Error();
}

// Computed afresh because a receiver step's Hash field holds that step's own hash. This id is the
// key that links a step to its offer in the swap record, in SwapStepChecks and in the pool.
std::string TxSwap::buildHashPromoter() const {
  return BuildTxHash(cfg::Wallet_tx_type_swap, PromoterSignBytes() + SignPromoter);
}

void TxSwap::BuildHashPromoter() {
  // Hash is filled only while empty, and BuildHashReceiver shares the field, so whichever runs
  // first wins. After changing a field, clear Hash or the old value stays.
  if (base_.Hash.empty()) base_.Hash = buildHashPromoter();
}

void TxSwap::BuildHashReceiver() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_swap, Serialize());
}

AddressCoin TxSwap::PromoterAddr(const TxEnv& env) const {
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), SpanSwap(PukPromoter));
}

AddressCoin TxSwap::ReceiverAddr(const TxEnv& env) {
  if (base_.Vin.empty()) return {};
  return base_.Vin[0].GetPukToAddr(env);
}

BigInt TxSwap::CalcDstAmount() const {
  // The deal is counted in TokenTxidIn units and the result in TokenTxidOut units. An absent deal
  // gives a share of 0.
  return mining::CalcDstAmount(AmountOut, AmountIn, AmountDeal.value_or(BigInt()));
}

void TxSwap::MulticastTx(const TxEnv& env, const utils::TaskStarter& start) {
  // The task works on its own copy, so the caller may change or destroy this object at once. The
  // area is captured as a plain pointer and must outlive the task.
  auto self = std::make_shared<TxSwap>(*this);
  services::Area* area = env.Area;
  utils::SpawnTask(
      [self, area] {
        auto bytes = self->Proto();
        if (!bytes || !area) return;
        (void)area->SendMulticastMsg(cfg::MSGID_multicast_swap_transaction, *bytes);
      },
      start);
}

// Covers only legs whose token id is empty, plus gas. If a receiver takes 50 base coin, pays in a
// token and spends 2 gas, the promoter gets -50 and the receiver 50 - 2 = 48.
TxItemCountMap TxSwap::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  AddressCoin promoter = PromoterAddr(env);
  AddressCoin receiver = ReceiverAddr(env);
  if (TokenTxidOut.empty() && !TokenVoutRecv.empty()) {
    // A value above 2^63 - 1 would turn negative in this cast; SwapStepChecks::Check refuses such
    // values, and likewise such deals.
    auto v = static_cast<int64_t>(TokenVoutRecv[0].Value);
    AddDelta(m, promoter, -v);
    AddDelta(m, receiver, v);
  }
  if (TokenTxidIn.empty()) {
    int64_t d = AmountDeal ? AmountDeal->Int64() : 0;
    AddDelta(m, receiver, -d);
    AddDelta(m, promoter, d);
  }
  // Only the receiver's nonce is recorded, since the promoter has no base input in the step.
  if (!base_.Vin.empty()) m.Nonce[AddrKey(receiver)] = base_.Vin[0].Nonce;
  AddDelta(m, receiver, -static_cast<int64_t>(base_.Gas));
  return m;
}

nlohmann::json TxSwap::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  // An absent deal prints as "<nil>", which keeps it distinct from a real deal of 0.
  auto amount = [](const std::optional<BigInt>& v) {
    return v ? v->Text(10) : std::string("<nil>");
  };
  j["token_txid_out"] = utils::Hex(TokenTxidOut);
  j["token_txid_in"] = utils::Hex(TokenTxidIn);
  j["amount_out"] = AmountOut.Text(10);
  j["amount_in"] = AmountIn.Text(10);
  j["lockhight_promoter"] = LockhightPromoter;
  j["puk_promoter"] = utils::Hex(PukPromoter);
  j["sign_promoter"] = utils::Hex(SignPromoter);
  j["amount_deal"] = amount(AmountDeal);
  nlohmann::json vins = nlohmann::json::array();
  for (const Vin& v : TokenVinRecv) vins.push_back(v.ConversionVO(env));
  j["token_vin_recv"] = std::move(vins);
  nlohmann::json vouts = nlohmann::json::array();
  for (const Vout& v : TokenVoutRecv) vouts.push_back(v.ConversionVO());
  j["token_vout_recv"] = std::move(vouts);
  j["surplus"] = nullptr;
  return j;
}

Result<std::string> TxSwap::Proto() {
  protos::TxSwap rec;
  protos::TxBase& b = rec.TxBase.emplace();
  base_.ToRecord(b);
  // Gas used and output domains are blanked in the record, and ParseSwapProto blanks them again on
  // reading, so neither direction carries them.
  b.GasUsed = 0;
  for (protos::Vout& v : b.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  rec.TokenTxidOut = TokenTxidOut;
  rec.TokenTxidIn = TokenTxidIn;
  rec.AmountOut = AmountBytes(AmountOut);
  rec.AmountIn = AmountBytes(AmountIn);
  rec.LockhightPromoter = LockhightPromoter;
  rec.PukPromoter = PukPromoter;
  rec.SignPromoter = SignPromoter;
  rec.AmountDeal = AmountDeal ? AmountBytes(*AmountDeal) : std::string();
  for (const Vin& v : TokenVinRecv) VinToRecord(v, rec.TokenVinRecv.emplace_back());
  for (const Vout& v : TokenVoutRecv) VoutToRecord(v, rec.TokenVoutRecv.emplace_back());
  return rec.Marshal();
}

// Checks the record's class but no signature or amount; those are left to CheckSignStep and
// SwapStepChecks.
Result<std::shared_ptr<TxSwap>> ParseSwapProto(const std::string& bytes) {
  protos::TxSwap rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  // Without its common part a swap has no class, inputs or lock height to check.
  if (!rec.TxBase || rec.TxBase->Type != cfg::Wallet_tx_type_swap) return Fail(ErrTxTypeError);
  auto t = std::make_shared<TxSwap>(TxBase::FromRecord(*rec.TxBase));
  TxBase& b = t->Base();
  b.GasUsed = 0;
  for (Vout& v : b.Vout) {
    v.Domain.clear();
    v.DomainType = 0;
  }
  t->TokenTxidOut = rec.GetTokenTxidOut();
  t->TokenTxidIn = rec.GetTokenTxidIn();
  t->AmountOut = AmountFromBytes(rec.GetAmountOut());
  t->AmountIn = AmountFromBytes(rec.GetAmountIn());
  t->LockhightPromoter = rec.LockhightPromoter;
  t->PukPromoter = rec.GetPukPromoter();
  t->SignPromoter = rec.GetSignPromoter();
  // The deal is set even when the record's field is empty, so a parsed offer holds 0 rather than
  // an absent value.
  t->AmountDeal = AmountFromBytes(rec.GetAmountDeal());
  for (const protos::Vin& v : rec.TokenVinRecv) t->TokenVinRecv.push_back(VinFromRecord(v));
  for (const protos::Vout& v : rec.TokenVoutRecv) t->TokenVoutRecv.push_back(VoutFromRecord(v));
  return t;
}

Result<BigInt> getAndCheckNotSpendAndLockedBalance(const TxEnv& env, std::string_view tokenId,
                                                   const AddressCoin& addr, const BigInt& amount,
                                                   const PendingTokenAmount& pending) {
  Chain* chain = MiningChain(env);
  BalanceSources src{&env, chain && chain->Balance ? &chain->Balance->cacheTxlock : nullptr,
                     pending};
  if (!tokenId.empty()) {
    BigInt avail =
        BigInt::FromUint64(GetTokenNotSpendAndLockedBalance(src, tokenId, addr).NotSpend);
    // An amount equal to the balance passes. On success the whole available balance is returned,
    // not the amount asked about.
    if (amount > avail) return Fail(cfg::ERROR_token_not_enough);
    return avail;
  }
  BigInt avail = BigInt::FromUint64(GetBalanceForAddrSelf(src, addr).NotSpend);
  if (amount > avail) return Fail(cfg::ERROR_not_enough);
  return avail;
}

Result<BigInt> SwapTakenAmount(const TxEnv& env, NodeState& state, const TxSwap& step) {
  // Without a database there is no history to read, so the offer counts as untouched.
  if (!env.LevelTempDB) return BigInt();
  auto ids = LoadSwapTxRecord(*env.LevelTempDB, step.buildHashPromoter());
  if (!ids) return Fail(ids.error());
  BigInt taken;
  for (const std::string& id : *ids) {
    auto tx = LoadTxBase(env, state, id);
    auto* s = tx ? dynamic_cast<TxSwap*>(tx->get()) : nullptr;
    // One above the offer, because a step whose share rounds down to 0 would still pass against
    // exactly AmountOut.
    if (!s) return step.AmountOut + BigInt(1);
    taken = taken + s->CalcDstAmount();
  }
  return taken;
}

Error SwapStepChecks::Check(TxSwap& s) {
  if (s.AmountIn.Sign() <= 0) return ErrSwapAmountIn;
  // A step of an offer of nothing takes nothing and pays for nothing.
  if (s.AmountOut.Sign() <= 0) return ErrSwapAmountOut;
  BigInt deal = s.AmountDeal.value_or(BigInt());
  BigInt dst = s.CalcDstAmount();
  if (deal > MaxInt64()) return ErrSwapAmountTooLarge;
  if (s.TokenTxidOut.empty()) {
    // The receiver names the base coin it takes and signs it alone: it must be its share.
    if (s.TokenVoutRecv.empty()) return ErrSwapDstAmount;
    BigInt value = BigInt::FromUint64(s.TokenVoutRecv[0].Value);
    if (value > MaxInt64()) return ErrSwapAmountTooLarge;
    // The output must equal the rounded-down share exactly; taking less is refused just as taking
    // more is.
    if (value != dst) return ErrSwapDstAmount;
  }
  // The lock height itself is still allowed: with a lock height of 500, a step at 500 passes and
  // one at 501 is refused.
  if (height_ > s.LockhightPromoter) return ErrSwapLockHeight;
  std::string id = s.buildHashPromoter();
  // The stored history is read once per offer and then kept, so later steps build on it plus what
  // Note added.
  auto it = taken_.find(id);
  if (it == taken_.end()) {
    auto before = SwapTakenAmount(env_, state_, s);
    if (!before) return before.error();
    it = taken_.emplace(std::move(id), *before).first;
  }
  // With 100 offered for 50 and 60 already taken, a deal of 20 takes 40 and just fits, while a
  // deal of 21 takes 42 and is refused.
  if (it->second + dst > s.AmountOut) return ErrSwapAboveOffer;
  return Error();
}

void SwapStepChecks::Note(TxSwap& s) {
  // Call Check first. On an unknown offer this creates an entry at 0, and later Checks would find
  // it and skip loading the stored history.
  BigInt& taken = taken_[s.buildHashPromoter()];
  taken = taken + s.CalcDstAmount();
}

Error CheckSwapReceiverSteps(const TxEnv& env, NodeState& state, uint64_t height,
                             std::span<TxSwap* const> steps) {
  SwapStepChecks checks(env, state, height);
  for (TxSwap* s : steps) {
    if (Error e = checks.Check(*s)) return e;
    // Noting each step before checking the next stops two steps from each fitting alone but not
    // together, such as two shares of 60 from an offer of 100.
    checks.Note(*s);
  }
  return Error();
}

Error SwapTxController::CheckMultiplePayments(TxItr& tx) {
  auto* s = dynamic_cast<TxSwap*>(&tx);
  if (!s) return cfg::ERROR_params_fail;
  PendingTokenAmount pending;
  if (TransactionSwapManager* pool = ChainSwapPool(*env_)) pending = pool->PendingAmount();
  // A non-empty receiver input list is what marks the transaction as a receiver step; otherwise it
  // is treated as a promoter's offer.
  if (!s->TokenVinRecv.empty()) {
    // A receiver-side list without a base input names no payer.
    if (s->Base().Vin.empty()) return cfg::ERROR_params_fail;
    auto r = getAndCheckNotSpendAndLockedBalance(*env_, s->TokenTxidIn, s->ReceiverAddr(*env_),
                                                 s->AmountDeal.value_or(BigInt()), pending);
    return r ? Error() : r.error();
  }
  auto r = getAndCheckNotSpendAndLockedBalance(*env_, s->TokenTxidOut, s->PromoterAddr(*env_),
                                               s->AmountOut, pending);
  return r ? Error() : r.error();
}

Error SwapTxController::CountBalance(OtherDeposit*, const BlockHeadVO& block) {
  // Every step's token amounts go in one sum per (token, address), written as a whole: a debit
  // that fails must not leave its credit behind.
  TokenSums sums;
  std::vector<std::shared_ptr<TxSwap>> steps;
  for (const TxRef& tx : block.Txs) {
    if (!tx || tx->Class() != cfg::Wallet_tx_type_swap) continue;
    auto s = std::dynamic_pointer_cast<TxSwap>(tx);
    if (!s) continue;
    AddressCoin promoter = s->PromoterAddr(*env_);
    AddressCoin receiver = s->ReceiverAddr(*env_);
    // Base coin legs are skipped here because CountTxItemsNew already yields their deltas; adding
    // them would count them twice.
    if (!s->TokenTxidOut.empty()) {
      BigInt dst = s->CalcDstAmount();
      AddTokenSum(sums, s->TokenTxidOut, receiver, dst);
      AddTokenSum(sums, s->TokenTxidOut, promoter, dst.Neg());
    }
    if (!s->TokenTxidIn.empty()) {
      BigInt deal = s->AmountDeal.value_or(BigInt());
      AddTokenSum(sums, s->TokenTxidIn, receiver, deal.Neg());
      AddTokenSum(sums, s->TokenTxidIn, promoter, deal);
    }
    steps.push_back(std::move(s));
  }
  // A block without swaps returns before the database is needed, so a missing database is an error
  // only when there is something to write.
  if (steps.empty()) return Error();
  if (!env_->LevelTempDB) return cfg::ERROR_db_not_exist;
  if (Error e = CountToken(*env_->LevelTempDB, sums)) {
    if (auto* l = quellnet::engine::Log()) l->Error("swap token count: %s", e.Text());
    return e;
  }
  // The pool is updated only after the token sums are written, so a failed write leaves its offers
  // as they were.
  if (TransactionSwapManager* pool = ChainSwapPool(*env_)) {
    for (const auto& s : steps) pool->UpdateSwapPoolStatus(s->buildHashPromoter(), s);
  }
  return Error();
}

Result<TxRef> SwapTxController::ParseProto(const std::string* bytes) {
  // Null input yields an empty reference rather than an error, so callers must test the result
  // before using it.
  if (!bytes) return TxRef();
  auto t = ParseSwapProto(*bytes);
  if (!t) return Fail(t.error());
  return TxRef(*t);
}

void RegisterSwapController(TxCtrlRegistry& reg, std::shared_ptr<const TxEnv> env) {
  reg.Store(cfg::Wallet_tx_type_swap, std::make_shared<SwapTxController>(std::move(env)));
}

}  // namespace wuzo_chain::mining
