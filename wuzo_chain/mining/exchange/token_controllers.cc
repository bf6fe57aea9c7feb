/*
 * Connects the token transaction classes to the node: building and parsing them, checking them
 * against what an owner can spend, and applying a block's effects to the stored balances and
 * locks. An empty token id means the base coin throughout. Balances are read from LevelTempDB and
 * order locks from LevelDB, so placing or cancelling an order changes a lock and leaves the
 * balance alone. The controllers are thin: each keeps a copy of the TokenContext and forwards to a
 * builder or to one of the Count functions, which collect the changes of a whole block before
 * applying them. TokenBlockFunds does the check across a block, carrying the remaining amounts
 * from one transaction to the next.
 */
#include "wuzo_chain/mining/exchange/token_controllers.h"

#include <map>

#include "platform/bigint/decimal.h"
#include "quellnet/engine/log.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/exchange/token_builders.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

// Keeps block order and skips null entries. The pointers are borrowed from block.Txs and stay
// valid only as long as the block holds its transactions.
template <class T>
std::vector<T*> OfClass(const BlockHeadVO& block, uint64_t cls) {
  std::vector<T*> out;
  for (const TxRef& t : block.Txs) {
    if (!t || t->Class() != cls) continue;
    // The class number alone is not trusted for the cast: an object of another C++ type is left
    // out.
    if (auto* x = dynamic_cast<T*>(t.get())) out.push_back(x);
  }
  return out;
}

// Hands the error back unchanged, so a caller can wrap its result in one expression; the log line
// is extra and is dropped when there is no logger.
Error LogCountError(const char* what, const Error& err) {
  if (!err) return err;
  if (auto* l = quellnet::engine::Log()) l->Error("count %s failed: %s", what, err.Text());
  return err;
}

// The caller must have made sure that LevelTempDB is set.
Result<BigInt> BaseCoinBalance(const TxEnv& env, const AddressCoin& addr) {
  // Asked only for its read error. Whether the key exists is not looked at, so an address without
  // a record goes on to the balance lookup.
  auto has = env.LevelTempDB->Has(db::AddrValueBigKey(addr));
  if (!has) return Fail(has.error());
  return BigInt::FromUint64(db::GetNotSpendBalance(*env.LevelTempDB, addr).second);
}

// Stored balance less the lock.
Result<BigInt> Unlocked(const TxEnv& env, std::string_view tokenId, const AddressCoin& addr) {
  // Both databases are needed, one for the balance and the other for the lock.
  if (!env.LevelTempDB || !env.LevelDB) return Fail(cfg::ERROR_db_not_exist);
  Result<BigInt> bal = tokenId.empty()
                           ? BaseCoinBalance(env, addr)
                           : ReadAmount(*env.LevelTempDB, TokenNotSpendBalanceKey(tokenId, addr));
  if (!bal) return bal;
  auto locked = ReadAmount(*env.LevelDB, TokenLockKey(tokenId, addr));
  if (!locked) return Fail(locked.error());
  // Not clamped: a lock above the balance gives a negative amount. SpendableToken turns that into
  // zero, while TokenBlockFunds works with the figure as it is.
  return *bal - *locked;
}

const Error ErrNoChain = Error::New("no chain to build on");

// Builds with the node's chain's own locks: its nonces and pending entries.
template <class F>
Result<TxRef> WithBuilder(const TokenContext& c, F build) {
  Chain* chain = MiningChain(*c.env);
  if (!chain || !chain->Balance) return Fail(ErrNoChain);
  // The builder refers to the chain's own lock cache, so nonces and pending entries made through
  // it are seen by the next build. It lives only for this call, and build must not keep a
  // reference to it.
  TxBuilder b{*c.env, chain->Balance->cacheTxlock, c.pending};
  return build(b);
}

// Publishing creates a token and spends none, so the only cost is gas and there is no token
// balance to compare in CheckMultiplePayments.
class TokenPublishController : public TxController {
 public:
  explicit TokenPublishController(TokenContext c) : c_(std::move(c)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin* payer, const AddressCoin* receiver,
                        uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                        const std::string& pwd, const std::string& comment,
                        const std::vector<std::string>& params) override {
    (void)receiver;
    (void)amount;
    (void)frozenHeight;
    // Capturing by reference is fine because WithBuilder runs the lambda before BuildTx returns.
    return WithBuilder(c_, [&](const TxBuilder& b) {
      return BuildTokenPublish(b, payer, gas, pwd, comment, params);
    });
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override {
    return LogCountError("token publish", CountTokenPublishes(c_, block));
  }
  TxRef Factory() override { return std::make_shared<TxTokenPublish>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    // No bytes gives a successful Result holding an empty TxRef, so a caller has to test the
    // reference as well as the error.
    if (!bytes) return TxRef();
    auto t = ParseTokenPublish(*bytes);
    if (!t) return Fail(t.error());
    return TxRef(*t);
  }

 private:
  TokenContext c_;
};

// Moves an existing token from one owner to the outputs. The check here looks at a single payment
// against the owner's spendable amount; several payments in one block are weighed together by
// TokenBlockFunds.
class TokenPaymentController : public TxController {
 public:
  explicit TokenPaymentController(TokenContext c) : c_(std::move(c)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin* payer, const AddressCoin* receiver,
                        uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                        const std::string& pwd, const std::string& comment,
                        const std::vector<std::string>& params) override {
    (void)receiver;
    (void)amount;
    (void)frozenHeight;
    return WithBuilder(c_, [&](const TxBuilder& b) {
      return BuildTokenPay(c_, b, payer, receiver, amount, gas, frozenHeight, pwd, comment, params);
    });
  }
  Error CheckMultiplePayments(TxItr& tx) override {
    auto* p = dynamic_cast<TxTokenPay*>(&tx);
    // Exactly one token input is accepted, because the counting charges the whole total to
    // Token_Vin[0].
    if (!p || p->Token_Vin.size() != 1) return cfg::ERROR_token_not_enough;
    BigInt total = p->TokenTotal();
    // A total of 2^64 or more is refused before the balance is looked up; two outputs of 2^63
    // would already add up to that.
    if (total.BitLen() > 64) return cfg::ERROR_token_not_enough;
    auto have = SpendableToken(c_, p->Token_txid, TokenVinAddr(*c_.env, p->Token_Vin[0]));
    if (!have) return have.error();
    return *have >= total ? Error() : cfg::ERROR_token_not_enough;
  }
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override {
    return LogCountError("token payment", CountTokenPayments(c_, block));
  }
  TxRef Factory() override { return std::make_shared<TxTokenPay>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    if (!bytes) return TxRef();
    auto t = ParseTokenPay(*bytes);
    if (!t) return Fail(t.error());
    return TxRef(*t);
  }

 private:
  TokenContext c_;
};

// Places an order by locking the side the owner pays with. The balance itself stays as it is until
// a swap order settles the trade.
class TokenNewOrderController : public TxController {
 public:
  explicit TokenNewOrderController(TokenContext c) : c_(std::move(c)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin* payer, const AddressCoin* receiver,
                        uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                        const std::string& pwd, const std::string& comment,
                        const std::vector<std::string>& params) override {
    (void)receiver;
    (void)amount;
    (void)frozenHeight;
    return WithBuilder(c_, [&](const TxBuilder& b) {
      return BuildTokenNewOrder(c_, b, payer, gas, pwd, comment, params);
    });
  }
  Error CheckMultiplePayments(TxItr& tx) override {
    auto* o = dynamic_cast<TxTokenNewOrder*>(&tx);
    if (!o) return cfg::ERROR_token_not_enough;
    // Uses the same OrderLock as TokenBlockFunds, so the single check and the block check agree on
    // token, owner and amount.
    AddrToken need = OrderLock(*c_.env, *o);
    auto have = SpendableToken(c_, need.TokenId, need.Addr);
    if (!have) return have.error();
    // The payer is the owner, so the gas of this very order counts as available base coin.
    BigInt avail = need.TokenId.empty() ? *have + BigInt::FromUint64(o->GetGas()) : *have;
    return avail >= need.Value ? Error() : cfg::ERROR_token_not_enough;
  }
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override {
    return LogCountError("token new order", CountTokenNewOrders(c_, block));
  }
  TxRef Factory() override { return std::make_shared<TxTokenNewOrder>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    if (!bytes) return TxRef();
    auto t = ParseTokenNewOrder(*bytes);
    if (!t) return Fail(t.error());
    return TxRef(*t);
  }

 private:
  TokenContext c_;
};

// Swap orders carry the results of matching into a block. They come from no wallet request, so
// this controller has work to do only in parsing and counting.
class TokenSwapOrderController : public TxController {
 public:
  explicit TokenSwapOrderController(TokenContext c) : c_(std::move(c)) {}
  // Only the matching pass builds swap orders.
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    // An empty reference without an error, so a caller must not take success to mean that a
    // transaction exists.
    return TxRef();
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override {
    return LogCountError("token swap order", CountTokenSwapOrders(c_, block));
  }
  TxRef Factory() override { return std::make_shared<TxTokenSwapOrder>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    if (!bytes) return TxRef();
    auto t = ParseTokenSwapOrder(*bytes);
    if (!t) return Fail(t.error());
    return TxRef(*t);
  }

 private:
  TokenContext c_;
};

// Releases the locks of existing orders. Nothing is spent except gas, hence the empty payment
// check.
class TokenCancelOrderController : public TxController {
 public:
  explicit TokenCancelOrderController(TokenContext c) : c_(std::move(c)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin* payer, const AddressCoin* receiver,
                        uint64_t amount, uint64_t gas, uint64_t frozenHeight,
                        const std::string& pwd, const std::string& comment,
                        const std::vector<std::string>& params) override {
    (void)receiver;
    (void)amount;
    (void)frozenHeight;
    return WithBuilder(c_, [&](const TxBuilder& b) {
      return BuildTokenCancelOrder(c_, b, payer, gas, pwd, comment, params);
    });
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override {
    return LogCountError("token cancel order", CountTokenCancelOrders(c_, block));
  }
  // The order book is attached here and in ParseProto, matching what BuildTokenCancelOrder does,
  // so a cancel has it whichever of these ways it was made.
  TxRef Factory() override {
    auto t = std::make_shared<TxTokenCancelOrder>();
    t->Book = c_.book;
    return t;
  }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    if (!bytes) return TxRef();
    auto t = ParseTokenCancelOrder(*bytes);
    if (!t) return Fail(t.error());
    (*t)->Book = c_.book;
    return TxRef(*t);
  }

 private:
  TokenContext c_;
};

}  // namespace

// Gives the amount an order ties up, taken from the order's own figures and not from its price.
// Buying 100 A for 250 B locks 250 B; selling 100 A for 250 B locks 100 A. The owner is derived
// from the token input.
AddrToken OrderLock(const TxEnv& env, TxTokenNewOrder& o) {
  AddressCoin owner = TokenVinAddr(env, o.TokenVin);
  if (o.Buy) return {o.TokenBID, owner, o.TokenBAmount};
  return {o.TokenAID, owner, o.TokenAAmount};
}

// A balance of 100 with 30 locked and 80 pending would leave -10 and is reported as 0, so callers
// can compare without handling negative amounts. Read errors are passed on and not taken for an
// empty balance.
Result<BigInt> SpendableToken(const TokenContext& c, std::string_view tokenId,
                              const AddressCoin& addr) {
  auto free = Unlocked(*c.env, tokenId, addr);
  if (!free) return free;
  // The pending callback is optional; without one nothing counts as pending.
  BigInt pending = c.pending ? BigInt::FromUint64(c.pending(tokenId, addr)) : BigInt();
  BigInt rest = *free - pending;
  return rest.Sign() < 0 ? BigInt() : rest;
}

// The hash of the publishing transaction becomes the token's id, used both for its record and for
// the balances it creates. Records are saved inside the loop, while the balances are summed and
// applied at the end.
Error CountTokenPublishes(const TokenContext& c, const BlockHeadVO& block) {
  const TxEnv& env = *c.env;
  auto txs = OfClass<TxTokenPublish>(block, cfg::Wallet_tx_type_token_publish);
  if (txs.empty()) return Error();
  if (!env.LevelTempDB) return cfg::ERROR_db_not_exist;
  TokenSums sums;
  for (TxTokenPublish* p : txs) {
    if (p->Token_Vout.empty()) continue;  // refused by its check; no owner to register
    if (Error e =
            SaveTokenInfo(*env.LevelTempDB, p->Token_Vout[0].Address, p->GetHash(), p->Token_name,
                          p->Token_symbol, p->Token_accuracy, p->Token_supply)) {
      return e;
    }
    for (const Vout& v : p->Token_Vout) {
      AddTokenSum(sums, p->GetHash(), v.Address, BigInt::FromUint64(v.Value));
    }
  }
  return CountToken(*env.LevelTempDB, sums);
}

// Each payment credits its outputs and debits the owner of the first token input, all summed by
// token and address. If the owner pays 40 to somebody, the sums are +40 and -40; a payment to
// oneself cancels out.
Error CountTokenPayments(const TokenContext& c, const BlockHeadVO& block) {
  const TxEnv& env = *c.env;
  auto txs = OfClass<TxTokenPay>(block, cfg::Wallet_tx_type_token_payment);
  if (txs.empty()) return Error();
  if (!env.LevelTempDB) return cfg::ERROR_db_not_exist;
  TokenSums sums;
  for (TxTokenPay* p : txs) {
    if (p->Token_Vin.empty()) continue;
    for (const Vout& v : p->Token_Vout) {
      AddTokenSum(sums, p->Token_txid, v.Address, BigInt::FromUint64(v.Value));
    }
    // One debit for the whole payment, negated so that the same sum table serves both directions.
    AddTokenSum(sums, p->Token_txid, TokenVinAddr(env, p->Token_Vin[0]), p->TokenTotal().Neg());
  }
  return CountToken(*env.LevelTempDB, sums);
}

// Needs c.book set once the block holds such an order. The book takes in each order and returns
// the amount to lock for it.
Error CountTokenNewOrders(const TokenContext& c, const BlockHeadVO& block) {
  const TxEnv& env = *c.env;
  auto txs = OfClass<TxTokenNewOrder>(block, cfg::Wallet_tx_type_token_new_order);
  if (txs.empty()) return Error();
  if (!env.LevelDB) return cfg::ERROR_db_not_exist;
  std::vector<AddrToken> locks;
  for (TxTokenNewOrder* o : txs) locks.push_back(c.book->NewOrder(env, *o));
  // The last argument gives the direction: false adds to the locks, and the swap and cancel
  // functions pass true to release them.
  return ApplyLocks(*env.LevelDB, locks, false);
}

Error CountTokenSwapOrders(const TokenContext& c, const BlockHeadVO& block) {
  const TxEnv& env = *c.env;
  auto txs = OfClass<TxTokenSwapOrder>(block, cfg::Wallet_tx_type_token_swap_order);
  if (txs.empty()) return Error();
  if (!env.LevelDB || !env.LevelTempDB) return cfg::ERROR_db_not_exist;
  // The book returns two lists: balance changes for the traders, and locks to release because the
  // orders behind them have moved on.
  auto [update, unlocked] = c.book->UpdateOrdersV3(env, txs);
  for (TxTokenSwapOrder* s : txs) c.book->RemoveTxCache(*s);
  TokenSums tokens;
  // Changes to the same address are merged first, because the writes below store absolute balances
  // and a later one would overwrite an earlier one. With a balance of 10, changes of +5 and -3
  // become one write of 12.
  std::map<std::string, std::pair<AddressCoin, BigInt>> base;
  for (const AddrToken& t : update) {
    if (!t.TokenId.empty()) {
      AddTokenSum(tokens, t.TokenId, t.Addr, t.Value);
      continue;
    }
    auto& [addr, sum] = base[AddrKey(t.Addr)];
    addr = t.Addr;
    sum = sum + t.Value;
  }
  // Every read comes before any write, so a failed one leaves the block's swap orders
  // unapplied as a whole.
  std::vector<std::pair<AddressCoin, uint64_t>> baseWrites;
  for (const auto& [key, entry] : base) {
    auto bal = BaseCoinBalance(env, entry.first);
    if (!bal) return bal.error();
    auto sum = platform::bigint::AddNonNegative(*bal, entry.second);
    // Covers both ends: a balance that would drop below zero and one that no longer fits the 64
    // bits it is stored in.
    if (!sum || sum->BitLen() > 64) return ErrTokenBalanceNegative;
    baseWrites.emplace_back(entry.first, sum->Uint64());
  }
  // Locks are released first, then token balances and base coin balances follow; an error stops
  // the sequence at that point.
  if (Error e = ApplyLocks(*env.LevelDB, unlocked, true)) return e;
  if (Error e = CountToken(*env.LevelTempDB, tokens)) return e;
  for (const auto& [addr, value] : baseWrites) {
    if (Error e = db::SetNotSpendBalance(*env.LevelTempDB, addr, value)) return e;
  }
  return Error();
}

// Collects what every cancel in the block frees and releases it in one go. No balance is written,
// since an order's lock is kept apart from the balance. Like the other order functions it needs
// c.book set when there is something to count.
Error CountTokenCancelOrders(const TokenContext& c, const BlockHeadVO& block) {
  const TxEnv& env = *c.env;
  auto txs = OfClass<TxTokenCancelOrder>(block, cfg::Wallet_tx_type_token_cancel_order);
  if (txs.empty()) return Error();
  if (!env.LevelDB) return cfg::ERROR_db_not_exist;
  std::vector<AddrToken> unlocked;
  for (TxTokenCancelOrder* x : txs) {
    auto u = c.book->CancelOrder(env, *x);
    unlocked.insert(unlocked.end(), u.begin(), u.end());
  }
  return ApplyLocks(*env.LevelDB, unlocked, true);
}

Error TokenBlockFunds::Take(TxItr& tx) { return Apply(tx, true); }

// For a transaction whose funds are not to be questioned: amounts may go negative, a failed
// balance read counts as zero, and the result is dropped. The running amounts still move, so later
// calls to Take see its effect.
void TokenBlockFunds::TakeChecked(TxItr& tx) { (void)Apply(tx, false); }

// Works in two steps: list the signed token changes of the transaction, then try them on a copy of
// the affected amounts. With check set, the first shortfall or read error ends the attempt.
Error TokenBlockFunds::Apply(TxItr& tx, bool check) {
  std::vector<AddrToken> deltas;
  switch (tx.Class()) {
    case cfg::Wallet_tx_type_token_payment: {
      auto* p = dynamic_cast<TxTokenPay*>(&tx);
      if (!p || p->Token_Vin.empty()) return cfg::ERROR_tx_check_fail;
      // The debit is listed ahead of the credits, so a payment to oneself cannot fund itself: with
      // 10 available, sending 15 fails at -5 before the 15 comes back.
      deltas.push_back({p->Token_txid, TokenVinAddr(env_, p->Token_Vin[0]), p->TokenTotal().Neg()});
      for (const Vout& v : p->Token_Vout) {
        deltas.push_back({p->Token_txid, v.Address, BigInt::FromUint64(v.Value)});
      }
      break;
    }
    case cfg::Wallet_tx_type_token_new_order: {
      auto* o = dynamic_cast<TxTokenNewOrder*>(&tx);
      if (!o) return cfg::ERROR_tx_check_fail;
      AddrToken lock = OrderLock(env_, *o);
      // A lock of the base coin is a spend of the base coin, checked with the other spends.
      if (lock.TokenId.empty()) break;
      // The running amounts hold what is free to spend, so a lock lowers them just as a payment
      // would, though the stored balance does not change.
      lock.Value = lock.Value.Neg();
      deltas.push_back(std::move(lock));
      break;
    }
    case cfg::Wallet_tx_type_swap: {
      // The base-coin sides are spends of the base coin, checked with the other spends.
      auto* s = dynamic_cast<TxSwap*>(&tx);
      if (!s) return cfg::ERROR_tx_check_fail;
      AddressCoin promoter = s->PromoterAddr(env_);
      AddressCoin receiver = s->ReceiverAddr(env_);
      // A swap can move a token in each direction: the outgoing one from promoter to receiver, the
      // incoming one back from receiver to promoter. An empty id marks a base coin side and adds
      // no change here.
      if (!s->TokenTxidOut.empty()) {
        BigInt dst = s->CalcDstAmount();
        deltas.push_back({s->TokenTxidOut, promoter, dst.Neg()});
        deltas.push_back({s->TokenTxidOut, receiver, dst});
      }
      if (!s->TokenTxidIn.empty()) {
        // A swap without an agreed amount counts as zero, so it changes nothing on this side.
        BigInt deal = s->AmountDeal.value_or(BigInt());
        deltas.push_back({s->TokenTxidIn, receiver, deal.Neg()});
        deltas.push_back({s->TokenTxidIn, promoter, deal});
      }
      if (check && env_.LevelTempDB) {
        for (const std::string* id : {&s->TokenTxidOut, &s->TokenTxidIn}) {
          if (Error e = CheckTokenId(*env_.LevelTempDB, *id)) return e;
        }
      }
      break;
    }
    // Other classes pass without touching the running amounts. What a cancel order releases, for
    // example, is therefore not available to later transactions of the same block in this check.
    default:
      return Error();
  }
  // What is left after this transaction, per key, taken over only when all of it passes.
  std::map<std::string, BigInt> after;
  for (const AddrToken& d : deltas) {
    std::string key = d.TokenId + '|' + AddrKey(d.Addr);
    auto it = after.find(key);
    if (it == after.end()) {
      // An amount already carried from an earlier transaction wins over the stored one, which does
      // not know of this block's spending yet.
      if (auto known = avail_.find(key); known != avail_.end()) {
        it = after.emplace(key, known->second).first;
      } else {
        // Pending amounts are left out, unlike in SpendableToken: this check follows the
        // transactions it is given one after another, starting from the stored state.
        auto free = Unlocked(env_, d.TokenId, d.Addr);
        if (!free) {
          if (check) return free.error();
          free = BigInt();
        }
        it = after.emplace(key, *free).first;
      }
    }
    it->second = it->second + d.Value;
    // Only a debit can fail, so receiving tokens is accepted even when the amount is still
    // negative. With 100 available, two payments of 60 leave 40 and then -20, and the second is
    // refused.
    if (check && d.Value.Sign() < 0 && it->second.Sign() < 0) return cfg::ERROR_token_not_enough;
  }
  // Reached only when every change was accepted, so a refused transaction leaves the carried
  // amounts as they were.
  for (auto& [k, v] : after) avail_[k] = std::move(v);
  return Error();
}

// Starts from the stored state on each call and follows the order of the list, so tokens received
// in one transaction can be spent by a later one but not by an earlier one.
Error CheckTokenBlockFunds(const TxEnv& env, const std::vector<TxRef>& txs) {
  TokenBlockFunds funds(env);
  for (const TxRef& t : txs) {
    if (!t) continue;
    if (Error e = funds.Take(*t)) return e;
  }
  return Error();
}

// Each controller receives its own copy of the context. Wallet_tx_type_swap gets no controller
// here, although TokenBlockFunds counts the tokens it moves.
void RegisterTokenControllers(TxCtrlRegistry& reg, TokenContext c) {
  reg.Store(cfg::Wallet_tx_type_token_publish, std::make_shared<TokenPublishController>(c));
  reg.Store(cfg::Wallet_tx_type_token_payment, std::make_shared<TokenPaymentController>(c));
  reg.Store(cfg::Wallet_tx_type_token_new_order, std::make_shared<TokenNewOrderController>(c));
  reg.Store(cfg::Wallet_tx_type_token_swap_order, std::make_shared<TokenSwapOrderController>(c));
  reg.Store(cfg::Wallet_tx_type_token_cancel_order,
            std::make_shared<TokenCancelOrderController>(c));
}

}  // namespace wuzo_chain::mining
