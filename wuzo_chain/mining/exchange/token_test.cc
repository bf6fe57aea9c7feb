/*
 * Drives publishes, payments, orders, swap steps and cancels through one or two test nodes and
 * compares balances, locks, stored orders and errors with worked values. Fixture builds signed
 * transactions, and its Count stands in for a block: it runs the token controllers, then sorts and
 * matches the book. A match moves no funds by itself; its swap order has to be taken from the book
 * and passed to a later Count. Count runs neither the signature nor the funds checks, so tests
 * call those themselves and can also count transactions that were refused.
 */
#include <gtest/gtest.h>

#include <limits>

#include "platform/clock/testing/manual_clock.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/exchange/order_book_engine.h"
#include "wuzo_chain/mining/exchange/token_builders.h"
#include "wuzo_chain/mining/exchange/token_controllers.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/protos/tx_token_order.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// The view borrows the string's bytes. A temporary key passed in lives until the end of the full
// expression, which is long enough for the signing calls here.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The first 8 bytes of a hash as 16 hex digits. They hold the transaction class with its lowest
// byte first, so class 38, which is 0x26, reads 2600000000000000.
std::string Prefix(const std::string& id) { return utils::Hex(id.substr(0, 8)); }

// A node whose key store holds seeds 1 (its coinbase), 2 (alice) and 3 (bob).
struct Fixture {
  // Declared before node, so it is constructed before the node that is made with it and destroyed
  // after it.
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  // One counter serves all payers, so no two transactions built by a fixture share a nonce, though
  // a single payer's nonces may have gaps.
  uint64_t nonce = 0;

  // Only the first seed varies. Two fixtures with different coinbases still share alice and bob,
  // so transactions built on one can be counted on the other.
  explicit Fixture(uint8_t coinbase = 1) {
    testing::TestNodeOptions o;
    o.seeds = {coinbase, 2, 3};
    node = std::move(*testing::TestNode::Make(clock, clock, o));
  }
  const TxEnv& env() { return node->Env(); }
  OrderBookEngine& book() { return dynamic_cast<OrderBookEngine&>(*node->State().oBook); }
  AddressCoin addr(uint8_t seed) { return node->Keystore().Addr(seed); }
  std::string prk(uint8_t seed) { return node->Keystore().Prk(seed); }

  // Fills the common part with a single input of the payer. It starts the input list afresh and
  // takes a new nonce at each call, so it has to run before signing.
  void Base(TxItr& tx, uint64_t cls, uint8_t payer) {
    TxBase& b = tx.Base();
    b.Type = cls;
    b.Vin_total = 1;
    b.Vin.clear();
    Vin& in = b.Vin.emplace_back();
    in.Puk = node->Keystore().Puk(payer);
    in.Nonce = BigInt::FromUint64(++nonce);
    b.Gas = 1000;
    b.LockHeight = 400;
  }
  // Signs input 0, the only one Base makes. The builders set the fields of their class before this
  // call and run BuildHash after it, when the signatures are in place. A test that changes a field
  // and still wants a valid signature has to call this again.
  void SignBase(TxItr& tx, uint8_t payer) {
    tx.Base().Hash.clear();
    tx.SetSign(0, *tx.GetSign(Span(prk(payer)), 0));
  }

  // The whole supply goes to the owner in one output, so the outputs add up to Token_supply.
  std::shared_ptr<TxTokenPublish> Publish(uint8_t owner, uint64_t supply) {
    auto t = std::make_shared<TxTokenPublish>();
    Base(*t, cfg::Wallet_tx_type_token_publish, owner);
    t->Token_name = "Gold";
    t->Token_symbol = "GLD";
    t->Token_supply = BigInt::FromUint64(supply);
    t->Token_accuracy = 8;
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = supply;
    v.Address = addr(owner);
    SignBase(*t, owner);
    t->BuildHash();
    return t;
  }
  // Makes one output to the same receiver for each value. There is no change output: the sender's
  // balance falls by the sum of the values, so paying 300 out of 1000 leaves 700.
  std::shared_ptr<TxTokenPay> Pay(const std::string& token, uint8_t from, uint8_t to,
                                  std::vector<uint64_t> values) {
    auto t = std::make_shared<TxTokenPay>();
    Base(*t, cfg::Wallet_tx_type_token_payment, from);
    t->Token_txid = token;
    t->Token_Vin_total = 1;
    t->Token_Vin.emplace_back().Puk = node->Keystore().Puk(from);
    t->Token_Vout_total = values.size();
    for (uint64_t value : values) {
      Vout& v = t->Token_Vout.emplace_back();
      v.Value = value;
      v.Address = addr(to);
    }
    SignBase(*t, from);
    t->BuildHash();
    return t;
  }
  std::shared_ptr<TxTokenNewOrder> Order(uint8_t owner, bool buy, const std::string& ta,
                                         const std::string& tb, uint64_t a, uint64_t b,
                                         double price, uint8_t payer = 0) {
    // Payer 0 stands for the owner. With another payer, the base input is signed by that payer and
    // the token input by the owner, a mix that CheckSign is expected to refuse.
    if (payer == 0) payer = owner;
    auto t = std::make_shared<TxTokenNewOrder>();
    Base(*t, cfg::Wallet_tx_type_token_new_order, payer);
    t->TokenAID = ta;
    t->TokenBID = tb;
    t->TokenAAmount = BigInt::FromUint64(a);
    t->TokenBAmount = BigInt::FromUint64(b);
    t->Price = price;
    t->Buy = buy;
    t->TokenVin.Puk = node->Keystore().Puk(owner);
    SignBase(*t, payer);
    t->TokenVin.Sign = *t->GetTokenSign(Span(prk(owner)));
    t->BuildHash();
    return t;
  }
  // The object comes from the controller's Factory, and the static cast relies on that factory
  // making a TxTokenCancelOrder. The ids are stored as given, so a test can name foreign or
  // unknown orders.
  std::shared_ptr<TxTokenCancelOrder> Cancel(uint8_t owner, std::vector<std::string> ids) {
    auto t = std::static_pointer_cast<TxTokenCancelOrder>(
        Ctrl(cfg::Wallet_tx_type_token_cancel_order)->Factory());
    Base(*t, cfg::Wallet_tx_type_token_cancel_order, owner);
    t->TokenVin.Puk = node->Keystore().Puk(owner);
    t->OrderIDs = std::move(ids);
    SignBase(*t, owner);
    t->TokenVin.Sign = *t->GetTokenSign(Span(prk(owner)));
    t->BuildHash();
    return t;
  }

  std::shared_ptr<TxController> Ctrl(uint64_t cls) {
    return GetTransactionCtrl(cls, env().Registry);
  }
  // Counts a block's token classes in ascending order, then sorts and matches.
  void Count(std::vector<TxRef> txs, uint64_t height) {
    BlockHeadVO block;
    block.Txs = std::move(txs);
    for (uint64_t cls : {cfg::Wallet_tx_type_token_publish, cfg::Wallet_tx_type_token_payment,
                         cfg::Wallet_tx_type_token_new_order, cfg::Wallet_tx_type_token_swap_order,
                         cfg::Wallet_tx_type_token_cancel_order}) {
      // No result is looked at here. A pass that refuses its block shows only in balances and
      // locks that stay as they were, which is what the tests of bad blocks read afterwards.
      Ctrl(cls)->CountBalance(nullptr, block);
    }
    node->State().oBook->handlePool();
    // The height reaches only the matching, as the block itself carries no head. The swap orders
    // made here take their lock height from it: height 3 gives 303.
    node->State().oBook->Matching(env(), height);
  }
  BigInt Token(const std::string& id, uint8_t seed) {
    return *ReadAmount(node->LevelTempDB(), TokenNotSpendBalanceKey(id, addr(seed)));
  }
  // Locks are read from the main store, while balances come from the temporary one. An empty id
  // gives the lock on the base coin.
  BigInt Locked(const std::string& id, uint8_t seed) {
    return *ReadAmount(node->LevelDB(), TokenLockKey(id, addr(seed)));
  }
  uint64_t Coin(uint8_t seed) {
    return db::GetNotSpendBalance(node->LevelTempDB(), addr(seed)).second;
  }
  // Reads the order's record straight from the store, so its final state can be checked after
  // FindOrder has stopped returning it. A missing record fails the test and gives a default
  // record.
  protos::OrderInfo Stored(const std::string& id) {
    protos::OrderInfo rec;
    auto v = node->LevelDB().Get(OrderKey(id));
    EXPECT_TRUE(v && v->has_value());
    if (v && v->has_value()) {
      EXPECT_FALSE(rec.Unmarshal(std::string_view(**v)));
    }
    return rec;
  }
};

// No error becomes an empty string, so a failed comparison prints the error's text instead of a
// bare true or false.
std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

// Follows one token through its life: alice publishes 1000, pays bob 300, sells him 100 for base
// coin, then has one more sell cancelled. Each Count builds on the state the one before it left.
TEST(TokenTest, PublishPayTradeAndCancelOnOneNode) {
  Fixture f;
  auto pub = f.Publish(2, 1000);
  EXPECT_EQ(Prefix(pub->GetHash()), "0a00000000000000");
  EXPECT_EQ(pub->GetHash().size(), 40u);
  EXPECT_EQ(Text(pub->CheckSign(f.env())), "");
  f.Count({pub}, 1);
  const std::string token = pub->GetHash();
  auto info = FindTokenInfo(f.node->LevelTempDB(), token);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Symbol, "GLD");
  EXPECT_EQ(info->Accuracy, 8u);
  EXPECT_EQ(f.Token(token, 2), BigInt(1000));
  EXPECT_EQ(FindTokenInfo(f.node->LevelTempDB(), std::string(40, 'x'))->TokenId, "");

  auto pay = f.Pay(token, 2, 3, {300});
  EXPECT_EQ(Prefix(pay->GetHash()), "0b00000000000000");
  EXPECT_EQ(Text(pay->CheckSign(f.env())), "");
  auto payCtrl = f.Ctrl(cfg::Wallet_tx_type_token_payment);
  EXPECT_EQ(Text(payCtrl->CheckMultiplePayments(*pay)), "");
  EXPECT_EQ(Text(CheckTokenBlockFunds(f.env(), {pay})), "");
  f.Count({pay}, 2);
  EXPECT_EQ(f.Token(token, 2), BigInt(700));
  EXPECT_EQ(f.Token(token, 3), BigInt(300));

  // Alice sells 100 for base coin at 1.5, then bob buys 100 at up to 2.0.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), f.addr(3), 10000));
  auto sell = f.Order(2, false, token, "", 100, 150, 1.5);
  auto buy = f.Order(3, true, token, "", 100, 200, 2.0);
  EXPECT_EQ(Prefix(sell->GetHash()), "2600000000000000");
  auto orderCtrl = f.Ctrl(cfg::Wallet_tx_type_token_new_order);
  for (auto& o : {sell, buy}) {
    EXPECT_EQ(Text(o->CheckSign(f.env())), "");
    EXPECT_EQ(Text(orderCtrl->CheckMultiplePayments(*o)), "");
  }
  f.Count({sell, buy}, 3);
  // A sell locks its token A amount and a buy its token B amount, so bob's lock is the full 200 he
  // offered, not the 150 the match will cost.
  EXPECT_EQ(f.Locked(token, 2), BigInt(100));
  EXPECT_EQ(f.Locked("", 3), BigInt(200));
  SwapTxPack pack = f.node->State().oBook->SwapTxPackage();
  ASSERT_EQ(pack.Txs.size(), 1u);
  auto swap = std::dynamic_pointer_cast<TxTokenSwapOrder>(pack.Txs[0]);
  ASSERT_TRUE(swap);
  EXPECT_EQ(Prefix(swap->GetHash()), "2700000000000000");
  EXPECT_EQ(swap->OrderID1, sell->GetHash());  // placed first: the maker
  EXPECT_EQ(swap->TokenAAmount, BigInt(100));
  // The trade runs at the maker's price: 100 at 1.5 is 150, although the buyer would have gone up
  // to 2.0.
  EXPECT_EQ(swap->TokenBAmount, BigInt(150));
  EXPECT_EQ(swap->GetLockHeight(), 303u);
  EXPECT_EQ(Text(swap->CheckSign(f.env())), "");  // signed with the coinbase key
  EXPECT_TRUE(swap->CountTxItemsNew(f.env(), 4).Nonce.empty());

  // The received block, parsed from its record form, passes the cache check.
  auto bytes = swap->Proto();
  ASSERT_TRUE(bytes);
  auto received = f.Ctrl(cfg::Wallet_tx_type_token_swap_order)->ParseProto(&*bytes);
  ASSERT_TRUE(received);
  // The parsed copy is a different object from the one in the book, so the check has to go by
  // content. The publish beside it shows that transactions of other classes in the block do not
  // disturb it.
  EXPECT_EQ(Text(f.node->State().oBook->CheckSwap({pub, *received})), "");
  f.Count({*received}, 4);
  // Bob goes from 300 to 400 and alice from 700 to 600. The coin balances below move by exactly
  // the 150 paid, because Count runs only the token controllers and gas is not taken.
  EXPECT_EQ(f.Token(token, 3), BigInt(400));
  EXPECT_EQ(f.Token(token, 2), BigInt(600));
  EXPECT_EQ(f.Coin(3), 10000u - 150u);
  EXPECT_EQ(f.Coin(2), 150u);
  EXPECT_EQ(f.Locked(token, 2), BigInt(0));
  EXPECT_EQ(f.Locked("", 3), BigInt(0));  // 150 paid, 50 not needed
  for (const auto& o : {sell, buy}) {
    protos::OrderInfo rec = f.Stored(o->GetHash());
    EXPECT_EQ(rec.State, OrderStateDone);
    // The record lists the order's own hash first and then the swap that filled it.
    EXPECT_EQ(rec.TxIds, (std::vector<std::string>{o->GetHash(), swap->GetHash()}));
    EXPECT_FALSE(f.book().FindOrder(o->GetHash()));
  }
  // Counting the swap took it out of the book's cache, so the same step offered again is refused.
  EXPECT_TRUE(
      platform::error::Is(f.node->State().oBook->CheckSwap({swap}), ErrSwapNotFoundInCachePool));

  // Cancels: only the owner's count.
  auto open = f.Order(2, false, token, "", 50, 150, 3.0);
  // No buy is left to meet this sell, so it stays open and its 50 tokens stay locked for the
  // cancels below.
  f.Count({open}, 5);
  EXPECT_EQ(f.Locked(token, 2), BigInt(50));
  auto foreign = f.Cancel(3, {open->GetHash()});
  EXPECT_EQ(Prefix(foreign->GetHash()), "2800000000000000");
  EXPECT_TRUE(platform::error::Is(foreign->CheckSign(f.env()), cfg::ERROR_token_invalid_order_id));
  f.Count({foreign}, 6);  // counted anyway, it releases nothing
  EXPECT_EQ(f.Locked(token, 2), BigInt(50));
  auto own = f.Cancel(2, {open->GetHash()});
  EXPECT_EQ(Text(own->CheckSign(f.env())), "");
  f.Count({own}, 7);
  EXPECT_EQ(f.Locked(token, 2), BigInt(0));
  EXPECT_EQ(f.Stored(open->GetHash()).State, OrderStateCancel);
}

// Two nodes with their own coinbase keys, one of them still catching up, count the same blocks:
// they make the same matches, and each accepts the swap orders the other packed.
TEST(TokenTest, TwoNodesMatchAlikeAndAcceptEachOthersSwapOrders) {
  Fixture a, b(4);
  b.node->LongChain().SyncBlockFinish.store(false);
  a.node->LongChain().SyncBlockFinish.store(true);
  auto pub = a.Publish(2, 1000);
  const std::string token = pub->GetHash();
  auto sell1 = a.Order(2, false, token, "", 100, 150, 1.5);
  auto sell2 = a.Order(2, false, token, "", 50, 100, 2.0);
  auto buy = a.Order(3, true, token, "", 120, 300, 2.5);
  for (Fixture* f : {&a, &b}) {
    ASSERT_FALSE(db::SetNotSpendBalance(f->node->LevelTempDB(), f->addr(3), 10000));
    f->Count({pub}, 1);
    f->Count({sell1, sell2, buy}, 2);
  }
  SwapTxPack fromA = a.node->State().oBook->SwapTxPackage();
  SwapTxPack fromB = b.node->State().oBook->SwapTxPackage();
  // The buy of 120 needs two steps: all 100 of the cheaper sell, then 20 of the one at 2.0.
  ASSERT_EQ(fromA.Txs.size(), 2u);
  ASSERT_EQ(fromB.Txs.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    auto& sa = dynamic_cast<TxTokenSwapOrder&>(*fromA.Txs[i]);
    auto& sb = dynamic_cast<TxTokenSwapOrder&>(*fromB.Txs[i]);
    // The key is the same on both nodes although the hashes differ, so a step can be recognised
    // whichever node packed it.
    EXPECT_EQ(sa.BuildSwapTxKey(), sb.BuildSwapTxKey());
    EXPECT_NE(sa.GetHash(), sb.GetHash());  // each node signs its own
  }
  EXPECT_EQ(Text(b.node->State().oBook->CheckSwap(fromA.Txs)), "");
  EXPECT_EQ(Text(a.node->State().oBook->CheckSwap(fromA.Txs)), "");
  // Both nodes count the pack of the first one. The second node's own swap orders are never
  // counted, yet its funds must end up the same.
  for (Fixture* f : {&a, &b}) f->Count(fromA.Txs, 3);
  for (uint8_t who : {2, 3}) {
    EXPECT_EQ(a.Token(token, who), b.Token(token, who));
    EXPECT_EQ(a.Coin(who), b.Coin(who));
    EXPECT_EQ(a.Locked(token, who), b.Locked(token, who));
    EXPECT_EQ(a.Locked("", who), b.Locked("", who));
  }
  // 100 at 1.5 and 20 at 2.0: 190 paid of the 300 locked, which is released once the buy fills.
  EXPECT_EQ(a.Token(token, 3), BigInt(120));
  EXPECT_EQ(a.Coin(3), 10000u - 190u);
  EXPECT_EQ(a.Locked("", 3), BigInt(0));
  // The two sells locked 150 and 120 were sold. The 30 left belong to the second sell, as the
  // pending amounts below confirm.
  EXPECT_EQ(a.Locked(token, 2), BigInt(30));
  auto rest = b.book().FindOrder(sell2->GetHash());
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->PendingTokenAAmount, BigInt(30));
  EXPECT_EQ(a.book().FindOrder(sell2->GetHash())->PendingTokenAAmount, BigInt(30));
}

// If the digest left out the fields of an order or a cancel, an owner's second one with the same
// gas and lock height would pass for a repeat of the first.
TEST(TokenTest, OrdersAlikeInTheirBaseAreNoReplayOfEachOther) {
  Fixture f;
  const std::string token(40, '\x0a');
  // One owner, equal gas and lock height: only the order's own fields differ.
  auto first = f.Order(2, false, token, "", 100, 150, 1.5);
  auto second = f.Order(2, false, token, "", 200, 300, 1.5);
  EXPECT_NE(SignedDigestOf(*first), SignedDigestOf(*second));
  auto c1 = f.Cancel(2, {first->GetHash()});
  // These two cancels differ in the order id they name, so the digest has to cover the id list as
  // well.
  auto c2 = f.Cancel(2, {second->GetHash()});
  EXPECT_NE(SignedDigestOf(*c1), SignedDigestOf(*c2));
  // A counted order sent again under the next nonce is still caught: either a signature no
  // longer verifies or the digest is the same.
  auto again = std::make_shared<TxTokenNewOrder>(*first);
  again->Base().Vin[0].Nonce = BigInt::FromUint64(99);
  // The copy brings the old hash along; it is cleared so that BuildHash makes one for the changed
  // nonce.
  again->Base().Hash.clear();
  again->BuildHash();
  EXPECT_TRUE(again->CheckSign(f.env()) || SignedDigestOf(*again) == SignedDigestOf(*first));
}

// Alice holds all 1000 tokens and bob none throughout, because the one block counted after the
// publish writes nothing. Most refusals are compared with a specific error, so that a case cannot
// pass for the wrong reason.
TEST(TokenTest, HostileTransactionsAreRefused) {
  Fixture f;
  auto pub = f.Publish(2, 1000);
  f.Count({pub}, 1);
  const std::string token = pub->GetHash();
  auto payCtrl = f.Ctrl(cfg::Wallet_tx_type_token_payment);
  auto orderCtrl = f.Ctrl(cfg::Wallet_tx_type_token_new_order);

  // An overspending payment, and two that only together overspend.
  auto over = f.Pay(token, 2, 3, {1001});
  EXPECT_TRUE(
      platform::error::Is(payCtrl->CheckMultiplePayments(*over), cfg::ERROR_token_not_enough));
  auto half1 = f.Pay(token, 2, 3, {600});
  auto half2 = f.Pay(token, 2, 3, {600});
  EXPECT_EQ(Text(payCtrl->CheckMultiplePayments(*half1)), "");
  // Each payment of 600 fits the stored 1000 alone. The block check carries what is left from one
  // to the next, and the second finds only 400.
  EXPECT_TRUE(platform::error::Is(CheckTokenBlockFunds(f.env(), {half1, half2}),
                                  cfg::ERROR_token_not_enough));
  // Counted regardless, the pass writes nothing rather than a wrapped balance.
  f.Count({half1, half2}, 2);
  EXPECT_EQ(f.Token(token, 2), BigInt(1000));
  EXPECT_EQ(f.Token(token, 3), BigInt(0));
  // Outputs of 2^63 each: compared as big integers, not by their low 64 bits.
  auto wrap = f.Pay(token, 2, 3, {uint64_t{1} << 63, uint64_t{1} << 63});
  EXPECT_TRUE(
      platform::error::Is(payCtrl->CheckMultiplePayments(*wrap), cfg::ERROR_token_not_enough));

  // A payment whose token input carries a signature is refused, and not changed.
  auto signedVin = f.Pay(token, 2, 3, {1});
  signedVin->Token_Vin[0].Sign = "sig";
  EXPECT_TRUE(platform::error::Is(signedVin->CheckSign(f.env()), cfg::ERROR_sign_fail));
  EXPECT_EQ(signedVin->Token_Vin[0].Sign, "sig");

  // A sell of tokens the owner lacks.
  auto lacks = f.Order(3, false, token, "", 10, 10, 1.0);
  EXPECT_TRUE(
      platform::error::Is(orderCtrl->CheckMultiplePayments(*lacks), cfg::ERROR_token_not_enough));
  EXPECT_TRUE(
      platform::error::Is(CheckTokenBlockFunds(f.env(), {lacks}), cfg::ERROR_token_not_enough));

  // An empty want means the order is accepted. The orders are built with their odd values already
  // in place and signed over them, so a refusal comes from the value itself and not from a
  // signature broken afterwards.
  struct Case {
    const char* name;
    std::shared_ptr<TxTokenNewOrder> tx;
    Error want;
  };
  // NaN compares false with every number, so a test such as price <= 0 does not catch it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The last rows mark the borders. One token at 0.5 is worth 0.5, which truncates to 0, while two
  // are worth 1 and pass. A buy of 10 at 2.0 costs 20, so a lock of 19 is refused and 20 is
  // enough. The sell of 2 passes with a token B amount of 0, since a sell locks token A.
  const Case cases[] = {
      {"honest", f.Order(2, false, token, "", 10, 10, 1.0), Error()},
      {"NaN price", f.Order(2, false, token, "", 10, 10, nan), ErrTokenPrice},
      {"infinite price", f.Order(2, true, token, "", 10, 10, inf), ErrTokenPrice},
      {"price 0", f.Order(2, true, token, "", 10, 10, 0), ErrTokenPrice},
      {"zero amount", f.Order(2, false, token, "", 0, 10, 1.0), cfg::ERROR_amount_zero},
      {"token id of one 00 byte", f.Order(2, false, std::string(1, '\0'), "", 1, 1, 1.0),
       cfg::ERROR_params_fail},
      {"unregistered token", f.Order(2, false, std::string(40, 'z'), "", 1, 1, 1.0),
       cfg::ERROR_params_fail},
      {"one token on both sides", f.Order(2, false, token, token, 1, 1, 1.0),
       cfg::ERROR_params_fail},
      {"under another payer's input", f.Order(2, false, token, "", 1, 1, 1.0, 3),
       cfg::ERROR_sign_fail},
      // Orders that could never fill: what a match pays truncates to 0, or exceeds the lock.
      {"a sell of 1 at 5e-324", f.Order(2, false, token, "", 1, 1, 5e-324), ErrOrderWorthNothing},
      {"a buy of 1 at 5e-324", f.Order(2, true, token, "", 1, 1, 5e-324), ErrOrderWorthNothing},
      {"a sell of 1 at 0.5", f.Order(2, false, token, "", 1, 1, 0.5), ErrOrderWorthNothing},
      {"a buy of 1 at 0.5", f.Order(2, true, token, "", 1, 1, 0.5), ErrOrderWorthNothing},
      {"a buy at 1e308 locking 0", f.Order(2, true, token, "", 1, 0, 1e308), ErrBuyLockBelowValue},
      {"a buy of 10 at 2.0 locking 19", f.Order(2, true, token, "", 10, 19, 2.0),
       ErrBuyLockBelowValue},
      {"a buy of 10 at 2.0 locking 20", f.Order(2, true, token, "", 10, 20, 2.0), Error()},
      {"a sell of 2 at 0.5", f.Order(2, false, token, "", 2, 0, 0.5), Error()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Text(c.tx->CheckSign(f.env())), Text(c.want)) << c.name;
  }
  // A changed field breaks the owner's signature.
  auto changed = f.Order(2, false, token, "", 10, 10, 1.0);
  // The amount changes after both signatures were made, and neither is made again.
  changed->TokenAAmount = BigInt(11);
  EXPECT_TRUE(platform::error::Is(changed->CheckSign(f.env()), cfg::ERROR_sign_fail));
}

TEST(TokenTest, RecordFormsRoundTripAndRefuseMissingParts) {
  Fixture f;
  auto pub = f.Publish(2, 1000);
  auto order = f.Order(2, true, pub->GetHash(), "", 5, 10, 2.0);
  // The second id is far shorter than a real one; the record form has to carry it unchanged, as
  // only parsing is tested here.
  auto cancel = f.Cancel(2, {order->GetHash(), "x"});
  auto pay = f.Pay(pub->GetHash(), 2, 3, {7});
  for (TxRef tx : std::vector<TxRef>{pub, order, cancel, pay}) {
    auto bytes = tx->Proto();
    ASSERT_TRUE(bytes);
    auto back = f.Ctrl(tx->Class())->ParseProto(&*bytes);
    ASSERT_TRUE(back) << tx->Class();
    EXPECT_EQ((*back)->Serialize(), tx->Serialize()) << tx->Class();
    (*back)->GetHash().clear();
    (*back)->BuildHash();
    // The hash was cleared and built again from the parsed fields, so equality shows that what
    // goes into it survived the round trip, not merely that the old hash was copied.
    EXPECT_EQ((*back)->GetHash(), tx->GetHash()) << tx->Class();
  }
  // This record has the common part but no token input, and parsing has to refuse it.
  protos::TxTokenNewOrder noVin;
  order->Base().ToRecord(noVin.TxBase.emplace());
  auto noVinBytes = *noVin.Marshal();
  EXPECT_FALSE(f.Ctrl(cfg::Wallet_tx_type_token_new_order)->ParseProto(&noVinBytes));
  std::string empty;
  EXPECT_FALSE(f.Ctrl(cfg::Wallet_tx_type_token_swap_order)->ParseProto(&empty));
  auto noOutputs = f.Publish(2, 5);
  noOutputs->Token_Vout.clear();
  noOutputs->Token_Vout_total = 0;
  // The output count was set to match the empty list and the base is signed again, so neither a
  // stale count nor a broken signature can be the cause of the refusal.
  f.SignBase(*noOutputs, 2);
  EXPECT_TRUE(platform::error::Is(noOutputs->CheckSign(f.env()), cfg::ERROR_tx_check_fail));
}

TEST(TokenTest, BuildersShareTheirStepsAndRefuseBadParameters) {
  Fixture f;
  // Alice is the source of every build below and needs base coin for the gas and for the buy's
  // lock.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), f.addr(2), 1000000));
  const std::string pwd(testing::kTestPassword);
  AddressCoin alice = f.addr(2), bob = f.addr(3);
  auto build = [&](uint64_t cls, std::vector<std::string> params, uint64_t amount = 0,
                   const AddressCoin* to = nullptr) {
    return f.Ctrl(cls)->BuildTx(nullptr, &alice, to, amount, 1000, 0, pwd, "memo", params);
  };
  auto err = [](const Result<TxRef>& r) { return r ? std::string() : r.error().Text(); };
  const uint64_t publish = cfg::Wallet_tx_type_token_publish;
  // The fifth parameter is missing here. The calls below pass it as an empty string, which is
  // enough to get past this check.
  EXPECT_EQ(err(build(publish, {"G", "G", "5", "2"})), "params not enough");
  EXPECT_EQ(err(build(publish, {"G", "G", "0", "2", ""})), "params token min fail");
  // This supply is 2^64, one more than a uint64_t can hold.
  EXPECT_EQ(err(build(publish, {"G", "G", "18446744073709551616", "2", ""})), "params fail");
  auto pub = build(publish, {"Gold", "GLD", "1000", "2", ""});
  ASSERT_TRUE(pub) << err(pub);
  auto& p = dynamic_cast<TxTokenPublish&>(**pub);
  EXPECT_EQ(Prefix(p.GetHash()), "0a00000000000000");
  EXPECT_EQ(p.Token_Vout[0].Address, f.addr(1));  // the coinbase
  EXPECT_EQ(p.GetPayload(), "memo");
  EXPECT_EQ(p.GetLockHeight(), 300u);
  EXPECT_EQ(Text(p.CheckSign(f.env())), "");
  // The builder picks the nonce itself and does not use the fixture's counter, so alice's first
  // built transaction gets 1.
  EXPECT_EQ(p.GetVin()[0].Nonce, BigInt(1));
  f.Count({*pub}, 1);
  const std::string token = p.GetHash();
  const std::string hex = utils::Hex(token);

  // The coinbase holds the supply; alice pays gas and trades only what she holds.
  const uint64_t pay = cfg::Wallet_tx_type_token_payment;
  EXPECT_EQ(err(build(pay, {"zz"}, 1, &bob)), "params fail");
  // The id is valid this time, but the supply went to the coinbase, so alice has nothing to pay
  // with.
  EXPECT_EQ(err(build(pay, {hex}, 1, &bob)), "token balance is not enough");
  const uint64_t order = cfg::Wallet_tx_type_token_new_order;
  // 10 for 5 rounds to 1.0 at the base coin's accuracy 0: 10 would cost more than the 5 locked.
  EXPECT_EQ(
      err(build(order, {R"({"ta_id":")" + hex + R"(","tb_id":"","ta_a":10,"tb_a":5,"buy":true})"})),
      "buy lock below its value");
  // A price of 14 / 10 = 1.4 rounds to 1.0, so the buy costs 10 and its lock of 14 covers it.
  auto buy =
      build(order, {R"({"ta_id":")" + hex + R"(","tb_id":"","ta_a":10,"tb_a":14,"buy":true})"});
  ASSERT_TRUE(buy) << err(buy);
  auto& o = dynamic_cast<TxTokenNewOrder&>(**buy);
  EXPECT_EQ(o.Price, 1.0);  // 1.4 at the base coin's accuracy 0
  EXPECT_EQ(Text(o.CheckSign(f.env())), "");
  EXPECT_EQ(o.GetVin()[0].Nonce, BigInt(2));  // after the pending publish
  // Without the buy field the order is a sell, so it asks for 10 tokens that alice does not hold
  // and fails on the balance instead of the lock.
  EXPECT_EQ(err(build(order, {R"({"ta_id":")" + hex + R"(","tb_id":"","ta_a":10,"tb_a":5})"})),
            "token balance is not enough");
  EXPECT_EQ(err(build(order, {"not json"})), "params fail");
  EXPECT_EQ(*OrderPrice(f.env(), token, BigInt(10), BigInt(5)), 0.5);  // accuracy 2
  // 2 / 3 is rounded to the two decimals the token was published with, not cut to 0.66.
  EXPECT_EQ(*OrderPrice(f.env(), token, BigInt(3), BigInt(2)), 0.67);
  // The price divides by the first amount, so a zero there has to come back as an error.
  auto zero = OrderPrice(f.env(), "", BigInt(0), BigInt(5));
  ASSERT_FALSE(zero);
  EXPECT_TRUE(platform::error::Is(zero.error(), cfg::ERROR_amount_zero));

  f.Count({*buy}, 2);
  const uint64_t cancel = cfg::Wallet_tx_type_token_cancel_order;
  // The second id decodes to a single byte and names no order. It stops neither the build nor the
  // signature check, and the real order beside it is still cancelled.
  auto c = build(cancel, {R"({"ids":[")" + utils::Hex(o.GetHash()) + R"(","00"]})"});
  ASSERT_TRUE(c) << err(c);
  EXPECT_EQ(Text((*c)->CheckSign(f.env())), "");
  EXPECT_EQ(Prefix((*c)->GetHash()), "2800000000000000");
  f.Count({*c}, 3);
  // Building a cancel for an order already cancelled still succeeds. This one is not counted, so
  // the lock of 0 read below is the work of the first cancel.
  EXPECT_EQ(err(build(cancel, {R"({"ids":[")" + utils::Hex(o.GetHash()) + R"("]})"})), "");
  EXPECT_EQ(f.Locked("", 2), BigInt(0));
}

}  // namespace
}  // namespace wuzo_chain::mining
