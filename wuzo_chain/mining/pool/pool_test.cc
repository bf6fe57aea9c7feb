#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/clock/testing/manual_clock.h"
#include "platform/crypto/ed25519.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/chain.h"
#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/pool/limiter.h"
#include "wuzo_chain/mining/pool/transaction_manager.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kLimit(limiter_handletx);

std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

std::string AddrBytesOf(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

struct Key {
  platform::crypto::Ed25519KeyPair kp;
  explicit Key(uint8_t seed) {
    std::array<uint8_t, 32> s;
    s.fill(seed);
    kp = platform::crypto::Ed25519FromSeed(s);
  }
  std::string Puk() const { return std::string(kp.publicKey.begin(), kp.publicKey.end()); }
};

// A pay transaction whose repeat rule the test decides.
class TestPay : public Tx_Pay {
 public:
  using Tx_Pay::Tx_Pay;
  bool repeated = false;
  bool CheckRepeatedTx(const std::vector<TxRef>&) override { return !repeated; }
};

// A token payment tying up the sum of its outputs under token "T" for its sender.
class TestTokenPay : public TestPay, public PendingTokenTx {
 public:
  using TestPay::TestPay;
  std::vector<TokenAmount> amounts(const TxEnv& env) {
    uint64_t sum = 0;
    for (const auto& v : GetVout()) sum += v.Value;
    return {{"T", GetVin()[0].GetPukToAddr(env), BigInt::FromUint64(sum), true}};
  }
  std::vector<TokenAmount> PendingTokenAdd(const TxEnv& env) override { return amounts(env); }
  std::vector<TokenAmount> PendingTokenRemove(const TxEnv& env) override { return amounts(env); }
};

template <class T = TestPay>
std::shared_ptr<T> Pay(uint8_t seed, uint64_t nonce, uint64_t value = 100, uint64_t lock = 1000,
                       std::string comment = {}) {
  Key k(seed);
  TxBase b;
  b.Type = cfg::Wallet_tx_type_pay;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = k.Puk();
  in.Nonce = BigInt::FromUint64(nonce);
  Vout& out = b.Vout.emplace_back();
  out.Value = value;
  out.Address = AddressCoin(std::vector<uint8_t>(24, 7));
  b.Vout_total = 1;
  b.Gas = 500;
  b.LockHeight = lock;
  b.Comment = std::move(comment);
  auto t = std::make_shared<T>(std::move(b));
  auto sig = t->GetSign(k.kp.privateKey, 0);
  t->SetSign(0, *sig);
  t->BuildHash();
  return t;
}

std::shared_ptr<TestPay> Contract(uint8_t seed, uint64_t nonce) {
  auto t = Pay(seed, nonce);
  t->SetClass(cfg::Wallet_tx_type_contract);
  return t;
}

// A node whose pool drains on the node's tasks, with the memory check in the test's hands.
struct Fixture {
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  std::atomic<bool> oom{false};
  std::vector<uint64_t> swapCleaned;

  explicit Fixture(bool drainOnTasks = true) {
    node = std::move(*testing::TestNode::Make(clock, clock));
    PoolEnv p;
    p.TransCache = &node->Context().TransCache();
    p.RpcReqLimiter = &node->Context().RpcReqLimiter();
    p.TxCheckCond = &node->Context().TxCheckCond();
    if (drainOnTasks) p.Tasks = &node->Context().Tasks();
    p.OutOfMemory = [this] { return oom.load(); };
    p.CleanSwapCache = [this](uint64_t h) { swapCleaned.push_back(h); };
    chain().TransactionManager = std::make_shared<TransactionManager>(env(), chain(), p);
  }
  ~Fixture() { node.reset(); }
  Chain& chain() { return node->LongChain(); }
  const TxEnv& env() { return node->Env(); }
  TransactionManager& pool() { return *chain().TransactionManager; }
  UnpackedTransaction& queues() { return pool().GetUnpackedTransaction(); }
  uint64_t surplus() { return node->Context().RpcReqLimiter().Surplus(kLimit); }
  AddressCoin sender(uint8_t seed) {
    auto t = Pay(seed, 1);
    return t->GetVin()[0].GetPukToAddr(env());
  }
  void fund(uint8_t seed, uint64_t value) {
    ASSERT_FALSE(db::SetNotSpendBalance(node->LevelTempDB(), sender(seed), value));
  }
  void nonce(uint8_t seed, uint64_t n) {
    ASSERT_FALSE(SetAddrNonce(node->LevelTempDB(), sender(seed), BigInt::FromUint64(n)));
  }
  // A builder's step before admission: the transaction is locked for its sender.
  void lock(const TxRef& tx) { chain().Balance->cacheTxlock.AddLockTx(env(), tx); }
  size_t locked(uint8_t seed) {
    return chain().Balance->cacheTxlock.FindLockTotalByAddr(sender(seed)).first;
  }
  bool cached(const TxRef& tx) {
    return node->Context().TransCache().Exists(TransCacheKey(tx->GetHash()));
  }
  TransactionRatioRef entry(const TxRef& tx, uint64_t size, uint64_t gasUsed = 1000) {
    auto e = std::make_shared<TransactionRatio>();
    e->tx = tx;
    e->size = size;
    e->gas = tx->GetGas();
    e->gasUsed = gasUsed;
    e->spend = tx->GetSpend();
    e->sender = tx->GetVin()[0].GetPukToAddr(env());
    return e;
  }
};

const uint64_t kBurst = cfg::HandleTxTokens;

TEST(Limiter, TokenBucketSpendsABurstThenRefillsOnTheNodesClock) {
  ManualClock clock;
  TokenBucket b(clock, 10, 100);
  EXPECT_EQ(b.Surplus(), 100u);
  EXPECT_TRUE(b.AllowN(60));
  EXPECT_FALSE(b.AllowN(41));  // a refused call takes nothing
  EXPECT_EQ(b.Len(), 60u);
  EXPECT_EQ(b.Surplus(), 40u);
  clock.Advance(milliseconds(550));  // 5.5 tokens: the half stays owed
  EXPECT_EQ(b.Surplus(), 45u);
  clock.Advance(milliseconds(50));
  EXPECT_EQ(b.Surplus(), 46u);
  EXPECT_TRUE(b.RecoverN(1000));
  EXPECT_EQ(b.Surplus(), 100u);  // never above the capacity
  clock.Advance(seconds(3600));
  EXPECT_EQ(b.Len(), 0u);

  // The node's limits table: "handleTxLimit" takes the "default" entry.
  rpc::limiter::ReqLimiter r;
  FillReqLimiter(r, clock, {{"default", {kBurst / 5, kBurst}}});
  EXPECT_EQ(r.Surplus(kLimit), kBurst);
  EXPECT_TRUE(r.AllowN(kLimit, kBurst));
  EXPECT_FALSE(r.AllowN(kLimit, 1));
  clock.Advance(seconds(1));
  EXPECT_EQ(r.Surplus(kLimit), kBurst / 5);
  EXPECT_FALSE(r.AllowN(kLimit, 0));
}

TEST(Pool, AdmissionRefusalsGiveTheLimiterWeightBack) {
  Fixture f(false);
  const uint64_t w = cfg::DefaultTxToken;
  auto admitted = Pay(1, 1);
  f.lock(admitted);
  ASSERT_FALSE(f.pool().AddTx(admitted));
  EXPECT_EQ(f.surplus(), kBurst - w);
  EXPECT_TRUE(f.cached(admitted));
  EXPECT_EQ(f.pool().TempTxLen(), 1u);

  f.node->Context().Settings().DisableCommunityTx = true;
  auto badSign = Pay(2, 1);
  badSign->GetVin()[0].Sign[0] ^= 1;
  auto frozen = Pay(3, 1);
  ASSERT_FALSE(f.node->LevelTempDB().Set(
      std::string(cfg::DBKEY_address_tx_frozen) + AddrBytesOf(f.sender(3)), "x"));
  auto replay = Pay(1, 2);  // admitted's signed bytes under the next nonce
  auto recorded = Pay(4, 1);
  ASSERT_FALSE(SaveSignedDigestOfTx(f.env(), *recorded));
  auto recordedAgain = Pay(4, 2);

  struct Case {
    std::string name;
    std::function<TxRef()> make;
    std::string want;
    uint8_t seed;
    uint64_t lockedAfter;  // only the pending original stays locked
  };
  std::vector<Case> cases = {
      {"community vote disabled",
       [&] {
         auto v = std::make_shared<Tx_vote_in>(Pay(5, 1)->Base());
         v->SetClass(cfg::Wallet_tx_type_vote_in);
         v->VoteType = VOTE_TYPE_community;
         return v;
       },
       "DisableTx", 5, 0},
      {"out of memory",
       [&] {
         f.oom = true;
         return Pay(5, 1);
       },
       "out of memory", 5, 0},
      // The node's own pre-execution refuses a class-20 record that holds no contract.
      {"contract that fails its pre-execution",
       [&] {
         f.oom = false;
         return Contract(5, 1);
       },
       "check gas used: tx check fail", 5, 0},
      {"bad signature", [&] { return badSign; }, "sign: Signature error", 2, 0},
      {"frozen sender", [&] { return frozen; }, "address is frozen", 3, 0},
      {"admitted before", [&] { return admitted; }, "cache tx existed", 1, 600},
      {"replays a pending transaction", [&] { return replay; }, "tx replayed", 1, 600},
      {"replays a counted transaction", [&] { return recordedAgain; }, "tx replayed", 4, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TxRef tx = c.make();
    if (tx != admitted) f.lock(tx);
    EXPECT_EQ(Text(f.pool().AddTx(tx)), c.want);
    EXPECT_EQ(f.surplus(), kBurst - w);
    EXPECT_EQ(f.locked(c.seed), c.lockedAfter);
  }
  EXPECT_EQ(f.chain().Balance->cacheTxlock.Size(), 1u);
  EXPECT_EQ(f.pool().TempTxLen(), 1u);

  // Weights: none for a block reward, 20000 more for a contract.
  auto reward = std::make_shared<Tx_reward>(Pay(6, 1)->Base());
  reward->SetClass(cfg::Wallet_tx_type_mining);
  EXPECT_TRUE(f.pool().AddTxLimit(*reward));
  EXPECT_EQ(f.surplus(), kBurst - w);
  auto contract = Contract(6, 2);
  contract->SetGasUsed(70000);
  EXPECT_TRUE(f.pool().AddTxLimit(*contract));
  EXPECT_EQ(f.surplus(), kBurst - w - 90000);
  f.pool().DelTxLimit(*contract);
  f.pool().DelTxLimit(*reward);
  EXPECT_EQ(f.surplus(), kBurst - w);

  // With the limiter spent, nothing is admitted and nothing is taken.
  auto& limiter = f.node->Context().RpcReqLimiter();
  ASSERT_TRUE(limiter.AllowN(kLimit, f.surplus()));
  EXPECT_EQ(Text(f.pool().AddTx(Pay(5, 1))), "tx limited");
  EXPECT_EQ(f.surplus(), 0u);
  limiter.RecoverN(kLimit, kBurst - w);

  // Queued, the same transaction is refused before the cache test.
  f.fund(1, 1'000'000);
  f.pool().DrainTempTx();
  EXPECT_TRUE(f.pool().ExistTxByAddrTxid(*admitted));
  EXPECT_EQ(Text(f.pool().AddTx(admitted)), "check tx existed");
  EXPECT_EQ(f.surplus(), kBurst - w);
  EXPECT_EQ(f.locked(1), 600u);
}

TEST(Pool, CheckNonceWindowAndQueueLength) {
  Fixture f(false);
  f.nonce(1, 10);
  struct Case {
    uint64_t nonce;
    bool ok;
    std::string err;
  };
  for (const auto& c : std::vector<Case>{{11, true, ""},
                                         {12, false, ""},
                                         {10, false, "nonce too small"},
                                         {74, false, ""},
                                         {75, false, "tx count limited"}}) {
    SCOPED_TRACE(c.nonce);
    auto tx = Pay(1, c.nonce);
    f.lock(tx);
    auto [ok, err] = f.pool().CheckNonce(*tx);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(Text(err), c.err);
  }
  // Only the refusal beyond the window gives up the sender's lock.
  EXPECT_EQ(f.locked(1), 4 * 600u);

  // A queue whose last nonce is 0 counts as none: the stored nonce is the base.
  ASSERT_TRUE(f.queues().AddTx(f.entry(Pay(1, 0, 1), 100)));
  EXPECT_TRUE(f.pool().CheckNonce(*Pay(1, 11)).first);

  // 64 queued, the next in line is refused for the queue's length.
  f.nonce(2, 0);
  for (uint64_t n = 1; n <= 64; n++) ASSERT_TRUE(f.queues().AddTx(f.entry(Pay(2, n), 100)));
  f.nonce(2, 60);
  EXPECT_EQ(Text(f.pool().CheckNonce(*Pay(2, 65)).second), "unpackedTransaction too more");
}

TEST(Queues, LimitsSumsTokenAmountsAndExpiry) {
  Fixture f(false);
  auto& q = f.queues();
  auto& limiter = f.node->Context().RpcReqLimiter();
  // 64 entries fit; the 65th leaves no lock, weight, cache entry or token amount behind.
  for (uint64_t n = 1; n <= 64; n++) ASSERT_TRUE(q.AddTx(f.entry(Pay(1, n), 10)));
  auto extra = Pay<TestTokenPay>(1, 65);
  extra->SetGasUsed(cfg::DefaultTxToken);
  f.lock(extra);
  ASSERT_TRUE(limiter.AllowN(kLimit, cfg::DefaultTxToken));
  f.node->Context().TransCache().Set(TransCacheKey(extra->GetHash()), std::any());
  EXPECT_FALSE(q.AddTx(f.entry(extra, 10)));
  EXPECT_EQ(f.locked(1), 0u);
  EXPECT_EQ(f.surplus(), kBurst);
  EXPECT_FALSE(f.cached(extra));
  EXPECT_EQ(q.getTokenFrozenBalance("T", f.sender(1)), 0u);
  auto sums = q.FindQueue(f.sender(1));
  EXPECT_EQ(sums->TrsLen(), 64u);
  EXPECT_EQ(sums->Size(), 640u);
  EXPECT_EQ(sums->GasUsed(), 64'000u);
  EXPECT_EQ(q.FindAddrSpend(f.sender(1)).first, 64 * 600u);
  EXPECT_EQ(q.FindAddrNonce(f.sender(1)), BigInt::FromUint64(64));

  // The size bound: 2,097,000 + 152 fits exactly, + 153 does not; one large entry alone fits.
  ASSERT_TRUE(q.AddTx(f.entry(Pay(2, 1), 2'097'000)));
  EXPECT_FALSE(q.AddTx(f.entry(Pay(2, 2, 100), 153)));
  EXPECT_TRUE(q.AddTx(f.entry(Pay(2, 2, 101), 152)));
  EXPECT_TRUE(q.AddTx(f.entry(Pay(3, 1), 3'000'000)));

  // Token amounts: 5 + 7, then 3 more; removing the first leaves 3, removing the second empties.
  auto first = Pay<TestTokenPay>(4, 1);
  first->GetVout()[0].Value = 5;
  first->GetVout().push_back(first->GetVout()[0]);
  first->GetVout()[1].Value = 7;
  auto second = Pay<TestTokenPay>(4, 2, 3);
  ASSERT_TRUE(q.AddTx(f.entry(first, 10)));
  EXPECT_EQ(q.getTokenFrozenBalance("T", f.sender(4)), 12u);
  ASSERT_TRUE(q.AddTx(f.entry(second, 10)));
  EXPECT_EQ(q.getTokenFrozenBalance("T", f.sender(4)), 15u);
  EXPECT_TRUE(q.ExistTxByAddrTxid(*first));
  EXPECT_TRUE(q.DelTx(*first));
  EXPECT_FALSE(q.ExistTxByAddrTxid(*first));
  EXPECT_FALSE(q.DelTx(*first));  // no longer queued: nothing more is released
  EXPECT_EQ(q.getTokenFrozenBalance("T", f.sender(4)), 3u);
  EXPECT_TRUE(q.DelTx(*second));
  EXPECT_EQ(q.TokenEntries(), 0u);
  // The last entry gone, the sender is gone.
  EXPECT_EQ(q.FindQueue(f.sender(4)), nullptr);
  EXPECT_EQ(q.FindAddrNonce(f.sender(4)).Sign(), 0);
  EXPECT_EQ(q.FindAddrSpend(f.sender(4)), std::make_pair(uint64_t{0}, uint64_t{0}));

  // Expiry at 500: lock heights 500 and 0 go, 501 stays; the order book's cache expires too.
  ASSERT_TRUE(q.AddTx(f.entry(Pay(5, 1, 100, 500), 10)));
  ASSERT_TRUE(q.AddTx(f.entry(Pay(5, 2, 100, 501), 10)));
  auto zero = Pay(6, 1, 100, 0);
  ASSERT_TRUE(q.AddTx(f.entry(zero, 10)));
  size_t before = q.FindTx().size();
  auto ids = f.queues().CleanOverTimeTx(500);
  EXPECT_EQ(f.swapCleaned, std::vector<uint64_t>{500});
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(q.FindTx().size(), before - 1);
  EXPECT_EQ(q.FindQueue(f.sender(5))->TrsLen(), 1u);
  EXPECT_EQ(q.FindQueue(f.sender(6)), nullptr);
  EXPECT_EQ(q.FindQueue(f.sender(1))->TrsLen(), 64u);  // lock height 1000
}

TEST(Pool, DrainQueuesInNonceOrderHoldsGapsAndDropsFailures) {
  Fixture f;
  f.fund(1, 1'000'000);
  f.fund(2, 700);  // one payment of 600
  f.nonce(1, 10);
  auto n11 = Pay(1, 11), n12 = Pay(1, 12, 101), n13 = Pay(1, 13, 102), n15 = Pay(1, 15, 103, 5);
  for (const auto& t : {n13, n12, n15}) {
    f.lock(t);
    ASSERT_FALSE(f.pool().AddTx(t));
  }
  f.clock.Settle();
  EXPECT_EQ(f.pool().TempTxLen(), 0u);
  EXPECT_EQ(f.pool().HeldLen(), 3u);
  EXPECT_EQ(f.queues().FindQueue(f.sender(1)), nullptr);
  ASSERT_FALSE(f.pool().AddTx(n11));
  f.clock.Settle();
  auto q = f.queues().FindQueue(f.sender(1));
  ASSERT_NE(q, nullptr);
  std::vector<std::string> order;
  for (const auto& e : q->GetTrs()) order.push_back(e->tx->GetHash());
  EXPECT_EQ(order, (std::vector<std::string>{n11->GetHash(), n12->GetHash(), n13->GetHash()}));
  EXPECT_EQ(f.pool().HeldLen(), 1u);  // 15 waits for 14

  // The second payment of sender 2 overdraws: it leaves the pool with what it took.
  auto a = Pay(2, 1), b = Pay(2, 2, 101);
  for (const auto& t : {a, b}) {
    f.lock(t);
    ASSERT_FALSE(f.pool().AddTx(t));
  }
  f.clock.Settle();
  EXPECT_TRUE(f.pool().ExistTxByAddrTxid(*a));
  EXPECT_FALSE(f.pool().ExistTxByAddrTxid(*b));
  EXPECT_FALSE(f.cached(b));
  EXPECT_EQ(f.locked(2), 600u);
  // Four queued and one held hold weight.
  EXPECT_EQ(f.surplus(), kBurst - 5 * cfg::DefaultTxToken);

  // The held one's lock height passes: it is dropped and gives its weight back.
  f.chain().HighestBlock = 1;
  f.pool().CleanIxOvertime(5);
  EXPECT_EQ(f.pool().HeldLen(), 0u);
  EXPECT_FALSE(f.cached(n15));
  EXPECT_EQ(f.surplus(), kBurst - 4 * cfg::DefaultTxToken);
  EXPECT_EQ(f.pool().unpackedNonceDiscontinuity.Size(), 0u);
}

TEST(Pool, DelTxGivesBackOnlyWhatWasTaken) {
  Fixture f(false);
  f.fund(1, 1'000'000);
  auto queued = Pay(1, 1);
  f.lock(queued);
  ASSERT_FALSE(f.pool().AddTx(queued));
  f.pool().DrainTempTx();
  ASSERT_TRUE(f.pool().ExistTxByAddrTxid(*queued));
  EXPECT_EQ(f.surplus(), kBurst - cfg::DefaultTxToken);

  // Never pooled: its marker and lock go, the limiter is untouched.
  auto never = Pay(2, 1);
  f.lock(never);
  std::string marker = std::string(cfg::DB_PRE_Tx_Not_Import) + never->GetHash();
  ASSERT_FALSE(f.node->LevelDB().Set(marker, ""));
  f.pool().DelTx({never});
  EXPECT_EQ(f.locked(2), 0u);
  EXPECT_FALSE(*f.node->LevelDB().Has(marker));
  EXPECT_EQ(f.surplus(), kBurst - cfg::DefaultTxToken);

  f.pool().DelTx({queued});
  EXPECT_FALSE(f.pool().ExistTxByAddrTxid(*queued));
  EXPECT_FALSE(f.cached(queued));
  EXPECT_EQ(f.locked(1), 0u);
  EXPECT_EQ(f.surplus(), kBurst);
  // Gone from the pool, it may be offered again.
  f.lock(queued);
  EXPECT_FALSE(f.pool().AddTx(queued));

  // Admitted and not yet drained: the cache entry goes, the weight waits for the drain.
  auto waiting = Pay(3, 1);
  ASSERT_FALSE(f.pool().AddTx(waiting));
  f.pool().DelTx({waiting});
  EXPECT_FALSE(f.cached(waiting));
  EXPECT_EQ(f.surplus(), kBurst - 2 * cfg::DefaultTxToken);
  f.pool().DrainTempTx();  // no balance: dropped, its weight given back
  EXPECT_EQ(f.surplus(), kBurst - cfg::DefaultTxToken);

  // Expiry does nothing before the chain has a block.
  f.pool().CleanIxOvertime(5000);
  EXPECT_TRUE(f.pool().ExistTxByAddrTxid(*queued));
}

// Counts the runners made and their pre-executions, and fails those of the listed ids.
struct FakeRunners {
  int made = 0;
  std::vector<std::string> ran;
  std::set<std::string> failing;
  std::function<std::unique_ptr<PackageRunner>()> Maker() {
    struct R : PackageRunner {
      FakeRunners* f;
      explicit R(FakeRunners* f) : f(f) {}
      Error PreExec(TxItr& tx, int64_t, uint64_t) override {
        f->ran.push_back(tx.GetHash());
        return f->failing.contains(tx.GetHash()) ? Error::New("revert") : Error();
      }
    };
    return [this] {
      made++;
      return std::make_unique<R>(this);
    };
  }
};

struct PackFixture : Fixture {
  FakeRunners runners;
  PackFixture() : Fixture(false) {
    PoolEnv p;
    p.TransCache = &node->Context().TransCache();
    p.RpcReqLimiter = &node->Context().RpcReqLimiter();
    p.TxCheckCond = &node->Context().TxCheckCond();
    p.NewPackageRunner = runners.Maker();
    chain().TransactionManager = std::make_shared<TransactionManager>(env(), chain(), p);
  }
  void queue(const TxRef& tx, uint64_t size = 200, uint64_t gasUsed = 1000) {
    ASSERT_TRUE(queues().AddTx(entry(tx, size, gasUsed)));
  }
  bool queued(const TxRef& tx) { return pool().ExistTxByAddrTxid(*tx); }
  PackageResult pack(std::vector<UnconfirmedBlock> blocks = {}, const TxRef& reward = nullptr,
                     std::vector<TxRef> swaps = {}, bool old = false) {
    return old ? pool().Package_Old(reward, swaps, 100, blocks, 1'800'000'000)
               : pool().Package(reward, swaps, 100, blocks, 1'800'000'000);
  }
};

UnconfirmedBlock Block(std::vector<TxRef> txs, bool counted = false) {
  return {counted, [txs] { return Result<std::vector<TxRef>>(txs); }};
}

std::vector<std::string> Ids(std::initializer_list<TxRef> txs) {
  std::vector<std::string> out;
  for (const auto& t : txs) out.push_back(t->GetHash());
  return out;
}

TEST(Package, UnconfirmedBlocksAreLoadedAndTheirContractsRunFirst) {
  PackFixture f;
  auto c1 = Contract(1, 1), c2 = Contract(1, 2);
  auto r = f.pack({Block({c1}), Block({c2}, true)});
  EXPECT_TRUE(r.txs.empty());
  EXPECT_EQ(f.runners.made, 1);
  EXPECT_EQ(f.runners.ran, Ids({c1}));  // the counted block's contract ran already

  // A block that does not load, or an uncounted contract that fails, abandons packing whole.
  auto a = Pay(2, 1);
  f.queue(a);
  UnconfirmedBlock broken{
      false, [] { return Result<std::vector<TxRef>>(platform::error::Fail(Error::New("gone"))); }};
  EXPECT_TRUE(f.pack({broken}).txs.empty());
  f.runners.failing.insert(c1->GetHash());
  EXPECT_TRUE(f.pack({Block({c1})}).ids.empty());
  EXPECT_TRUE(f.queued(a));
  EXPECT_EQ(f.pack().ids, Ids({a}));
}

TEST(Package, ASendersTurnEndsAtTheFirstFailingEntry) {
  PackFixture f;
  // Lock height passed: the rest waits in the pool.
  auto l1 = Pay(1, 1), l2 = Pay(1, 2, 100, 99), l3 = Pay(1, 3);
  // Repeated: it and the rest leave the pool.
  auto r1 = Pay(2, 1), r2 = Pay(2, 2), r3 = Pay(2, 3);
  r2->repeated = true;
  // Already in an unconfirmed block: the turn ends, nothing leaves.
  auto u1 = Pay(3, 1), u2 = Pay(3, 2);
  // A failing contract: it and the rest leave; the earlier one is packed.
  auto c1 = Contract(4, 1), c2 = Contract(4, 2), c3 = Pay(4, 3);
  f.runners.failing.insert(c2->GetHash());
  for (const auto& t : {l1, l2, l3, r1, r2, r3, u1, u2, c1, c2, c3}) f.queue(t);
  auto r = f.pack({Block({u1}, true)});
  std::set<std::string> packed(r.ids.begin(), r.ids.end());
  EXPECT_EQ(packed, (std::set<std::string>{l1->GetHash(), r1->GetHash(), c1->GetHash()}));
  ASSERT_EQ(r.txs.size(), r.ids.size());
  for (size_t i = 0; i < r.txs.size(); i++) EXPECT_EQ(r.txs[i]->GetHash(), r.ids[i]);
  for (const auto& t : {l1, l2, l3, r1, u1, u2, c1}) EXPECT_TRUE(f.queued(t));
  for (const auto& t : {r2, r3, c2, c3}) EXPECT_FALSE(f.queued(t));
  EXPECT_FALSE(f.cached(r2));
}

TEST(Package, CapsCountTheRewardAndSwapOrdersAndEndOnlyOneSendersTurn) {
  PackFixture f;
  auto a1 = Pay(1, 1), a2 = Pay(1, 2), b1 = Pay(2, 1);
  f.queue(a1, 200, 9'999'999'000);
  f.queue(a2, 200, 1001);
  f.queue(b1, 200, 1000);
  std::set<std::string> packed;
  for (const auto& id : f.pack().ids) packed.insert(id);
  EXPECT_EQ(packed, (std::set<std::string>{a1->GetHash(), b1->GetHash()}));
  EXPECT_TRUE(f.queued(a2));

  // The size cap with what goes before: a reward and a swap order of known sizes.
  PackFixture g;
  auto reward = std::make_shared<Tx_reward>(Pay(3, 1)->Base());
  auto swap = Pay(4, 1);
  uint64_t before = reward->Serialize().size() + swap->Serialize().size();
  auto fits = Pay(5, 1), over = Pay(6, 1);
  g.queue(fits, cfg::Block_size_max - before);
  EXPECT_EQ(g.pack({}, reward, {swap}).ids, Ids({fits}));
  g.pool().DelTx({fits});
  g.queue(over, cfg::Block_size_max - before + 1);
  EXPECT_TRUE(g.pack({}, reward, {swap}).ids.empty());
  EXPECT_EQ(g.pack({}, reward).ids, Ids({over}));
  EXPECT_TRUE(g.queued(over));
}

TEST(Package, FreeGasCountsTheCandidatesOfEverySender) {
  PackFixture f;
  auto deposit = std::make_shared<DepositFreeGasItem>();
  deposit->LimitCount = 2;
  f.chain().Balance->freeGasAddrSet.Store(AddrBytesOf(f.sender(1)), deposit);
  auto free1 = Pay(1, 1), free2 = Pay(1, 2), mine = Pay(1, 3), after = Pay(1, 4);
  for (auto& t : {free1, free2}) t->Base().Gas = 0;
  f.queue(mine);
  f.queue(after);
  auto r = f.pack({Block({free1, free2})});
  EXPECT_TRUE(r.ids.empty());
  EXPECT_FALSE(f.queued(mine));
  EXPECT_FALSE(f.queued(after));

  // One gas-free candidate: the count of 2 is within the deposit's.
  f.queue(mine);
  EXPECT_EQ(f.pack({Block({free1})}).ids, Ids({mine}));
  EXPECT_FALSE(f.pool().checkFreeGasTxCount({free1, free2}, *Pay(2, 1)));
  auto cheap = Pay(2, 2);
  cheap->Base().Gas = 1;
  EXPECT_EQ(Text(f.pool().checkFreeGasTxCount({}, *cheap)), "tx gas too little");
}

TEST(Package, OldPacksASenderWholeOrNotAtAll) {
  PackFixture f;
  // B reaches the size cap once the reward is counted: A stays out with it.
  auto reward = std::make_shared<Tx_reward>(Pay(9, 1)->Base());
  auto a = Pay(1, 1), b = Pay(1, 2);
  f.queue(a, 1000);
  f.queue(b, cfg::Block_size_max - 1000);
  EXPECT_TRUE(f.pack({}, reward, {}, true).ids.empty());
  EXPECT_TRUE(f.queued(a));
  EXPECT_TRUE(f.queued(b));
  f.pool().DelTx({a, b});
  auto c = Pay(2, 1), d = Pay(2, 2);
  d->repeated = true;
  f.queue(c);
  f.queue(d);
  EXPECT_TRUE(f.pack({}, nullptr, {}, true).ids.empty());
  EXPECT_FALSE(f.queued(c));  // from the first entry on
  EXPECT_FALSE(f.queued(d));
  auto e = Pay(3, 1), g = Pay(3, 2);
  f.queue(e);
  f.queue(g);
  EXPECT_EQ(f.pack({}, nullptr, {}, true).ids, Ids({e, g}));
}

TEST(Pool, EveryChainHasOneAndAMulticastTransactionReachesItsQueue) {
  ManualClock clock;
  auto made = testing::TestNode::Make(clock, clock);
  ASSERT_TRUE(made);
  testing::TestNode& n = **made;
  auto& pool = *n.LongChain().TransactionManager;
  auto tx = Pay(1, 1);
  AddressCoin sender = tx->GetVin()[0].GetPukToAddr(n.Env());
  ASSERT_FALSE(db::SetNotSpendBalance(n.LevelTempDB(), sender, 1'000'000));
  auto rec = tx->Proto();
  ASSERT_TRUE(rec);
  // A claimed id other than the content's is not believed.
  auto forged = Pay(1, 1);
  forged->GetHash() = std::string(40, 'x');
  auto forgedRec = forged->Proto();
  ASSERT_TRUE(forgedRec);
  EXPECT_FALSE(RecvMulticastTransaction(n.Env(), n.Context().CheckTxQueue(), *forgedRec));
  EXPECT_FALSE(RecvMulticastTransaction(n.Env(), n.Context().CheckTxQueue(), *rec));
  EXPECT_TRUE(RecvMulticastTransaction(n.Env(), n.Context().CheckTxQueue(), "\xff\xff"));
  // The check workers run on threads of their own; the drain on the node's clock.
  for (int i = 0; i < 10'000 && !pool.ExistTxByAddrTxid(*tx); i++) {
    std::this_thread::sleep_for(milliseconds(1));
    clock.Settle();
  }
  EXPECT_TRUE(pool.ExistTxByAddrTxid(*tx));
  EXPECT_EQ(pool.GetUnpackedTransaction().FindQueue(sender)->TrsLen(), 1u);
  EXPECT_FALSE(pool.TransCache().Exists(TransCacheKey(std::string(40, 'x'))));
  EXPECT_EQ(pool.PendingTokens()("T", sender), 0u);
}

TEST(Pool, OfConcurrentAdmissionsOfOneTransactionOnePasses) {
  Fixture f(false);
  // Copies of one transaction, as several peers deliver it: the pool records a transaction's
  // gas used on the object it is given, so no object is admitted from two tasks at once.
  std::vector<TxRef> copies;
  for (int i = 0; i < 8; i++) copies.push_back(Pay(1, 1));
  ASSERT_EQ(copies.back()->GetHash(), copies.front()->GetHash());
  f.lock(copies.front());
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> ts;
    for (const TxRef& tx : copies) {
      ts.emplace_back([&f, &passed, tx] {
        if (!f.pool().AddTx(tx)) passed++;
      });
    }
  }
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(f.pool().TempTxLen(), 1u);
  EXPECT_EQ(f.surplus(), kBurst - cfg::DefaultTxToken);
  EXPECT_EQ(f.locked(1), 600u);
}

TEST(Pool, ExpiryDropsTheOrderBooksExpiredSwapOrdersInOneWalk) {
  struct Book : OrderBook {
    std::vector<TxRef> cache;
    Error CheckSwap(const std::vector<TxRef>&) override { return Error(); }
    SwapTxPack SwapTxPackage(const SwapRoom&) override { return {}; }
    void handlePool() override {}
    void Matching(const TxEnv&, uint64_t) override {}
    void DelTxCache(const TxRef& swap) override { std::erase(cache, swap); }
    void RangeTxCache(
        const std::function<bool(const std::string&, const TxRef&, bool)>& fn) override {
      for (const auto& s : std::vector<TxRef>(cache)) {
        if (!fn(s->GetHash(), s, false)) return;
      }
    }
  } book;
  auto a = Pay(1, 1, 100, 5), b = Pay(1, 2, 100, 6), c = Pay(1, 3, 100, 0), d = Pay(1, 4, 100, 4);
  book.cache = {a, b, c, d};
  CleanOrderBookSwapCache(book, 5);
  EXPECT_EQ(book.cache, std::vector<TxRef>{b});

  // A test node's pool reaches its own book.
  ManualClock clock;
  auto n = std::move(*testing::TestNode::Make(clock, clock));
  auto own = std::make_shared<Book>();
  own->cache = {a, b};
  n->State().oBook = own;
  n->LongChain().HighestBlock = 1;
  n->LongChain().TransactionManager->CleanIxOvertime(6);
  EXPECT_TRUE(own->cache.empty());
}

TEST(Queues, TokenPaymentsAndNewOrdersTieUpTheirAmounts) {
  Fixture f(false);
  auto& q = f.queues();
  auto pay = [&](uint64_t nonce, std::vector<uint64_t> values) {
    auto t = std::make_shared<TxTokenPay>(Pay(1, nonce)->Base());
    t->SetClass(cfg::Wallet_tx_type_token_payment);
    t->Token_txid = "tok";
    Vin& in = t->Token_Vin.emplace_back();
    in.Puk = Key(2).Puk();
    for (uint64_t v : values) t->Token_Vout.emplace_back().Value = v;
    return t;
  };
  auto first = pay(1, {5, 7}), second = pay(2, {3});
  ASSERT_TRUE(q.AddTx(f.entry(first, 10)));
  EXPECT_EQ(q.getTokenFrozenBalance("tok", f.sender(2)), 12u);
  ASSERT_TRUE(q.AddTx(f.entry(second, 10)));
  EXPECT_EQ(q.getTokenFrozenBalance("tok", f.sender(2)), 15u);
  EXPECT_EQ(f.pool().PendingTokens()("tok", f.sender(2)), 15u);
  q.DelTx(*first);
  EXPECT_EQ(q.getTokenFrozenBalance("tok", f.sender(2)), 3u);
  q.DelTx(*second);
  EXPECT_EQ(q.TokenEntries(), 0u);

  // An order to buy ties up what it pays with, token B; one to sell, token A.
  for (bool buy : {true, false}) {
    SCOPED_TRACE(buy);
    auto o = std::make_shared<TxTokenNewOrder>(Pay(3, buy ? 1 : 2)->Base());
    o->SetClass(cfg::Wallet_tx_type_token_new_order);
    o->TokenVin.Puk = Key(4).Puk();
    o->TokenAID = "A";
    o->TokenAAmount = BigInt::FromUint64(40);
    o->TokenBID = "B";
    o->TokenBAmount = BigInt::FromUint64(90);
    o->Buy = buy;
    ASSERT_TRUE(q.AddTx(f.entry(o, 10)));
    EXPECT_EQ(q.getTokenFrozenBalance("A", f.sender(4)), buy ? 0u : 40u);
    EXPECT_EQ(q.getTokenFrozenBalance("B", f.sender(4)), buy ? 90u : 0u);
    q.DelTx(*o);
    EXPECT_EQ(q.TokenEntries(), 0u);
  }
}

TEST(Pool, ATokenPaymentItsSenderCannotCoverIsRefused) {
  Fixture f(false);
  auto& ks = f.node->Keystore();
  const std::string gold(40, 'G');
  LevelDB& temp = f.node->LevelTempDB();
  ASSERT_FALSE(SaveTokenInfo(temp, ks.Addr(1), gold, "Gold", "GLD", 8, BigInt(100)));
  ASSERT_FALSE(db::SetNotSpendBalance(temp, ks.Addr(1), 1'000'000));
  auto pay = [&](uint64_t nonce, uint64_t value) {
    auto t = std::make_shared<TxTokenPay>();
    TxBase& b = t->Base();
    b.Type = cfg::Wallet_tx_type_token_payment;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = ks.Puk(1);
    in.Nonce = BigInt::FromUint64(nonce);
    b.Gas = 1000;
    b.LockHeight = 400;
    t->Token_txid = gold;
    t->Token_Vin_total = 1;
    t->Token_Vin.emplace_back().Puk = ks.Puk(1);
    t->Token_Vout_total = 1;
    Vout& v = t->Token_Vout.emplace_back();
    v.Value = value;
    v.Address = ks.Addr(1);
    std::string prk = ks.Prk(1);
    t->SetSign(0, *t->GetSign({reinterpret_cast<const uint8_t*>(prk.data()), prk.size()}, 0));
    t->BuildHash();
    return t;
  };
  // Every producer would pack it and every importer refuse the block: it never gets in.
  const uint64_t before = f.surplus();
  Error err = f.pool().AddTx(pay(1, 10));
  EXPECT_EQ(err, cfg::ERROR_token_not_enough);
  EXPECT_EQ(f.surplus(), before);
  EXPECT_EQ(f.pool().TempTxLen(), 0u);
  ASSERT_FALSE(SetTokenNotSpendBalance(temp, gold, ks.Addr(1), BigInt(10)));
  EXPECT_FALSE(f.pool().AddTx(pay(1, 10)));
}

}  // namespace
}  // namespace wuzo_chain::mining
