/*
 * Turns a wallet request into a signed token transaction that is entered as pending for its payer.
 * Each builder runs the same path: decode the text parameters, check what the owner can spend, let
 * PayerVin prepare the gas input, fill the shared base fields, then hand over to SignLockToken.
 * That last step needs the base input and the payload in place, because it finds the signing key
 * through the input's public key and signs what it is given. Errors come back as a failed Result,
 * and the pending entry is made only at the very end, so a refused request leaves none behind.
 */
#include "wuzo_chain/mining/exchange/token_builders.h"

#include <nlohmann/json.hpp>

#include "platform/bigint/decimal.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

// Gives raw bytes, so "4a" becomes the single byte 4 * 16 + 10 = 74. Odd length or a character
// outside the hex digits yields nullopt, while empty text succeeds with an empty string. The order
// builder relies on that: an empty token id stands for the base coin.
std::optional<std::string> Unhex(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Parsing through BigInt lets a number that is too large be noticed instead of wrapped:
// 18446744073709551615 needs 64 bits and passes, one more needs 65 and gives nullopt.
std::optional<uint64_t> ParseU64(const std::string& s) {
  BigInt v;
  if (!BigInt::Parse(s, 10, &v) || v.BitLen() > 64) return std::nullopt;
  return v.Uint64();
}

// The common steps: the payer's input with its next nonce, the payload, the lock height.
Result<Vin> PayerVin(const TxBuilder& b, const AddressCoin* source, uint64_t gas) {
  // Only the gas has to be covered here. BuildTokenPay and BuildTokenNewOrder compare the amounts
  // they move themselves, before they call this.
  auto [spendable, item] = BuildPayVinNew(b, source, gas);
  if (spendable < gas) return Fail(cfg::ERROR_not_enough);
  return BuilderVin(b, item.Addr);
}

// Call it once on a fresh transaction: the input is appended while Vin_total is set to 1, so a
// second call would make the two disagree. Lock height, hash and signatures are left to
// SignLockToken.
void FillBase(TxBase& base, uint64_t cls, Vin in, uint64_t gas, const std::string& comment) {
  base.Type = cls;
  base.Vin_total = 1;
  base.Vin.push_back(std::move(in));
  base.Gas = gas;
  base.Payload = comment;
}

// Signs at the first free lock height from the chain's height + 300, the owner's token input
// in every attempt after the base input, and locks the transaction for its payer.
template <class T>
Result<TxRef> SignLockToken(const TxBuilder& b, std::shared_ptr<T> tx, const std::string& pwd) {
  auto* ks = b.env.Keystore();
  if (!ks) return Fail(cfg::ERROR_public_key_not_exist);
  // The key is looked up by the public key in the first base input, so FillBase must have run
  // before; a wrong password surfaces here at the latest, ahead of any change to the transaction.
  auto [unused, prk, err] = ks->GetKeyByPuk(utils::String2bytes(tx->GetVin()[0].Puk), pwd);
  if (err) return Fail(err);
  uint64_t height = b.env.Chain ? b.env.Chain->CurrentBlock() : 0;
  // Raising the lock height by one per round gives the transaction new content to sign. With the
  // chain at height 1000 the rounds try 1300 up to 11299.
  for (uint64_t i = 0; i < 10000; i++) {
    TxBase& base = tx->Base();
    base.LockHeight = height + cfg::Wallet_tx_lockHeight + i;
    // The hash of the previous round belongs to another lock height and must not be carried into
    // this one.
    base.Hash.clear();
    auto sig = tx->GetSign(prk, 0);
    if (!sig) return Fail(cfg::ERROR_sign_fail);
    tx->SetSign(0, *sig);
    // Compiled in just for transaction types with a TokenVin member, such as new orders and
    // cancels. The token signature is renewed each round because the lock height has changed since
    // the last one.
    if constexpr (requires { tx->TokenVin; }) {
      auto own = tx->GetTokenSign(prk);
      if (!own) return Fail(cfg::ERROR_sign_fail);
      tx->TokenVin.Sign = std::move(*own);
    }
    // Built after lock height and signatures are set, as the lookups below must concern this
    // round's final transaction.
    tx->BuildHash();
    if (tx->CheckHashExist(b.env) || SignedDigestSeenTx(b.env, *tx, height)) continue;
    // The checks above go through the environment; this one asks the lock cache whether the payer
    // already holds an entry with the same signed digest, in which case the next height is tried.
    if (b.locks.HoldsSignedDigest(tx->GetVin()[0].GetPukToAddr(b.env), SignedDigestOf(*tx))) {
      continue;
    }
    // From here on the lock cache holds the transaction, so nothing that can fail may follow.
    b.locks.AddLockTx(b.env, tx);
    return TxRef(tx);
  }
  return Fail(cfg::ERROR_tx_lockheight);
}

}  // namespace

Result<double> OrderPrice(const TxEnv& env, const std::string& tokenBID, const BigInt& a,
                          const BigInt& b) {
  // Token A's amount is the divisor, so zero is refused before the division.
  if (a.Sign() == 0) return Fail(cfg::ERROR_amount_zero);
  unsigned places = 0;
  if (!tokenBID.empty()) {
    // A missing database is turned into a failed lookup instead of an error for the caller, so it
    // ends at 2 places just like an unreadable record.
    auto info = env.LevelTempDB ? FindTokenInfo(*env.LevelTempDB, tokenBID)
                                : Result<TokenInfo>(Fail(cfg::ERROR_db_not_exist));
    // The cap of 1000 keeps a huge stored accuracy from being cut by the cast or asking for an
    // enormous division. With accuracy 2, 10 of token B for 4 of token A gives 2.5.
    places = !info ? 2 : static_cast<unsigned>(std::min<uint64_t>(info->Accuracy, 1000));
  }
  auto price = platform::bigint::RoundedQuotient(b, a, places);
  if (!price) return Fail(ErrTokenPrice);
  return *price;
}

Result<TxRef> BuildTokenPublish(const TxBuilder& b, const AddressCoin* source, uint64_t gas,
                                const std::string& pwd, const std::string& comment,
                                const std::vector<std::string>& params) {
  if (params.size() < 5) return Fail(cfg::ERROR_params_not_enough);
  BigInt supply;
  auto accuracy = ParseU64(params[3]);
  if (!BigInt::Parse(params[2], 10, &supply) || !accuracy) return Fail(cfg::ERROR_params_fail);
  if (supply < cfg::Witness_token_supply_min) return Fail(cfg::ERROR_token_min_fail);
  if (supply.BitLen() > 64) return Fail(cfg::ERROR_params_fail);
  AddressCoin owner;
  if (params[4].empty()) {
    auto* ks = b.env.Keystore();
    auto coinbase = ks ? ks->GetCoinbase() : nullptr;
    if (!coinbase) return Fail(cfg::ERROR_public_key_not_exist);
    owner = coinbase->Addr;
  } else {
    auto a = keystore::v2::coin_address::AddressFromB58StringChecked(params[4]);
    if (!a) return Fail(cfg::ERROR_params_fail);
    owner = *a;
  }
  auto in = PayerVin(b, source, gas);
  if (!in) return Fail(in.error());
  auto tx = std::make_shared<TxTokenPublish>();
  FillBase(tx->Base(), cfg::Wallet_tx_type_token_publish, std::move(*in), gas, comment);
  tx->Token_name = params[0];
  tx->Token_symbol = params[1];
  tx->Token_supply = supply;
  tx->Token_accuracy = *accuracy;
  tx->Token_Vout_total = 1;
  Vout& out = tx->Token_Vout.emplace_back();
  // The conversion loses nothing, since supplies above 64 bits were refused earlier. The whole
  // supply goes to the owner in this one output, which CountTokenPublishes later credits under the
  // transaction's hash as token id.
  out.Value = supply.Uint64();
  out.Address = owner;
  return SignLockToken(b, tx, pwd);
}

Result<TxRef> BuildTokenPay(const TokenContext& c, const TxBuilder& b, const AddressCoin* source,
                            const AddressCoin* dest, uint64_t amount, uint64_t gas,
                            uint64_t frozenHeight, const std::string& pwd,
                            const std::string& comment, const std::vector<std::string>& params) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  auto token = Unhex(params[0]);
  if (!token || !source || !dest) return Fail(cfg::ERROR_params_fail);
  // Stored balance less order locks and pending amounts, so tokens tied up elsewhere cannot be
  // paid out again.
  auto have = SpendableToken(c, *token, *source);
  if (!have) return Fail(have.error());
  if (*have < BigInt::FromUint64(amount)) return Fail(cfg::ERROR_token_not_enough);
  auto* ks = b.env.Keystore();
  // Without a keystore the default pair has found == false, so both cases end in the same error
  // below.
  auto [puk, found] = ks ? ks->GetPukByAddr(*source) : std::pair<keystore::adapter::Bytes, bool>();
  if (!found) return Fail(cfg::ERROR_public_key_not_exist);
  auto in = PayerVin(b, source, gas);
  if (!in) return Fail(in.error());
  auto tx = std::make_shared<TxTokenPay>();
  FillBase(tx->Base(), cfg::Wallet_tx_type_token_payment, std::move(*in), gas, comment);
  tx->Token_txid = *token;
  tx->Token_Vin_total = 1;
  tx->Token_Vin.emplace_back().Puk = std::string(puk.begin(), puk.end());
  tx->Token_Vout_total = 1;
  Vout& out = tx->Token_Vout.emplace_back();
  out.Value = amount;
  out.Address = *dest;
  out.FrozenHeight = frozenHeight;
  return SignLockToken(b, tx, pwd);
}

Result<TxRef> BuildTokenNewOrder(const TokenContext& c, const TxBuilder& b,
                                 const AddressCoin* source, uint64_t gas, const std::string& pwd,
                                 const std::string& comment,
                                 const std::vector<std::string>& params) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  if (!source) return Fail(cfg::ERROR_params_fail);
  // With exceptions switched off, malformed text yields a discarded value, which is not an object
  // and is refused on the next line.
  auto j = nlohmann::json::parse(params[0], nullptr, false);
  if (!j.is_object()) return Fail(cfg::ERROR_params_fail);
  auto ta = Unhex(j.value("ta_id", std::string()));
  auto tb = Unhex(j.value("tb_id", std::string()));
  auto aIt = j.find("ta_a"), bIt = j.find("tb_a");
  // Amounts must be unsigned JSON integers: -5, 1.5 and "7" in quotes are all refused. A missing
  // id is no error, because it decodes to the empty id of the base coin.
  if (!ta || !tb || aIt == j.end() || bIt == j.end() || !aIt->is_number_unsigned() ||
      !bIt->is_number_unsigned()) {
    return Fail(cfg::ERROR_params_fail);
  }
  auto* ks = b.env.Keystore();
  auto [puk, found] = ks ? ks->GetPukByAddr(*source) : std::pair<keystore::adapter::Bytes, bool>();
  if (!found) return Fail(cfg::ERROR_public_key_not_exist);
  auto tx = std::make_shared<TxTokenNewOrder>();
  tx->TokenAID = *ta;
  tx->TokenBID = *tb;
  tx->TokenAAmount = BigInt::FromUint64(aIt->get<uint64_t>());
  tx->TokenBAmount = BigInt::FromUint64(bIt->get<uint64_t>());
  tx->Buy = j.value("buy", false);
  tx->TokenVin.Puk = std::string(puk.begin(), puk.end());
  auto price = OrderPrice(b.env, tx->TokenBID, tx->TokenAAmount, tx->TokenBAmount);
  if (!price) return Fail(price.error());
  tx->Price = *price;
  if (Error e = CheckOrderValue(tx->TokenAAmount, tx->TokenBAmount, tx->Price, tx->Buy)) {
    return Fail(e);
  }
  // A buyer pays with token B and a seller with token A, the same choice OrderLock makes when the
  // order is checked. Buying 100 A for 250 B needs 250 B.
  const std::string& needId = tx->Buy ? tx->TokenBID : tx->TokenAID;
  const BigInt& need = tx->Buy ? tx->TokenBAmount : tx->TokenAAmount;
  auto have = SpendableToken(c, needId, *source);
  if (!have) return Fail(have.error());
  BigInt avail = needId.empty() ? *have + BigInt::FromUint64(gas) : *have;
  if (avail < need) return Fail(cfg::ERROR_token_not_enough);
  auto in = PayerVin(b, source, gas);
  if (!in) return Fail(in.error());
  FillBase(tx->Base(), cfg::Wallet_tx_type_token_new_order, std::move(*in), gas, comment);
  return SignLockToken(b, tx, pwd);
}

Result<TxRef> BuildTokenCancelOrder(const TokenContext& c, const TxBuilder& b,
                                    const AddressCoin* source, uint64_t gas, const std::string& pwd,
                                    const std::string& comment,
                                    const std::vector<std::string>& params) {
  if (params.empty()) return Fail(cfg::ERROR_params_not_enough);
  if (!source) return Fail(cfg::ERROR_params_fail);
  auto j = nlohmann::json::parse(params[0], nullptr, false);
  if (!j.is_object() || !j.contains("ids") || !j["ids"].is_array()) {
    return Fail(cfg::ERROR_params_fail);
  }
  auto tx = std::make_shared<TxTokenCancelOrder>();
  tx->Book = c.book;
  for (const auto& v : j["ids"]) {
    // One entry that is not hex text fails the whole request, so no partial cancel is built.
    auto id = v.is_string() ? Unhex(v.get<std::string>()) : std::nullopt;
    if (!id) return Fail(cfg::ERROR_params_fail);
    auto o = c.book ? c.book->FindOrder(*id) : std::nullopt;
    // Only an order the book knows in another state is refused; an id the book does not find
    // passes this step.
    if (o && o->State != OrderStateNormal) return Fail(cfg::ERROR_token_invalid_order_id);
    tx->OrderIDs.push_back(std::move(*id));
  }
  auto* ks = b.env.Keystore();
  auto [puk, found] = ks ? ks->GetPukByAddr(*source) : std::pair<keystore::adapter::Bytes, bool>();
  if (!found) return Fail(cfg::ERROR_public_key_not_exist);
  tx->TokenVin.Puk = std::string(puk.begin(), puk.end());
  auto in = PayerVin(b, source, gas);
  if (!in) return Fail(in.error());
  FillBase(tx->Base(), cfg::Wallet_tx_type_token_cancel_order, std::move(*in), gas, comment);
  return SignLockToken(b, tx, pwd);
}

}  // namespace wuzo_chain::mining
