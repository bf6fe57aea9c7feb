/*
 * Tests swap transactions, from their byte forms and signatures to block counting, and the pool
 * that holds open offers. A promoter signs the terms of an offer, and a receiver's step copies
 * those terms, names a deal in the asked token and signs the whole. SwapNode builds a node over
 * in-memory stores and has helpers that make signed offers and steps, fund accounts and count
 * blocks. The pool tests admit an offer first, then count steps against it and look at what is
 * left, what is pending and what the stores keep. Those stores outlive a restart, so the pool's
 * rebuild can be compared with what it held before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "platform/leveldb/engine.h"
#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_swap_manager.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/fake_keystore.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/node/node.h"
#include "wuzo_chain/protos/tx_swap.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// Token ids are 40 bytes, as long as transaction ids. An empty token id in an offer stands for
// base coin.
const std::string kTokA(40, 'A');
const std::string kTokB(40, 'B');
// Keystore seeds of the two parties. SwapNode adds both keys, and its offer and step helpers sign
// with them.
constexpr uint8_t kPromoter = 2;
constexpr uint8_t kReceiver = 3;

// Gives "" for no error, so one string comparison covers both success and the exact refusal.
std::string Text(const Error& e) { return e ? e.Text() : std::string(); }
// Borrows the string's bytes, so the string must live as long as the span is used; a temporary key
// lasts until the end of the call it is passed to.
std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A limiter with a fixed number of tokens, as the node's "handleTxLimit" entry.
class CountingLimiter final : public rpc::limiter::Limiter {
 public:
  explicit CountingLimiter(uint64_t cap) : cap_(cap) {}
  bool Allow() override { return AllowN(1); }
  // Takes all n tokens or none. The test and the addition share one lock, so parallel admissions
  // cannot both take the last tokens.
  bool AllowN(uint64_t n) override {
    std::lock_guard lock(mu_);
    if (used_ + n > cap_) return false;
    used_ += n;
    return true;
  }
  // Counts the tokens now taken, not the ones left; tests read it to see that a refusal gave its
  // tokens back.
  uint64_t Len() override {
    std::lock_guard lock(mu_);
    return used_;
  }
  bool Recover() override { return RecoverN(1); }
  bool RecoverN(uint64_t n) override {
    std::lock_guard lock(mu_);
    // Stops at zero because the count is unsigned: giving back 5 when 3 are taken leaves 0 and
    // does not wrap.
    used_ = n > used_ ? 0 : used_ - n;
    return true;
  }
  uint64_t Surplus() override {
    std::lock_guard lock(mu_);
    // Cannot wrap, since AllowN keeps used_ at or below cap_.
    return cap_ - used_;
  }

 private:
  std::mutex mu_;
  uint64_t cap_;
  uint64_t used_ = 0;
};

// One node whose stores live in memory across restarts: the keys of seeds 1 to 3, a limiter
// of 10 admissions and a swap pool made and rebuilt at every start.
struct SwapNode {
  // Declared before ctx, which is given pointers to it, so the clock outlives the context.
  ManualClock clock;
  std::shared_ptr<platform::leveldb::MemEnv> mem = std::make_shared<platform::leveldb::MemEnv>();
  testing::FakeKeystore ks{"WZ", std::string(testing::kTestPassword)};
  std::shared_ptr<testing::RecordingArea> area = std::make_shared<testing::RecordingArea>(ks);
  std::unique_ptr<node::NodeContext> ctx;
  std::shared_ptr<Chain> chain;
  std::shared_ptr<CountingLimiter> limiter;
  // Borrowed, and replaced by each Start; a copy taken before a restart must not be used after it.
  TransactionSwapManager* pool = nullptr;
  // Read by the pool's outOfMemory callback at each call, so a test can switch it between two
  // admissions.
  bool oom = false;
  size_t maxOffers;

  // The initializer copies the parameter into the member of the same name. Start reads the member,
  // so a restart keeps the same bound.
  explicit SwapNode(uint64_t height = 0, size_t maxOffers = kSwapOffersMax) : maxOffers(maxOffers) {
    for (uint8_t s : {1, 2, 3}) ks.Add(s);
    Start(height);
  }
  // Drops the context first, while the chain, the limiter and the oom flag still exist. By member
  // order alone they would go before it.
  ~SwapNode() { ctx.reset(); }

  void Start(uint64_t height) {
    // The old context closes before the new one opens the same stores in mem, so two contexts
    // never hold them together.
    ctx.reset();
    config::NodeSettingsInit init;
    init.addrPre = "WZ";
    init.walletKeystoreDefaultPwd = std::string(testing::kTestPassword);
    ctx = std::move(*node::NodeContext::Make(init, "/node", mem, false, {&clock, &clock}));
    chain = Chain::Make(ctx->TxEnv());
    // The height must be set before the pool is attached, because the rebuild passes over expired
    // offers: in the Restart test, height 20 drops the offer locked at 12.
    chain->SetCurrentBlock(height, "");
    ctx->State().forks.SetLongChain(chain);
    node::NodeServices s;
    s.Area = area;
    s.Chain = chain;
    ctx->SetServices(std::move(s));
    // Each start gets a new limiter with nothing taken. One admission takes DefaultTxToken, so
    // this one lets 10 through.
    limiter = std::make_shared<CountingLimiter>(10 * cfg::DefaultTxToken);
    auto entry = std::make_shared<rpc::limiter::RpcLimiter>();
    entry->RpcMethod = std::make_shared<rpc::limiter::RpcMethod>();
    entry->RpcMethod->Method = "default";
    entry->Limiter = limiter;
    ctx->RpcReqLimiter().Store("default", entry);
    SwapPoolDeps d;
    d.env = &ctx->TxEnv();
    d.state = &ctx->State();
    d.cache = &ctx->TransCache();
    d.limiter = &ctx->RpcReqLimiter();
    d.outOfMemory = [this] { return oom; };
    d.maxOffers = maxOffers;
    // Comes last, since attaching rebuilds the pool from the stores and needs the chain height and
    // the dependencies filled in above.
    pool = AttachSwapPool(*chain, std::move(d)).get();
  }

  const TxEnv& env() { return ctx->TxEnv(); }
  // The temp store holds token balances, swap records and the pool's stored offers; the main store
  // holds transactions under their ids.
  LevelDB& temp() { return *ctx->Stores().LevelTempDB; }
  LevelDB& main() { return *ctx->Stores().LevelDB; }
  AddressCoin addr(uint8_t seed) { return ks.Addr(seed); }
  // Sets the balance and does not add to it, so funding an account twice leaves the second amount.
  // A failed ASSERT here ends only this helper, not the calling test.
  void fundToken(const std::string& tok, uint8_t seed, int64_t v) {
    ASSERT_FALSE(SetTokenNotSpendBalance(temp(), tok, addr(seed), BigInt(v)));
  }
  BigInt token(const std::string& tok, uint8_t seed) {
    return getTokenNotSpendBalance(temp(), tok, addr(seed));
  }
  // What the address has tied up in pending offers of this token; "" asks for base coin.
  BigInt pending(const std::string& tok, uint8_t seed) {
    return pool->Pending().Amount(tok, addr(seed));
  }
  std::shared_ptr<TxController> ctrl() {
    return GetTransactionCtrl(cfg::Wallet_tx_type_swap, env().Registry);
  }
  // Runs the steps through the swap controller as the transactions of one block. This moves token
  // balances, extends the swap records and updates the pool's entries.
  void count(std::vector<std::shared_ptr<TxSwap>> steps) {
    BlockHeadVO b;
    for (auto& s : steps) b.Txs.push_back(s);
    Error err = ctrl()->CountBalance(nullptr, b);
    EXPECT_FALSE(err) << err.Text();
  }
  // Stores a step as a block would, so that rebuilds can load it.
  void storeStep(TxSwap& s) {
    auto bytes = s.Proto();
    ASSERT_TRUE(bytes);
    // The id alone is not enough for a lookup: the key is the DBKEY_Block_tx prefix followed by
    // the id, the same form that the transaction cache uses.
    ASSERT_FALSE(main().Save(std::string(cfg::DBKEY_Block_tx) + s.GetHash(), *bytes));
  }
  // Writes what block counting leaves pending, as the end of a count does.
  void commit() {
    // Swap records lie in the temp store and transactions in the main store, so each store commits
    // its own prefix. The spans view these local strings, one prefix each.
    std::string t(cfg::DBKEY_swap_tx), m(cfg::DBKEY_Block_tx);
    ASSERT_FALSE(temp().CommitPrekSnap(std::span(&t, 1)));
    ASSERT_FALSE(main().CommitPrekSnap(std::span(&m, 1)));
  }

  // Builds a signed offer. The order matters: the signature covers the terms, and the id covers
  // the terms with the signature. lockHeight is not among the terms, so two offers that differ
  // only in it share one id; tests that need distinct offers vary an amount or lockPromoter.
  std::shared_ptr<TxSwap> offer(const std::string& out, const std::string& in, int64_t amountOut,
                                int64_t amountIn, uint64_t lockPromoter = 100,
                                uint64_t lockHeight = 50) {
    auto t = std::make_shared<TxSwap>();
    t->Base().Type = cfg::Wallet_tx_type_swap;
    t->Base().LockHeight = lockHeight;
    t->TokenTxidOut = out;
    t->TokenTxidIn = in;
    t->AmountOut = BigInt(amountOut);
    t->AmountIn = BigInt(amountIn);
    t->LockhightPromoter = lockPromoter;
    t->PukPromoter = ks.Puk(kPromoter);
    t->SignPromoter = *t->GetSignStep(Span(ks.Prk(kPromoter)), 0, Swap_Step_Promoter);
    t->BuildHashPromoter();
    return t;
  }
  // A receiver step of seed kReceiver; a base-coin offer's step takes its share unless told.
  std::shared_ptr<TxSwap> step(const TxSwap& o, int64_t deal, uint64_t lockHeight = 60,
                               std::optional<uint64_t> value = std::nullopt) {
    auto t = std::make_shared<TxSwap>();
    TxBase& b = t->Base();
    b.Type = cfg::Wallet_tx_type_swap;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = ks.Puk(kReceiver);
    // The lock height doubles as the nonce, so steps of equal deals made at different heights
    // still differ.
    in.Nonce = BigInt(static_cast<int64_t>(lockHeight));
    // A fixed gas, which the pending-effects test finds again as -7 on the receiver.
    b.Gas = 7;
    b.LockHeight = lockHeight;
    t->TokenTxidOut = o.TokenTxidOut;
    t->TokenTxidIn = o.TokenTxidIn;
    // The terms and the promoter's signature are copied unchanged, so the step yields the offer's
    // id and the signature still checks.
    t->AmountOut = o.AmountOut;
    t->AmountIn = o.AmountIn;
    t->LockhightPromoter = o.LockhightPromoter;
    t->PukPromoter = o.PukPromoter;
    t->SignPromoter = o.SignPromoter;
    t->AmountDeal = BigInt(deal);
    t->TokenVinRecv.emplace_back().Puk = ks.Puk(kReceiver);
    // Only an offer of base coin needs a receiver output. For 1000 offered against 300, a deal of
    // 100 gives an output of 1000 * 100 / 300 = 333; passing a value replaces that share with a
    // wrong one.
    if (o.TokenTxidOut.empty()) {
      Vout& v = t->TokenVoutRecv.emplace_back();
      v.Value = value ? *value : t->CalcDstAmount().Uint64();
      v.Address = addr(kReceiver);
    }
    sign(*t);
    return t;
  }
  // Signs the finished step and makes its id. The old id is cleared first because BuildHash leaves
  // an id already set, so signing again after a change would otherwise keep the stale one.
  void sign(TxSwap& t) {
    t.Base().Hash.clear();
    t.Base().Vin[0].Sign = *t.GetSign(Span(ks.Prk(kReceiver)), 0);
    t.BuildHash();
  }
};

// The share is offered * deal / asked, rounded down: 1000 * 100 / 300 gives 333 and 1000 * 150 /
// 300 gives 500. An asked amount of 0 gives 0 instead of a division by zero.
TEST(SwapTx, DestinationAmount) {
  struct Case {
    int64_t out, in, deal, want;
  } cases[] = {{1000, 300, 100, 333}, {1000, 300, 0, 0}, {1000, 300, 150, 500}, {1000, 0, 5, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(CalcDstAmount(BigInt(c.out), BigInt(c.in), BigInt(c.deal)), BigInt(c.want))
        << c.out << " " << c.in << " " << c.deal;
  }
  EXPECT_EQ(AmountBytes(BigInt()), "");
  // Amounts are big-endian without leading zeros, and zero is the empty string. The explicit
  // length keeps the zero byte, at which a plain literal would end.
  EXPECT_EQ(AmountBytes(BigInt(256)), std::string("\x01\x00", 2));
  EXPECT_EQ(AmountFromBytes(""), BigInt());
}

// Reads pairs of a name and a hex string, parted by white space, into raw bytes. A file that
// cannot be opened gives an empty map, which the caller's size check catches.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/swap_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) {
    std::string b;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
      // Two hex digits make one byte, so "0a" becomes 10. The loop bound leaves out a last digit
      // without a partner.
      b.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    g[name] = b;
  }
  return g;
}

// The byte forms, signatures and ids as a second implementation builds them by hand.
TEST(SwapTx, MatchesTheHandBuiltForms) {
  auto g = Golden();
  // Stops here if an entry is absent; a lookup with [] would otherwise add an empty string and
  // compare against that. The seven entries are the seven forms checked below.
  ASSERT_EQ(g.size(), 7u);
  testing::FakeKeystore ks("WZ", "pw");
  ks.Add(0x21);
  ks.Add(0x31);
  TxSwap t;
  TxBase& b = t.Base();
  b.Type = cfg::Wallet_tx_type_swap;
  b.Vin_total = 1;
  b.Vin.emplace_back().Puk = ks.Puk(0x31);
  b.Vin[0].Nonce = BigInt(7);
  b.Gas = 1000;
  b.LockHeight = 321;
  // TokenTxidIn stays empty, so this is a token offered for base coin.
  t.TokenTxidOut = std::string(40, '\x0a');
  t.AmountOut = BigInt(1000);
  t.AmountIn = BigInt(300);
  t.LockhightPromoter = 500;
  t.PukPromoter = ks.Puk(0x21);
  // Each form is checked as soon as its fields are set, so a mismatch points at the first form
  // that differs and not at the ids built from it.
  EXPECT_EQ(t.PromoterSignBytes(), g["promoter.sign_bytes"]);
  t.SignPromoter = *t.GetSignStep(Span(ks.Prk(0x21)), 0, Swap_Step_Promoter);
  EXPECT_EQ(t.SignPromoter, g["promoter.sign"]);
  EXPECT_EQ(t.buildHashPromoter(), g["promoter.id"]);
  t.AmountDeal = BigInt(150);
  t.TokenVinRecv.emplace_back().Puk = ks.Puk(0x31);
  Vout& out = t.TokenVoutRecv.emplace_back();
  // The share of the deal: 1000 * 150 / 300 = 500.
  out.Value = 500;
  std::string a;
  for (int i = 1; i < 27; i++) a.push_back(static_cast<char>(i));
  out.Address = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  out.Domain = "wz.a";
  out.DomainType = 1;
  EXPECT_EQ(t.GetWaitSign(0), g["receiver.sign_bytes"]);
  b.Vin[0].Sign = *t.GetSign(Span(ks.Prk(0x31)), 0);
  EXPECT_EQ(b.Vin[0].Sign, g["receiver.sign"]);
  EXPECT_EQ(t.Serialize(), g["receiver.tx_bytes"]);
  t.BuildHash();
  EXPECT_EQ(t.GetHash(), g["receiver.id"]);
}

// Ids are 40 bytes, 8 for the class and 32 for the digest. The offer's id comes from the promoter
// bytes alone, the step's from its whole serialized form.
TEST(SwapTx, IdentifiersAndByteForms) {
  SwapNode n;
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  auto r = n.step(*o, 100);
  // The promoter id is class 37 and the digest of the terms with their signature; the step's
  // own copy of the terms names the same offer.
  std::string promoterBytes = o->SerializeStep(Swap_Step_Promoter);
  EXPECT_EQ(o->GetHash(), utils::Uint64ToBytes(37) + utils::Hash_SHA3_256(promoterBytes));
  EXPECT_EQ(r->buildHashPromoter(), o->GetHash());
  EXPECT_EQ(r->GetHash(), utils::Uint64ToBytes(37) + utils::Hash_SHA3_256(r->Serialize()));
  EXPECT_NE(r->GetHash(), o->GetHash());
  // A step number that is neither promoter nor receiver serializes to nothing.
  EXPECT_EQ(o->SerializeStep(2), "");
  // The receiver bytes begin with the common part and then carry the promoter's.
  std::string rb = r->Serialize();
  EXPECT_EQ(rb.substr(0, r->Base().Serialize().size()), r->Base().Serialize());
  EXPECT_NE(rb.find(promoterBytes), std::string::npos);
  // An id already set stays.
  std::string before = r->GetHash();
  // The changed deal would give another digest, so an equal id afterwards shows that neither
  // builder touched it.
  r->AmountDeal = BigInt(101);
  r->BuildHash();
  r->BuildHashPromoter();
  EXPECT_EQ(r->GetHash(), before);
}

TEST(SwapTx, SignatureBreakage) {
  SwapNode n;
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  // The unchanged offer and step must pass first; only then does a refusal below come from the one
  // field a case changes.
  ASSERT_FALSE(o->CheckSignStep(n.env(), Swap_Step_Promoter));
  ASSERT_FALSE(n.step(*o, 100)->CheckSign(n.env()));
  struct Case {
    const char* name;
    std::function<void(TxSwap&)> change;
    std::string want;
  } cases[] = {
      {"token out", [](TxSwap& t) { t.TokenTxidOut = kTokB; }, "Signature error"},
      {"token in", [](TxSwap& t) { t.TokenTxidIn = kTokA; }, "Signature error"},
      {"amount out", [](TxSwap& t) { t.AmountOut = BigInt(1001); }, "Signature error"},
      {"amount in", [](TxSwap& t) { t.AmountIn = BigInt(1); }, "Signature error"},
      {"promoter lock", [](TxSwap& t) { t.LockhightPromoter++; }, "Signature error"},
      {"promoter sign", [](TxSwap& t) { t.SignPromoter[0] ^= 1; }, "Signature error"},
      {"promoter key 31 bytes", [](TxSwap& t) { t.PukPromoter.pop_back(); }, "Signature error"},
      {"deal", [](TxSwap& t) { t.AmountDeal = BigInt(99); }, "Signature error"},
      {"receiver output", [](TxSwap& t) { t.TokenVoutRecv.emplace_back().Value = 1; },
       "Signature error"},
      {"receiver key 31 bytes", [](TxSwap& t) { t.Base().Vin[0].Puk.pop_back(); },
       "Signature error"},
      {"two inputs", [](TxSwap& t) { t.Base().Vin.push_back(t.Base().Vin[0]); }, "vin too much"},
      {"receiver-side input", [](TxSwap& t) { t.TokenVinRecv[0].Nonce = BigInt(9); }, ""},
  };
  // Each case changes a freshly signed step without signing it again. The promoter's terms, the
  // deal and the receiver outputs are all covered by a signature, while the receiver-side input
  // counts for the id alone.
  for (const Case& c : cases) {
    auto r = n.step(*o, 100);
    std::string id = r->GetHash();
    c.change(*r);
    EXPECT_EQ(Text(r->CheckSignStep(n.env(), Swap_Step_Receiver)), c.want) << c.name;
    if (c.want.empty()) {
      // Without clearing, BuildHash would keep the old id and the comparison could not show a
      // difference.
      r->Base().Hash.clear();
      r->BuildHash();
      EXPECT_NE(r->GetHash(), id) << "a receiver-side input is part of the id";
    }
  }
  // A step that is neither promoter nor receiver proves nothing.
  EXPECT_EQ(Text(o->CheckSignStep(n.env(), 2)), "Signature error");
  EXPECT_EQ(Text(o->CheckSignStep(n.env(), -1)), "Signature error");
}

// Checks what a step adds to and takes from base-coin balances while it waits. Tokens do not show
// up here; they move when a block is counted.
TEST(SwapTx, PendingEffectsOfTheThreeForms) {
  SwapNode n;
  std::string p = AddrKey(n.addr(kPromoter)), r = AddrKey(n.addr(kReceiver));
  // Token for token: the gas alone.
  auto tt = n.step(*n.offer(kTokA, kTokB, 1000, 300), 100);
  auto m = tt->CountTxItemsNew(n.env(), 0);
  EXPECT_EQ(m.AddItems.size(), 1u);
  EXPECT_EQ(m.AddItems[r][0], -7);
  EXPECT_EQ(m.Nonce[r], BigInt(60));
  // Base coin for a token: the first receiver output's value from promoter to receiver.
  auto bt = n.step(*n.offer("", kTokB, 1000, 300), 100);
  m = bt->CountTxItemsNew(n.env(), 0);
  // 1000 * 100 / 300 = 333 leaves the promoter. The receiver gets it less the gas of 7, so 326.
  EXPECT_EQ(m.AddItems[p][0], -333);
  EXPECT_EQ(m.AddItems[r][0], 333 - 7);
  // A token for base coin: the deal from receiver to promoter.
  auto tb = n.step(*n.offer(kTokA, "", 1000, 300), 100);
  m = tb->CountTxItemsNew(n.env(), 0);
  // Here the asked side is base coin, so the deal of 100 itself moves and the receiver pays 107
  // with gas.
  EXPECT_EQ(m.AddItems[p][0], 100);
  EXPECT_EQ(m.AddItems[r][0], -100 - 7);
}

TEST(SwapTx, BlockCountingMovesTokens) {
  SwapNode n;
  n.fundToken(kTokA, kPromoter, 1000);
  n.fundToken(kTokB, kReceiver, 1000);
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  ASSERT_EQ(Text(n.pool->AddTx(o, Swap_Step_Promoter)), "");
  // Two steps of one offer in one block add into the same entries and update the pool twice.
  n.count({n.step(*o, 100, 60), n.step(*o, 50, 61)});
  EXPECT_EQ(n.token(kTokA, kReceiver), BigInt(333 + 166));
  EXPECT_EQ(n.token(kTokA, kPromoter), BigInt(1000 - 333 - 166));
  EXPECT_EQ(n.token(kTokB, kReceiver), BigInt(850));
  EXPECT_EQ(n.token(kTokB, kPromoter), BigInt(150));
  auto e = n.pool->GetSwapSwapTransaction(o->GetHash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Linked.size(), 2u);
  // The surplus is kept in the offered token: 1000 - 333 - 166 = 501.
  EXPECT_EQ(e->Surplus, BigInt(1000 - 333 - 166));

  // Base coin offered: only the asked token moves in the block count.
  n.fundToken(kTokB, kReceiver, 1000);
  auto bo = n.offer("", kTokB, 1000, 300);
  n.count({n.step(*bo, 100)});
  EXPECT_EQ(n.token(kTokB, kReceiver), BigInt(900));
  EXPECT_EQ(n.token(kTokB, kPromoter), BigInt(250));
}

TEST(SwapTx, RecordFormAndParsing) {
  SwapNode n;
  auto o = n.offer("", kTokB, 1000, 300);
  auto r = n.step(*o, 100);
  // Set so that the parsed copy can show that used gas is not part of the record: it comes back as
  // 0 below.
  r->Base().GasUsed = 55;
  auto signedBytes = r->Proto();
  ASSERT_TRUE(signedBytes);
  auto signedParsed = n.ctrl()->ParseProto(&*signedBytes);
  // Two checks, because parsing can succeed with a null transaction, as it does for absent bytes
  // further down.
  ASSERT_TRUE(signedParsed && *signedParsed);
  EXPECT_FALSE((*signedParsed)->CheckSign(n.env()));
  EXPECT_EQ((*signedParsed)->GetHash(), r->GetHash());

  // An output's domain is not carried.
  Vout& out = r->Base().Vout.emplace_back();
  out.Value = 3;
  out.Address = n.addr(1);
  out.Domain = "d";
  out.DomainType = 2;
  auto bytes = r->Proto();
  ASSERT_TRUE(bytes);
  auto parsed = n.ctrl()->ParseProto(&*bytes);
  ASSERT_TRUE(parsed);
  auto* p = dynamic_cast<TxSwap*>(parsed->get());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetGasUsed(), 0u);
  EXPECT_EQ(p->Base().Vout[0].Domain, "");
  // The serialized bytes include an output's domain, so the original has to lose it before the two
  // forms can match.
  r->Base().Vout[0].Domain.clear();
  r->Base().Vout[0].DomainType = 0;
  EXPECT_EQ(p->Serialize(), r->Serialize());
  EXPECT_EQ(p->AmountDeal, BigInt(100));
  EXPECT_EQ(p->TokenVinRecv.size(), 1u);
  EXPECT_EQ(p->TokenVoutRecv[0].Value, 333u);

  // Absent bytes give nothing; a record without its common part, or of another class, is refused.
  auto none = n.ctrl()->ParseProto(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  protos::TxSwap bare;
  bare.AmountOut = "x";
  std::string bareBytes = *bare.Marshal();
  EXPECT_EQ(Text(n.ctrl()->ParseProto(&bareBytes).error()), Text(ErrTxTypeError));
  bare.TxBase.emplace().Type = cfg::Wallet_tx_type_pay;
  bareBytes = *bare.Marshal();
  EXPECT_FALSE(n.ctrl()->ParseProto(&bareBytes));
  std::string junk = "\xff\xff";
  EXPECT_FALSE(n.ctrl()->ParseProto(&junk));

  // Amounts appear as decimal strings and token ids as hex. A step by itself has no surplus, so
  // the field is null; the pool's entry for an offer fills it.
  nlohmann::json j = r->GetVOJSON(n.env());
  EXPECT_EQ(j["amount_deal"], "100");
  EXPECT_EQ(j["token_txid_in"], utils::Hex(kTokB));
  EXPECT_TRUE(j["surplus"].is_null());
  EXPECT_EQ(j["token_vout_recv"].size(), 1u);
}

TEST(SwapTx, MulticastAndReceiver) {
  SwapNode n;
  // The funds are needed for the wait below: a refused offer would never appear in the pool and
  // the loop would not end.
  n.fundToken(kTokA, kPromoter, 1000);
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  // The callback runs the send at once on this thread, so the area has the message by the next
  // line.
  o->MulticastTx(n.env(), [](std::function<void()> f) { f(); });
  auto sent = n.area->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, cfg::MSGID_multicast_swap_transaction);
  // The receiver decodes it and the swap check queue's worker admits it.
  EXPECT_FALSE(n.ctx->ReceiveMulticastSwap(sent[0].second));
  while (!n.pool->GetSwapTx(o->GetHash(), Swap_Step_Promoter)) std::this_thread::yield();
  EXPECT_EQ(n.pool->Count(), 1);
  // Bytes that cannot be decoded are refused to the caller directly, without waiting for the
  // queue.
  std::string junk = "\xff\xff";
  EXPECT_TRUE(n.ctx->ReceiveMulticastSwap(junk));
}

// Checks the steps of one block together against their offer: each must take exactly its share,
// and their deals, with those counted earlier, must fit the asked amount of 300.
TEST(SwapTx, ReceiverStepChecks) {
  SwapNode n;
  auto o = n.offer("", kTokB, 1000, 300, /*lockPromoter=*/100);
  // The shared pointers in steps own the transactions while the raw pointers are in use. The
  // default height of 70 lies below the promoter's lock height of 100.
  auto check = [&](std::vector<std::shared_ptr<TxSwap>> steps, uint64_t height = 70) {
    std::vector<TxSwap*> p;
    for (auto& s : steps) p.push_back(s.get());
    return Text(CheckSwapReceiverSteps(n.env(), n.ctx->State(), height, p));
  };
  // Deals of 100 and 200 use up the asked 300 exactly, which is still allowed.
  EXPECT_EQ(check({n.step(*o, 100), n.step(*o, 200)}), "");
  // The promoter's lock height itself is still in time: 100 passes here, and 101 is refused below.
  EXPECT_EQ(check({n.step(*o, 100)}, 100), "");
  struct Case {
    const char* name;
    std::function<std::vector<std::shared_ptr<TxSwap>>()> steps;
    uint64_t height;
    std::string want;
  } cases[] = {
      {"takes above its share", [&] { return std::vector{n.step(*o, 100, 60, 334)}; }, 70,
       "swap destination amount wrong"},
      {"takes below its share", [&] { return std::vector{n.step(*o, 100, 60, 1)}; }, 70,
       "swap destination amount wrong"},
      {"no receiver output",
       [&] {
         auto s = n.step(*o, 100);
         s->TokenVoutRecv.clear();
         return std::vector{s};
       },
       70, "swap destination amount wrong"},
      {"deal of 2^63",
       [&] {
         auto s = n.step(*n.offer(kTokA, kTokB, 1000, 300), 0);
         // Set afterwards because step takes a signed 64-bit deal, whose largest value is 2^63 -
         // 1.
         s->AmountDeal = BigInt::FromUint64(uint64_t{1} << 63);
         return std::vector{s};
       },
       70, "swap amount too large"},
      {"takes 2^63",
       [&] {
         auto big = n.offer("", kTokB, 0, 1);
         // With 1 asked and a deal of 1, the share is the whole 2^63, so the amount taken is too
         // large although the deal is tiny.
         big->AmountOut = BigInt::FromUint64(uint64_t{1} << 63);
         return std::vector{n.step(*big, 1)};
       },
       70, "swap amount too large"},
      {"steps above the offer",
       [&] {
         // Each deal would fit alone; together they make 301 against the 300 asked.
         return std::vector{n.step(*o, 200), n.step(*o, 101)};
       },
       70, "swap amount above offer"},
      {"after the promoter's lock height", [&] { return std::vector{n.step(*o, 100)}; }, 101,
       "swap after promoter lock height"},
      {"nothing asked", [&] { return std::vector{n.step(*n.offer(kTokA, kTokB, 1000, 0), 5)}; }, 70,
       "swap amount in not above zero"},
      {"nothing offered", [&] { return std::vector{n.step(*n.offer(kTokA, kTokB, 0, 300), 5)}; },
       70, "swap amount out not above zero"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(c.steps(), c.height), c.want) << c.name;

  // Steps counted before take from the offer too, by its swap record.
  auto first = n.step(*o, 250);
  // Both writes are needed: the swap record in the temp store names the step, and the stored
  // transaction supplies its deal. After 250, a deal of 50 fits and 51 does not.
  n.storeStep(*first);
  ASSERT_FALSE(StoreSwapTxRecord(n.temp(), o->GetHash(), first->GetHash()));
  EXPECT_EQ(check({n.step(*o, 50)}), "");
  EXPECT_EQ(check({n.step(*o, 51)}), "swap amount above offer");
  // A counted step that cannot be read leaves nothing to take.
  ASSERT_FALSE(StoreSwapTxRecord(n.temp(), o->GetHash(), std::string(40, 'Z')));
  // An unreadable step could have taken any amount, so the whole offer counts as used and even a
  // deal of 1 is refused.
  EXPECT_EQ(check({n.step(*o, 1)}), "swap amount above offer");
}

// Follows the limiter, cache and pending amounts through admissions and refusals. A refusal must
// leave these as they were, or a refused offer would tie up tokens or block its own retry.
TEST(SwapPool, AdmissionRefusals) {
  SwapNode n;
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  std::string key = std::string(cfg::DBKEY_Block_tx) + o->GetHash();

  // Unfunded: refused, with nothing kept; once funded the same offer is admitted.
  EXPECT_EQ(Text(n.pool->AddTx(o, Swap_Step_Promoter)), "token balance is not enough");
  EXPECT_EQ(n.limiter->Len(), 0u);
  EXPECT_FALSE(n.ctx->TransCache().Exists(key));
  // One short of the 1000 offered, so the funds must cover the whole offer.
  n.fundToken(kTokA, kPromoter, 999);
  EXPECT_EQ(Text(n.pool->AddTx(o, Swap_Step_Promoter)), "token balance is not enough");
  n.fundToken(kTokA, kPromoter, 1000);
  EXPECT_FALSE(n.pool->AddTx(o, Swap_Step_Promoter));
  EXPECT_EQ(n.limiter->Len(), cfg::DefaultTxToken);
  EXPECT_TRUE(n.ctx->TransCache().Exists(key));
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(1000));
  // The amount is the pending pool's, which the balance queries read.
  auto* queues = dynamic_cast<TransactionManager*>(n.chain->TransactionManager.get());
  ASSERT_NE(queues, nullptr);
  EXPECT_EQ(queues->GetUnpackedTransaction().getTokenFrozenBalance(kTokA, n.addr(kPromoter)),
            1000u);
  EXPECT_EQ(db::LoadSwapTxPromPool(n.temp(), cfg::DBKEY_swap_tx_pool).size(), 1u);

  // The same offer again: refused, its limiter tokens given back.
  EXPECT_EQ(Text(n.pool->AddTx(o, Swap_Step_Promoter)), "cache tx existed");
  EXPECT_EQ(n.limiter->Len(), cfg::DefaultTxToken);
  // Its funds are pending now: a second offer of the same tokens is unfunded.
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, 300), Swap_Step_Promoter)),
            "token balance is not enough");
  EXPECT_EQ(Text(n.pool->AddTx(n.offer("", kTokB, 1, 300), Swap_Step_Promoter)),
            "balance is not enough");
  // Base coin the same way: all of it once, then nothing more while it is pending.
  ASSERT_FALSE(db::SetNotSpendBalance(n.temp(), n.addr(kPromoter), 500));
  EXPECT_EQ(Text(n.pool->AddTx(n.offer("", kTokB, 500, 300), Swap_Step_Promoter)), "");
  EXPECT_EQ(n.pending("", kPromoter), BigInt(500));
  EXPECT_EQ(Text(n.pool->AddTx(n.offer("", kTokB, 1, 301), Swap_Step_Promoter)),
            "balance is not enough");
  // Two offers were admitted, one of tokens and one of base coin, so two admissions are taken
  // however many were refused.
  EXPECT_EQ(n.limiter->Len(), 2 * cfg::DefaultTxToken);

  auto bad = n.offer(kTokA, kTokB, 10, 300);
  // Changes a term after signing, so the signature no longer fits the amounts.
  bad->AmountOut = BigInt(11);
  EXPECT_EQ(Text(n.pool->AddTx(bad, Swap_Step_Promoter)), "sign: Signature error");
  auto renamed = n.offer(kTokA, kTokB, 10, 300);
  // The signature is good but the last byte of the 40-byte id is flipped. The pool must refuse it,
  // or one offer could be held under several ids.
  renamed->GetHash()[39] ^= 1;
  EXPECT_EQ(Text(n.pool->AddTx(renamed, Swap_Step_Promoter)), "sign: Signature error");
  EXPECT_EQ(n.limiter->Len(), 2 * cfg::DefaultTxToken);

  // This offer is also unfunded, since all 1000 of the token are pending. The memory error shows
  // that this test comes before the balance check, as does the limiter's below.
  n.oom = true;
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, 1), Swap_Step_Promoter)), "out of memory");
  n.oom = false;
  // With the two admissions already held, 8 more use up the limiter's 10.
  ASSERT_TRUE(n.limiter->AllowN(8 * cfg::DefaultTxToken));
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, 1), Swap_Step_Promoter)), "tx limited");
  EXPECT_EQ(n.pool->Count(), 2);
}

// Offers of nothing, for nothing, or kept too long are refused before any limiter token is
// taken; a promoter holds at most 64 offers and the pool its bound in all, room coming back as
// offers expire.
TEST(SwapPool, EmptyOffersAreRefusedAndThePoolIsBounded) {
  SwapNode n;
  // A lock height far out of reach; paired with an amount of 0 below, it shows that the check for
  // an empty offer comes first.
  const uint64_t kFar = uint64_t{1} << 62;
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 0, 1), Swap_Step_Promoter)),
            "swap offer of nothing");
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, 0), Swap_Step_Promoter)),
            "swap offer of nothing");
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 0, 5000, 100, kFar), Swap_Step_Promoter)),
            "swap offer of nothing");
  // One past the furthest height accepted at height 0; the offers below use 86,400 and get in.
  EXPECT_EQ(Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, 1, 100, 86'401), Swap_Step_Promoter)),
            "swap lock height too far ahead");
  EXPECT_EQ(n.limiter->Len(), 0u);
  EXPECT_EQ(n.pool->Count(), 0);

  n.fundToken(kTokA, kPromoter, 1000);
  // Gives back what the limiter has taken before each try, because 64 admissions would run past
  // its 10. The asked amount makes each offer distinct, since the lock height is not part of the
  // id.
  auto admit = [&](int64_t in, uint64_t lockHeight) {
    (void)n.limiter->RecoverN(n.limiter->Len());
    return Text(n.pool->AddTx(n.offer(kTokA, kTokB, 1, in, 100, lockHeight), Swap_Step_Promoter));
  };
  // Half of the promoter's offers expire at 10, half at 86,400.
  for (int64_t i = 1; i <= 64; ++i) {
    ASSERT_EQ(admit(i, i <= 32 ? 10 : 86'400), "") << i;
  }
  EXPECT_EQ(admit(65, 86'400), "swap pool full");
  EXPECT_EQ(n.pool->Count(), 64);
  // Once the first 32 have expired, their room is swept for new offers.
  n.chain->SetCurrentBlock(11, "");
  EXPECT_EQ(admit(65, 86'400), "");
  // The 32 offers that have not expired and the new one: the expired ones have left the store as
  // well.
  EXPECT_EQ(db::LoadSwapTxPromPool(n.temp(), cfg::DBKEY_swap_tx_pool).size(), 33u);
  // 31 more bring the promoter from 33 back to 64, so the next is refused again.
  for (int64_t i = 66; i <= 96; ++i) ASSERT_EQ(admit(i, 86'400), "") << i;
  EXPECT_EQ(admit(97, 86'400), "swap pool full");

  // The bound in all, here of 3 offers.
  SwapNode small(0, 3);
  // Funds for 10 offers of 1, so the fourth is refused for the pool's bound and not for its
  // balance.
  small.fundToken(kTokA, kPromoter, 10);
  for (int64_t i = 1; i <= 3; ++i) {
    ASSERT_EQ(Text(small.pool->AddTx(small.offer(kTokA, kTokB, 1, i), Swap_Step_Promoter)), "");
  }
  EXPECT_EQ(Text(small.pool->AddTx(small.offer(kTokA, kTokB, 1, 4), Swap_Step_Promoter)),
            "swap pool full");
}

// Eight threads race to admit one offer, then eight offers of the same funds. The limiter's 10
// covers the eight tries and the offer already held, so it never decides the outcome.
TEST(SwapPool, ParallelArrivalsOfOneOffer) {
  SwapNode n;
  n.fundToken(kTokA, kPromoter, 1000);
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  // Sized before the threads start; each writes its own element and the results are read after the
  // joins, so no lock is needed.
  std::vector<std::string> got(8);
  std::vector<std::thread> ts;
  for (size_t i = 0; i < got.size(); i++) {
    // Each arrival is its own decoded copy, as the receiver makes them.
    auto copy = std::make_shared<TxSwap>(*o);
    ts.emplace_back([&, copy, i] { got[i] = Text(n.pool->AddTx(copy, Swap_Step_Promoter)); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), ""), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "cache tx existed"), 7);
  EXPECT_EQ(n.limiter->Len(), cfg::DefaultTxToken);
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(1000));
  EXPECT_EQ(n.pool->Count(), 1);

  // Different offers of the same funds: the first one admitted holds them for itself.
  n.fundToken(kTokA, kPromoter, 1500);
  std::vector<std::shared_ptr<TxSwap>> offers;
  for (size_t i = 0; i < got.size(); i++) {
    // A different promoter lock height gives each offer its own id, so the losers fail on funds
    // and not as duplicates.
    offers.push_back(n.offer(kTokA, kTokB, 500, 300, 200 + i));
  }
  ts.clear();
  for (size_t i = 0; i < got.size(); i++) {
    ts.emplace_back([&, i] { got[i] = Text(n.pool->AddTx(offers[i], Swap_Step_Promoter)); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(std::count(got.begin(), got.end(), ""), 1);
  EXPECT_EQ(std::count(got.begin(), got.end(), "token balance is not enough"), 7);
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(1500));
}

// Two deals of 150 out of 300 each take 1000 * 150 / 300 = 500. The first leaves a surplus of 500;
// the second leaves nothing and the offer goes.
TEST(SwapPool, TwoDealsExhaustTheOffer) {
  SwapNode n;
  n.fundToken(kTokA, kPromoter, 1000);
  n.fundToken(kTokB, kReceiver, 300);
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  ASSERT_FALSE(n.pool->AddTx(o, Swap_Step_Promoter));
  auto s1 = n.step(*o, 150, 60), s2 = n.step(*o, 150, 61);
  n.count({s1});
  auto e = n.pool->GetSwapSwapTransaction(o->GetHash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Surplus, BigInt(500));
  EXPECT_TRUE(e->isSurplus());
  nlohmann::json j = e->GetVOJSON(n.env());
  EXPECT_EQ(j["surplus"], "500");
  EXPECT_EQ(j["linked"].size(), 1u);
  n.count({s2});
  EXPECT_FALSE(n.pool->GetSwapSwapTransaction(o->GetHash()));
  EXPECT_EQ(n.pool->GetSwapTx(o->GetHash(), Swap_Step_Promoter), nullptr);
  auto ids = n.pool->LoadSwapTxRecord(o->GetHash());
  ASSERT_TRUE(ids);
  // The record lists steps in the order they were counted, as 40-byte ids joined together: two
  // make the 80 bytes checked below.
  EXPECT_EQ(*ids, (std::vector<std::string>{s1->GetHash(), s2->GetHash()}));
  auto raw = n.temp().Get(std::string(cfg::DBKEY_swap_tx) + o->GetHash());
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ((*raw)->size(), 80u);
  EXPECT_EQ(n.token(kTokA, kReceiver), BigInt(1000));
  EXPECT_EQ(n.token(kTokA, kPromoter), BigInt(0));

  // Gone from the pool, it leaves the cache; its swap record keeps it from coming back.
  EXPECT_FALSE(n.ctx->TransCache().Exists(std::string(cfg::DBKEY_Block_tx) + o->GetHash()));
  // Stored so that the pool can read the deals behind the record, and funded again below so that
  // the refusal cannot come from the balance.
  n.storeStep(*s1);
  n.storeStep(*s2);
  n.fundToken(kTokA, kPromoter, 1000);
  EXPECT_EQ(Text(n.pool->AddTx(o, Swap_Step_Promoter)), "cache tx existed");
}

// A block may carry a step for an offer this pool never held. The pool then makes an entry from
// the terms in the step and from the swap record.
TEST(SwapPool, StepForAnOfferNotHeld) {
  SwapNode n;
  n.fundToken(kTokA, kPromoter, 1000);
  n.fundToken(kTokB, kReceiver, 1000);
  auto o = n.offer(kTokA, kTokB, 1000, 300);
  auto s1 = n.step(*o, 30, 60);
  n.storeStep(*s1);
  ASSERT_FALSE(n.pool->StoreSwapTxRecord(o->GetHash(), s1->GetHash()));
  auto s2 = n.step(*o, 60, 77);
  n.count({s2});
  auto e = n.pool->GetSwapSwapTransaction(o->GetHash());
  ASSERT_TRUE(e);
  // The offer's own lock height is not in the step, so the entry has the step's 77 and not the
  // offer's 50.
  EXPECT_EQ(e->Tx->GetLockHeight(), 77u);
  EXPECT_EQ(e->Tx->SignPromoter, o->SignPromoter);
  ASSERT_EQ(e->Linked.size(), 2u);
  EXPECT_EQ(e->Linked[0]->GetHash(), s1->GetHash());
  EXPECT_EQ(e->Linked[1]->GetHash(), s2->GetHash());
  // The earlier step counts too: deals of 30 and 60 take 100 and 200, leaving 700.
  EXPECT_EQ(e->Surplus, BigInt(1000 - 100 - 200));
  // Rebuilt, it holds nothing pending and has no stored offer.
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(0));
  EXPECT_TRUE(db::LoadSwapTxPromPool(n.temp(), cfg::DBKEY_swap_tx_pool).empty());
  EXPECT_EQ(e->GetVOJSON(n.env())["tx"]["amount_deal"], "<nil>");

  // One that nothing is left of goes at once.
  auto big = n.step(*n.offer(kTokA, kTokB, 10, 1), 20);
  n.count({big});
  EXPECT_FALSE(n.pool->GetSwapSwapTransaction(big->buildHashPromoter()));
}

// Starts at height 10, where the three offers are all admitted, and restarts at 20, past the lock
// height 12 of one of them. Of the others, one is taken in part and one in full.
TEST(SwapPool, Restart) {
  SwapNode n(10);
  n.fundToken(kTokA, kPromoter, 5000);
  n.fundToken(kTokB, kReceiver, 1000);
  auto open = n.offer(kTokA, kTokB, 1000, 300, 100, 50);
  auto taken = n.offer(kTokA, kTokB, 300, 300, 100, 51);
  auto expired = n.offer(kTokA, kTokB, 100, 300, 100, 12);
  for (auto& o : {open, taken, expired}) ASSERT_FALSE(n.pool->AddTx(o, Swap_Step_Promoter));
  // The shares are 100 and 200 of the open offer's 1000, and all 300 of the taken one.
  auto s1 = n.step(*open, 30, 60), s2 = n.step(*open, 60, 61), s3 = n.step(*taken, 300, 62);
  for (auto& s : {s1, s2, s3}) n.storeStep(*s);
  n.count({s1, s2});
  // The last step is counted by a node that the restart below loses nothing of.
  ASSERT_FALSE(n.pool->StoreSwapTxRecord(taken->GetHash(), s3->GetHash()));
  // Must come before the restart, so that the records of the counted steps are in the store the
  // new pool reads.
  n.commit();

  n.Start(20);
  auto e = n.pool->GetSwapSwapTransaction(open->GetHash());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Surplus, BigInt(1000 - 100 - 200));
  EXPECT_EQ(e->Linked.size(), 2u);
  // Only the surplus of the open offer is pending again: 1000 - 300 = 700, with nothing for the
  // taken or expired ones.
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(700));
  // Taken in full: out of the open offers, still found by id, and gone from the store; expired:
  // not loaded and gone from the store.
  EXPECT_FALSE(n.pool->GetSwapSwapTransaction(taken->GetHash()));
  EXPECT_NE(n.pool->GetSwapTx(taken->GetHash(), Swap_Step_Promoter), nullptr);
  EXPECT_EQ(n.pool->GetSwapTx(expired->GetHash(), Swap_Step_Promoter), nullptr);
  auto stored = db::LoadSwapTxPromPool(n.temp(), cfg::DBKEY_swap_tx_pool);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].GetTxBase().GetHash(), open->GetHash());
  EXPECT_EQ(n.pool->GetSwapPool(Swap_Step_Promoter).size(), 1u);
  EXPECT_EQ(n.pool->GetSwapTx(open->GetHash(), 1), nullptr);

  // An offer the rebuilt pool holds does not come in again with its whole amount.
  EXPECT_EQ(Text(n.pool->AddTx(open, Swap_Step_Promoter)), "cache tx existed");
  EXPECT_EQ(n.pool->GetSwapSwapTransaction(open->GetHash())->Surplus, BigInt(700));

  // Passed over once, they stay gone at the next start.
  n.Start(20);
  EXPECT_EQ(db::LoadSwapTxPromPool(n.temp(), cfg::DBKEY_swap_tx_pool).size(), 1u);
}

TEST(SwapPool, LockHeightBitReleasesTheSurplus) {
  SwapNode n;
  n.fundToken(kTokA, kPromoter, 2000);
  n.fundToken(kTokB, kReceiver, 1000);
  auto o = n.offer(kTokA, kTokB, 1000, 300, 100, 5);
  // The other promoter lock height gives the sibling an id of its own. Both offers draw on the
  // same token, so 2000 is pending for one address.
  auto sibling = n.offer(kTokA, kTokB, 1000, 300, 101, 50);
  ASSERT_FALSE(n.pool->AddTx(o, Swap_Step_Promoter));
  ASSERT_FALSE(n.pool->AddTx(sibling, Swap_Step_Promoter));
  // The deal of 150 takes 500, leaving a surplus of 500 in the entry.
  n.count({n.step(*o, 150)});
  // The pending pool would have released the step's 500; here only the offers' amounts are.
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(2000));

  // At height 0 nothing has passed.
  n.pool->CheckAndDeltx(o->GetHash(), CheckSwap_Lockheight);
  EXPECT_TRUE(n.pool->GetSwapSwapTransaction(o->GetHash()));
  // One past the offer's lock height of 5, and still below the sibling's 50.
  n.chain->SetCurrentBlock(6, "");
  n.pool->CheckAndDeltx(o->GetHash(), CheckSwap_Lockheight);
  EXPECT_FALSE(n.pool->GetSwapSwapTransaction(o->GetHash()));
  // Its surplus of 500 goes, not its whole offer: the sibling keeps its 1000.
  EXPECT_EQ(n.pending(kTokA, kPromoter), BigInt(1500));
  n.pool->CheckAndDeltx(sibling->GetHash(), CheckSwap_Lockheight);
  EXPECT_TRUE(n.pool->GetSwapSwapTransaction(sibling->GetHash()));
}

// A record is cut into 40-byte pieces in order, and a shorter rest is kept as its own piece: 100
// bytes give 40, 40 and 20. An offer without a record gives an empty list and no error.
TEST(SwapPool, SwapRecordPieces) {
  SwapNode n;
  std::string p(40, 'P');
  ASSERT_FALSE(n.temp().Save(std::string(cfg::DBKEY_swap_tx) + p,
                             std::string(40, 'a') + std::string(40, 'b') + std::string(20, 'c')));
  auto ids = LoadSwapTxRecord(n.temp(), p);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{std::string(40, 'a'), std::string(40, 'b'),
                                            std::string(20, 'c')}));
  auto none = LoadSwapTxRecord(n.temp(), std::string(40, 'Q'));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace wuzo_chain::mining
