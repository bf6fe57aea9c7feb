/*
 * Builds, signs, checks and converts the two token transactions, one that publishes a token and
 * one that moves it. In both, Serialize gives the bytes that BuildHash turns into the id, and
 * GetWaitSign gives the bytes that GetSign signs, so a new field has to reach both methods as well
 * as Proto and its Parse function. The base part holds the one input that pays the gas and has no
 * outputs; token amounts stay in the Token_ fields. CheckSign tests the base part's shape before
 * it verifies a signature.
 */
#include "wuzo_chain/mining/exchange/transaction_token.h"

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_token_pay.rec.h"
#include "wuzo_chain/protos/tx_token_publish.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::bigint::FromMagnitude;
using platform::bigint::MagnitudeBytes;
using platform::error::Fail;

namespace {

// Writes exactly eight bytes, lowest first, whatever the size of v: 258 becomes 02 01 and six zero
// bytes. Ids and signatures are made over these bytes, so neither width nor order may change.
void PutU64LE(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

void ToVoutRecord(const mining::Vout& v, protos::Vout& r) {
  r.Value = v.Value;
  r.Address = AddrKey(v.Address);
  r.FrozenHeight = v.FrozenHeight;
}

// Reverses ToVoutRecord field by field; a new output field needs a line in both, or it is lost
// between Proto and parsing.
mining::Vout FromVoutRecord(const protos::Vout& r) {
  mining::Vout v;
  v.Value = r.Value;
  const std::string& a = r.GetAddress();
  v.Address = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  v.FrozenHeight = r.FrozenHeight;
  return v;
}

nlohmann::json VoutsJSON(const std::vector<mining::Vout>& vouts) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& v : vouts) {
    out.push_back({{"value", v.Value},
                   {"address", v.Address.B58String()},
                   {"frozen_height", v.FrozenHeight}});
  }
  return out;
}

Error CheckBaseShape(const TxBase& b) {
  // The size test comes first because the next line reads Vin[0].
  if (b.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (b.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // The count and the list are separate fields, and one can be set without the other, so both must
  // be empty.
  if (b.Vout_total != 0 || !b.Vout.empty()) return cfg::ERROR_pay_vout_too_much;
  return Error();
}

}  // namespace

// ---- publish

std::string TxTokenPublish::Tail() const {
  // Serialize and GetWaitSign both end with this tail, so the id and the signature cover the same
  // token fields in the same order.
  std::string out = Token_name + Token_symbol + MagnitudeBytes(Token_supply);
  PutU64LE(out, Token_accuracy);
  PutU64LE(out, Token_Vout_total);
  for (const auto& v : Token_Vout) v.AppendSerialized(out);
  return out;
}

void TxTokenPublish::BuildHash() {
  // An id that is already set is kept, so a field changed afterwards does not reach it unless Hash
  // is emptied first.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_token_publish, Serialize());
}

std::string TxTokenPublish::Serialize() { return base_.Serialize() + Tail(); }

std::optional<std::string> TxTokenPublish::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  // If the base part has no message for this index, the result stays empty; the tail alone is
  // never returned for signing.
  if (msg) msg->append(Tail());
  return msg;
}

std::optional<std::string> TxTokenPublish::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error TxTokenPublish::CheckSign(const TxEnv& env) {
  // A publish with no input, or with two, ends here with ERROR_pay_vin_too_much, before any
  // signature is verified.
  if (Error e = CheckBaseShape(base_)) return e;
  if (Error e = VerifyVinSigns(env, *this)) return e;
  if (Token_Vout.empty()) return cfg::ERROR_tx_check_fail;
  return Error();
}

TxItemCountMap TxTokenPublish::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  // The gas is the one amount handed over; the token supply and outputs are not counted in this
  // map.
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

nlohmann::json TxTokenPublish::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["token_name"] = BytesAsText(Token_name);
  j["token_symbol"] = BytesAsText(Token_symbol);
  // The supply is a big integer and goes out as decimal text, so a value above 64 bits keeps all
  // its digits.
  j["token_supply"] = Token_supply.Text(10);
  j["token_accuracy"] = Token_accuracy;
  j["token_vout_total"] = Token_Vout_total;
  j["token_vout"] = VoutsJSON(Token_Vout);
  return j;
}

Result<std::string> TxTokenPublish::Proto() {
  protos::TxTokenPublish rec;
  base_.ToRecord(rec.TxBase.emplace());
  // Cleared in the record and not in base_, so the bytes do not depend on the gas used while the
  // object keeps its own value. The parser sets it to 0 as well.
  rec.TxBase->GasUsed = 0;
  rec.TokenName = Token_name;
  rec.TokenSymbol = Token_symbol;
  rec.TokenSupply = MagnitudeBytes(Token_supply);
  rec.TokenAccuracy = Token_accuracy;
  rec.Token_VoutTotal = Token_Vout_total;
  for (const auto& v : Token_Vout) ToVoutRecord(v, rec.Token_Vout.emplace_back());
  return rec.Marshal();
}

Result<std::shared_ptr<TxTokenPublish>> ParseTokenPublish(const std::string& bytes) {
  protos::TxTokenPublish rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  // The base part is read without a further test below, so a record that lacks it has to stop
  // here.
  if (!rec.TxBase) return Fail(cfg::ERROR_tx_check_fail);
  auto t = std::make_shared<TxTokenPublish>(TxBase::FromRecord(*rec.TxBase));
  t->Base().GasUsed = 0;
  t->Token_name = rec.TokenName;
  t->Token_symbol = rec.TokenSymbol;
  t->Token_supply = FromMagnitude(rec.GetTokenSupply());
  t->Token_accuracy = rec.TokenAccuracy;
  t->Token_Vout_total = rec.Token_VoutTotal;
  for (const auto& r : rec.Token_Vout) t->Token_Vout.push_back(FromVoutRecord(r));
  return t;
}

// ---- pay

void TxTokenPay::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_token_payment, Serialize());
}

std::string TxTokenPay::Serialize() {
  std::string out = base_.Serialize();
  out.append(Token_txid);
  PutU64LE(out, Token_Vin_total);
  // A token input goes in through AppendSerialized here, while GetWaitSign takes just its key.
  for (const auto& v : Token_Vin) v.AppendSerialized(out);
  PutU64LE(out, Token_Vout_total);
  for (const auto& v : Token_Vout) v.AppendSerialized(out);
  return out;
}

std::optional<std::string> TxTokenPay::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (!msg) return msg;
  msg->append(Token_txid);
  PutU64LE(*msg, Token_Vin_total);
  // The signed bytes name a token input by its key alone, so a signature or nonce placed in it
  // would not break the base signature. CheckSign therefore insists that both are absent.
  for (const auto& v : Token_Vin) msg->append(v.Puk);
  PutU64LE(*msg, Token_Vout_total);
  for (const auto& v : Token_Vout) v.AppendSerialized(*msg);
  return msg;
}

std::optional<std::string> TxTokenPay::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error TxTokenPay::CheckSign(const TxEnv& env) {
  // Both lists need exactly one entry before the lines below index them. One base input with two
  // token inputs gives this error even when the nonce is zero as well.
  if (base_.Vin.size() != 1 || Token_Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (Error e = CheckBaseShape(base_)) return e;
  if (!Token_Vin[0].Sign.empty() || Token_Vin[0].Nonce.Sign() != 0) return cfg::ERROR_sign_fail;
  // The token input has no signature of its own, so the base input's signature must speak for the
  // token owner. With another key here, a payer could name tokens that someone else holds.
  if (Token_Vin[0].Puk != base_.Vin[0].Puk) return cfg::ERROR_sign_fail;
  if (Error e = VerifyVinSigns(env, *this)) return e;
  // Runs last, so the store is read only for a payment whose signature holds; without a store the
  // id is not looked up.
  if (env.LevelTempDB) return CheckTokenId(*env.LevelTempDB, Token_txid);
  return Error();
}

TxItemCountMap TxTokenPay::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

BigInt TxTokenPay::TokenTotal() const {
  BigInt total;
  // Each output is widened before it is added: two outputs of 2^63 give 2^64, where a uint64_t sum
  // would come back to 0.
  for (const auto& v : Token_Vout) total = total + BigInt::FromUint64(v.Value);
  return total;
}

nlohmann::json TxTokenPay::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["token_txid"] = utils::Hex(Token_txid);
  j["token_vin_total"] = Token_Vin_total;
  nlohmann::json vins = nlohmann::json::array();
  for (const auto& v : Token_Vin) vins.push_back(v.ConversionVO(env));
  j["token_vin"] = vins;
  j["token_vout_total"] = Token_Vout_total;
  j["token_vout"] = VoutsJSON(Token_Vout);
  // The payment knows its token by id alone, so these keys are present with blank values.
  j["token_name"] = "";
  j["token_symbol"] = "";
  j["token_supply"] = 0;
  j["token_publish_txid"] = "";
  return j;
}

Result<std::string> TxTokenPay::Proto() {
  protos::TxTokenPay rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.TxBase->GasUsed = 0;
  rec.Token_Txid = Token_txid;
  rec.Token_VinTotal = Token_Vin_total;
  // The signature and nonce are recorded even though CheckSign wants them empty. A parsed payment
  // thus still shows CheckSign what the sender put there.
  for (const auto& v : Token_Vin) {
    protos::Vin& r = rec.Token_Vin.emplace_back();
    r.Puk = v.Puk;
    r.Sign = v.Sign;
    r.Nonce = MagnitudeBytes(v.Nonce);
  }
  rec.Token_VoutTotal = Token_Vout_total;
  for (const auto& v : Token_Vout) ToVoutRecord(v, rec.Token_Vout.emplace_back());
  return rec.Marshal();
}

Result<std::shared_ptr<TxTokenPay>> ParseTokenPay(const std::string& bytes) {
  protos::TxTokenPay rec;
  if (Error e = rec.Unmarshal(std::string_view(bytes))) return Fail(e);
  if (!rec.TxBase) return Fail(cfg::ERROR_tx_check_fail);
  auto t = std::make_shared<TxTokenPay>(TxBase::FromRecord(*rec.TxBase));
  t->Base().GasUsed = 0;
  t->Token_txid = rec.GetToken_Txid();
  t->Token_Vin_total = rec.Token_VinTotal;
  // Inputs are taken as they stand, whatever their number; judging them is left to CheckSign.
  for (const auto& r : rec.Token_Vin) {
    mining::Vin& v = t->Token_Vin.emplace_back();
    v.Puk = r.GetPuk();
    v.Sign = r.GetSign();
    v.Nonce = FromMagnitude(r.GetNonce());
  }
  t->Token_Vout_total = rec.Token_VoutTotal;
  for (const auto& r : rec.Token_Vout) t->Token_Vout.push_back(FromVoutRecord(r));
  return t;
}

}  // namespace wuzo_chain::mining
