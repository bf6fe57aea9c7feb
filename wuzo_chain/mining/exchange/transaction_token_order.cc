/*
 * Carries the order book's transactions: placing an order, recording a match of two orders, and
 * cancelling orders. An order or a cancel has two signatures, the base input's and the token
 * input's. GetTokenSign makes the second over the whole Serialize output, so the fields must be
 * final before it is called. A match has no token input; its GetWaitSign adds the match's own
 * fields to the base message instead. CheckSign starts with the same base checks in all three
 * types, while the Parse functions only rebuild the object and leave its content to CheckSign.
 */
#include "wuzo_chain/mining/exchange/transaction_token_order.h"

#include <bit>
#include <cmath>

#include "keystore/adapter/crypto/crypto.h"
#include "platform/bigint/decimal.h"
#include "platform/crypto/ed25519.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_token_order.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::FromMagnitude;
using platform::bigint::MagnitudeBytes;
using platform::error::Fail;

const Error ErrTokenPrice = Error::New("price");
const Error ErrOrderWorthNothing = Error::New("order worth nothing");
const Error ErrBuyLockBelowValue = Error::New("buy lock below its value");

// Takes the truncated product of a and price as the order's value. With a = 3 and price = 0.5 the
// value is 1, so a buy with b = 1 passes and one with b = 0 gets ErrBuyLockBelowValue; with a = 1
// the value is 0 and the order is worth nothing. A sell's b is not looked at.
Error CheckOrderValue(const BigInt& a, const BigInt& b, double price, bool buy) {
  std::optional<BigInt> value = platform::bigint::MulTruncShortest(a, price);
  if (!value) return ErrTokenPrice;
  if (value->Sign() <= 0) return ErrOrderWorthNothing;
  if (buy && b < *value) return ErrBuyLockBelowValue;
  return Error();
}

namespace {

void PutDoubleBE(std::string& out, double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  for (int i = 7; i >= 0; i--) out.push_back(static_cast<char>(bits >> (8 * i)));
}

bool VerifyBytes(const std::string& puk, const std::string& msg, const std::string& sig) {
  return platform::crypto::Ed25519Verify(utils::String2bytes(puk), utils::String2bytes(msg),
                                         utils::String2bytes(sig));
}

// The checks that the three types share ahead of their own: one input, no outputs, and the
// input's signature over its signing bytes.
Error CheckOneSignedInput(const TxEnv& env, TxItr& tx, bool needNonce) {
  TxBase& b = tx.Base();
  // Tested first because the next line, and the callers after a success, read Vin[0].
  if (b.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  // Swap orders pass needNonce as false and may carry a zero nonce; new orders and cancels may
  // not.
  if (needNonce && b.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (b.Vout_total != 0 || !b.Vout.empty()) return cfg::ERROR_pay_vout_too_much;
  return VerifyVinSigns(env, tx);
}

// The nonce of a token input is not copied, and Serialize does not include it either, so one set
// on TokenVin is gone after a round trip through the record.
void ToVinRecord(const mining::Vin& in, protos::Vin& r) {
  r.Puk = in.Puk;
  r.Sign = in.Sign;
}

uint64_t Low64(const BigInt& v) { return v.Uint64(); }

}  // namespace

AddressCoin TokenVinAddr(const TxEnv& env, const mining::Vin& in) {
  return keystore::adapter::crypto::BuildAddr(env.AddrPre(), utils::String2bytes(in.Puk));
}

// ---- new order

void TxTokenNewOrder::BuildHash() {
  // A hash that is already there stays, even if fields have changed since; empty it to get a new
  // one.
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_token_new_order, Serialize());
  }
}

std::string TxTokenNewOrder::Serialize() {
  std::string out = base_.Serialize();
  out.append(TokenAID).append(MagnitudeBytes(TokenAAmount));
  out.append(TokenBID).append(MagnitudeBytes(TokenBAmount));
  // Just the key goes in, because the token input's signature is made over these very bytes and
  // cannot be part of them.
  out.append(TokenVin.Puk);
  // The exact bits are used, so prices that differ only in the last bit give different ids.
  PutDoubleBE(out, Price);
  out.push_back(Buy ? 1 : 0);
  return out;
}

std::optional<std::string> TxTokenNewOrder::GetTokenSign(std::span<const uint8_t> prk) {
  return SignBytes(prk, Serialize());
}

Error TxTokenNewOrder::CheckSign(const TxEnv& env) {
  // Has to pass first: the key comparison below reads base_.Vin[0], which is sure to exist only
  // after the one-input test.
  if (Error e = CheckOneSignedInput(env, *this, true)) return e;
  // This signature is the one that covers the token ids, both amounts, the price and the side.
  if (!VerifyBytes(TokenVin.Puk, Serialize(), TokenVin.Sign)) return cfg::ERROR_sign_fail;
  // The payer signs only the base bytes: an owner other than the payer could be put under a
  // payer's signed input by anyone.
  if (TokenVin.Puk != base_.Vin[0].Puk) return cfg::ERROR_sign_fail;
  // The first test turns away NaN and infinity, the second zero and negative prices, so
  // CheckOrderValue multiplies by a finite positive number.
  if (!std::isfinite(Price) || !(Price > 0)) return ErrTokenPrice;
  // CheckOrderValue would refuse a zero amount too, as worth nothing; testing it here gives the
  // case its own error.
  if (TokenAAmount.Sign() == 0) return cfg::ERROR_amount_zero;
  if (Error e = CheckOrderValue(TokenAAmount, TokenBAmount, Price, Buy)) return e;
  // Other ids would put different pairs into one pool and credit tokens nobody gave.
  if (TokenAID == TokenBID) return cfg::ERROR_params_fail;
  // The store is read after the tests that need only the transaction itself.
  if (env.LevelTempDB) {
    if (Error e = CheckTokenId(*env.LevelTempDB, TokenAID)) return e;
    if (Error e = CheckTokenId(*env.LevelTempDB, TokenBID)) return e;
  }
  return Error();
}

TxItemCountMap TxTokenNewOrder::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // Only the gas is passed on; the tokens that the order locks are not counted in this map.
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

nlohmann::json TxTokenNewOrder::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["tokena_id"] = utils::Hex(TokenAID);
  // Both amounts are big integers and go out as decimal text, so no digits are lost above 64 bits.
  j["tokena_amount"] = TokenAAmount.Text(10);
  j["tokenb_id"] = utils::Hex(TokenBID);
  j["tokenb_amount"] = TokenBAmount.Text(10);
  j["token_vin"] = TokenVin.ConversionVO(env);
  j["Price"] = Price;
  j["buy"] = Buy;
  return j;
}

Result<std::string> TxTokenNewOrder::Proto() {
  protos::TxTokenNewOrder rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.TokenAID = TokenAID;
  rec.TokenAAmount = MagnitudeBytes(TokenAAmount);
  rec.TokenBID = TokenBID;
  rec.TokenBAmount = MagnitudeBytes(TokenBAmount);
  ToVinRecord(TokenVin, rec.TokenVin.emplace());
  rec.Price = Price;
  rec.Buy = Buy;
  return rec.Marshal();
}

Result<std::shared_ptr<TxTokenNewOrder>> ParseTokenNewOrder(const std::string& bytes) {
  protos::TxTokenNewOrder rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  // Both parts are optional in the record but are dereferenced below, so the absence of either
  // ends the parse here.
  if (!rec.TxBase || !rec.TokenVin) return Fail(cfg::ERROR_tx_check_fail);
  auto t = std::make_shared<TxTokenNewOrder>(TxBase::FromRecord(*rec.TxBase));
  t->TokenAID = rec.GetTokenAID();
  t->TokenAAmount = FromMagnitude(rec.GetTokenAAmount());
  t->TokenBID = rec.GetTokenBID();
  t->TokenBAmount = FromMagnitude(rec.GetTokenBAmount());
  t->TokenVin.Puk = rec.TokenVin->GetPuk();
  t->TokenVin.Sign = rec.TokenVin->GetSign();
  t->Price = rec.Price;
  t->Buy = rec.Buy;
  return t;
}

// ---- swap order

void TxTokenSwapOrder::BuildHash() {
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_token_swap_order, Serialize());
  }
}

std::string TxTokenSwapOrder::Serialize() {
  std::string out = base_.Serialize();
  out.append(OrderID1).append(OrderID2);
  out.append(MagnitudeBytes(TokenAAmount)).append(MagnitudeBytes(TokenBAmount));
  return out;
}

// Adds the same four fields as Serialize, in the same order, so the signer vouches for the order
// ids and amounts and not just for the base part. A field added to one belongs in the other too.
std::optional<std::string> TxTokenSwapOrder::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) {
    msg->append(OrderID1).append(OrderID2);
    msg->append(MagnitudeBytes(TokenAAmount)).append(MagnitudeBytes(TokenBAmount));
  }
  return msg;
}

std::optional<std::string> TxTokenSwapOrder::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error TxTokenSwapOrder::CheckSign(const TxEnv& env) {
  return CheckOneSignedInput(env, *this, false);
}

// Returns true when there is no repeat. Null entries, this very object and other classes are
// skipped, so a list holding just this transaction gives true, while a second object with an equal
// hash gives false. Stored hashes are compared, so BuildHash must have run on both.
bool TxTokenSwapOrder::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  for (const TxRef& t : txs) {
    if (!t || t.get() == this || t->Class() != cfg::Wallet_tx_type_token_swap_order) continue;
    if (t->GetHash() == base_.Hash) return false;
  }
  return true;
}

TxItemCountMap TxTokenSwapOrder::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // Without an input there is no signer to charge, and Vin[0] below would not exist.
  if (base_.Vin.empty()) return m;
  std::string signer = AddrKey(base_.Vin[0].GetPukToAddr(env));
  // The gas is booked as a negative change: a Gas of 5 lowers the signer's entry by 5. The map is
  // filled by hand, whereas the two other types go through DebitSender.
  m.AddItems[signer][0] -= static_cast<int64_t>(base_.Gas);
  return m;
}

nlohmann::json TxTokenSwapOrder::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["order_id1"] = utils::Hex(OrderID1);
  j["order_id2"] = utils::Hex(OrderID2);
  // Amounts are written as numbers here, while a new order writes decimal text.
  j["tokena_amount"] = Low64(TokenAAmount);
  j["tokenb_amount"] = Low64(TokenBAmount);
  return j;
}

Result<std::string> TxTokenSwapOrder::Proto() {
  protos::TxTokenSwapOrder rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.OrderID1 = OrderID1;
  rec.OrderID2 = OrderID2;
  rec.TokenAAmount = MagnitudeBytes(TokenAAmount);
  rec.TokenBAmount = MagnitudeBytes(TokenBAmount);
  return rec.Marshal();
}

// Differs from BuildHash in leaving out the base part. Two nodes that sign the same match can have
// different ids but share this key, while the same two orders matched for another amount give
// another key.
std::string TxTokenSwapOrder::BuildSwapTxKey() const {
  std::string msg =
      OrderID1 + OrderID2 + MagnitudeBytes(TokenAAmount) + MagnitudeBytes(TokenBAmount);
  return BuildTxHash(cfg::Wallet_tx_type_token_swap_order, msg);
}

Result<std::shared_ptr<TxTokenSwapOrder>> ParseTokenSwapOrder(const std::string& bytes) {
  protos::TxTokenSwapOrder rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  if (!rec.TxBase) return Fail(cfg::ERROR_tx_check_fail);
  auto t = std::make_shared<TxTokenSwapOrder>(TxBase::FromRecord(*rec.TxBase));
  t->OrderID1 = rec.GetOrderID1();
  t->OrderID2 = rec.GetOrderID2();
  t->TokenAAmount = FromMagnitude(rec.GetTokenAAmount());
  t->TokenBAmount = FromMagnitude(rec.GetTokenBAmount());
  return t;
}

// ---- cancel order

void TxTokenCancelOrder::BuildHash() {
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_token_cancel_order, Serialize());
  }
}

std::string TxTokenCancelOrder::Serialize() {
  std::string out = base_.Serialize();
  out.append(TokenVin.Puk);
  // The ids go in list order, so the same ids rearranged give other bytes and need a new token
  // signature.
  for (const std::string& id : OrderIDs) out.append(id);
  return out;
}

std::optional<std::string> TxTokenCancelOrder::GetTokenSign(std::span<const uint8_t> prk) {
  return SignBytes(prk, Serialize());
}

Error TxTokenCancelOrder::CheckSign(const TxEnv& env) {
  if (Error e = CheckOneSignedInput(env, *this, true)) return e;
  // The base message is not extended by this type, so the token signature is what binds the list
  // of orders to cancel.
  if (!VerifyBytes(TokenVin.Puk, Serialize(), TokenVin.Sign)) return cfg::ERROR_sign_fail;
  // As with a new order, payer and owner must hold the same key; otherwise a cancel could be put
  // under another payer's signed input.
  if (TokenVin.Puk != base_.Vin[0].Puk) return cfg::ERROR_sign_fail;
  if (Book) {
    // The owner is worked out once and put through AddrKey, the form in which the book's Address
    // is compared.
    std::string owner = AddrKey(TokenVinAddr(env, TokenVin));
    for (const std::string& id : OrderIDs) {
      auto o = Book->FindOrder(id);
      // An id that the book does not find is let through, so cancelling an order that has already
      // left the book still passes. One found order of another owner refuses the whole cancel.
      if (o && o->Address != owner) return cfg::ERROR_token_invalid_order_id;
    }
  }
  return Error();
}

TxItemCountMap TxTokenCancelOrder::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

nlohmann::json TxTokenCancelOrder::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["token_vin"] = TokenVin.ConversionVO(env);
  nlohmann::json ids = nlohmann::json::array();
  for (const std::string& id : OrderIDs) ids.push_back(utils::Hex(id));
  j["ids"] = ids;
  return j;
}

Result<std::string> TxTokenCancelOrder::Proto() {
  protos::TxTokenCancelOrder rec;
  base_.ToRecord(rec.TxBase.emplace());
  ToVinRecord(TokenVin, rec.TokenVin.emplace());
  // The list keeps its order, which the token signature depends on.
  rec.OrderIds = OrderIDs;
  return rec.Marshal();
}

Result<std::shared_ptr<TxTokenCancelOrder>> ParseTokenCancelOrder(const std::string& bytes) {
  protos::TxTokenCancelOrder rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  if (!rec.TxBase || !rec.TokenVin) return Fail(cfg::ERROR_tx_check_fail);
  auto t = std::make_shared<TxTokenCancelOrder>(TxBase::FromRecord(*rec.TxBase));
  t->TokenVin.Puk = rec.TokenVin->GetPuk();
  t->TokenVin.Sign = rec.TokenVin->GetSign();
  // Book is not part of the record and stays null after parsing, so CheckSign compares owners only
  // once a book has been set.
  t->OrderIDs = rec.OrderIds;
  return t;
}

}  // namespace wuzo_chain::mining
