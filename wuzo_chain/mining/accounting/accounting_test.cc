/*
 * Tests how a block is counted into the chain's state. Each test builds unsigned transactions,
 * wraps them in a block, passes it to CountBalanceForBlock and reads the outcome back from the
 * temp and main databases and from the in-memory maps of the BalanceManager. Node supplies the
 * environment for this, and Roles adds a witness candidate, a community and a light node to it.
 * Several tests watch the order of the passes from inside, through a controller or an order book
 * of their own, and others call single helpers directly to reach their edge cases.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/clock/testing/manual_clock.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/cvm/storage/storage.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/balance.h"
#include "wuzo_chain/mining/accounting/count_balances.h"
#include "wuzo_chain/mining/accounting/count_deposit_vote.h"
#include "wuzo_chain/mining/accounting/count_nft.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/exchange/order_book.h"
#include "wuzo_chain/mining/state/frozen_db_zset.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/mining/transaction/transaction_nft.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/mining/transaction/vote_out_contract.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

// The raw address bytes, the form in which the in-memory maps and many database keys below name an
// address.
std::string Bytes(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

std::string Puk(uint8_t seed) {
  auto kp = testing::KeyFromSeed(seed);
  return std::string(kp.publicKey.begin(), kp.publicKey.end());
}

Vout Out(uint64_t value, const AddressCoin& addr, uint64_t frozen = 0) {
  Vout v;
  v.Value = value;
  v.Address = addr;
  v.FrozenHeight = frozen;
  return v;
}

// A transaction of class cls from the key of seed, unsigned: counting does not look at
// signatures.
template <class T = Tx_Pay>
std::shared_ptr<T> Tx(uint64_t cls, uint8_t seed, uint64_t nonce, std::vector<Vout> outs,
                      uint64_t gas = 1000, uint64_t lock = 0) {
  TxBase b;
  b.Type = cls;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = Puk(seed);
  in.Nonce = BigInt::FromUint64(nonce);
  // Filler that differs by nonce: nonce 3 gives 64 bytes of value 3. Only the low byte is used, so
  // nonce 257 repeats the bytes of nonce 1.
  in.Sign = std::string(64, static_cast<char>(nonce));
  // Read before outs is moved from on the next line.
  b.Vout_total = outs.size();
  b.Vout = std::move(outs);
  b.Gas = gas;
  // A lock of 0 asks for the default, so nonce 3 gives a lock height of 1003.
  b.LockHeight = lock == 0 ? nonce + 1000 : lock;
  auto t = std::make_shared<T>(std::move(b));
  // Comes after every field is set. Tests that change a field of the returned transaction clear
  // Hash and build it again.
  t->BuildHash();
  return t;
}

// A test node with keys for seeds 1 to 5, and the CountEnv that the counting calls take. The order
// of the members matters: the clock is built before the node that is given it, and count, which
// holds pointers into the node, is destroyed before the node.
struct Node {
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  std::unique_ptr<CountEnv> count;

  Node() {
    testing::TestNodeOptions o;
    o.seeds = {1, 2, 3, 4, 5};
    node = std::move(*testing::TestNode::Make(clock, clock, o));
    useEnv(node->Env());
  }
  // Replaces the counting environment, keeping everything but env tied to this node. A test that
  // wants its own controller registry changes a TxEnv and calls this before it counts.
  void useEnv(const TxEnv& env) {
    count.reset(new CountEnv{env, node->LongChain().Balance, node->Context().Clock(),
                             node->Context().Tasks(), &node->Context().Names(), &node->State(),
                             &node->Context().Cvm()});
  }
  BalanceManager& bm() { return *node->LongChain().Balance; }
  LevelDB& temp() { return node->LevelTempDB(); }
  LevelDB& main() { return node->LevelDB(); }
  AddressCoin addr(uint8_t seed) { return node->Keystore().Addr(seed); }
  uint64_t balance(uint8_t seed) { return db::GetNotSpendBalance(temp(), addr(seed)).second; }
  // Sets the spendable balance in the temp database outright, without adding to what is there. A
  // failed ASSERT ends only this method, and the test goes on.
  void fund(uint8_t seed, uint64_t v) {
    ASSERT_FALSE(db::SetNotSpendBalance(temp(), addr(seed), v));
  }

  // A block whose header lists the transaction hashes in the order of txs. Group height equals
  // height, and the time moves one second per height.
  BlockHeadVO block(uint64_t height, std::vector<TxRef> txs, uint8_t witness = 1) {
    BlockHeadVO b;
    b.BH = std::make_shared<BlockHead>();
    b.BH->Height = height;
    b.BH->GroupHeight = height;
    b.BH->Time = 1'700'000'000 + static_cast<int64_t>(height);
    b.BH->Witness = addr(witness);
    b.BH->NTx = txs.size();
    for (auto& t : txs) b.BH->Tx.push_back(t->GetHash());
    // Hashes the header once its fields are filled in, so a change to one of them belongs above
    // this line.
    b.BH->BuildBlockHash();
    b.Txs = std::move(txs);
    return b;
  }
  // Counts a block at any height without counting those below it. Each count raises countTotal by
  // one, so starting from height - 1 makes the total equal the height afterwards: for height 5 it
  // goes from 4 to 5.
  Error countAt(uint64_t height, std::vector<TxRef> txs, uint8_t witness = 1) {
    bm().countTotal = height - 1;
    auto b = block(height, std::move(txs), witness);
    return CountBalanceForBlock(*count, b);
  }
};

TEST(Accounting, HeightKeyAndEmptyBlock) {
  // The length of 6 is given because the expected key begins with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(BlockHeightKey(1234), std::string("\x00\x04\x31\x32\x33\x34", 6));

  Node n;
  auto b = n.block(1, {});
  ASSERT_FALSE(CountBalanceForBlock(*n.count, b));
  EXPECT_EQ(n.bm().countTotal.load(), 1u);
  EXPECT_EQ(*n.main().Get(BlockHeightKey(1)), b.BH->Hash);
  // The contract pass ran: the block's bloom, all zero without contracts.
  auto bloom = n.main().Get(std::string(cfg::DBKEY_blockhead_bloom) + Uint64ToBytesByBigEndian(1));
  // Two checks: the first is that the read worked, the second that the key was found.
  ASSERT_TRUE(bloom && *bloom);
  EXPECT_FALSE((*bloom)->empty());
  EXPECT_EQ((*bloom)->find_first_not_of('\0'), std::string::npos);
  // The history pass ran: the producer's counters, its history key and, at height 1, its pool.
  std::string t = n.addr(1).B58String();
  uint64_t reward = cfg::ClacRewardForBlockHeightV2(1);
  EXPECT_EQ(GetAddBlockNum(n.bm(), t), std::make_pair(uint64_t{1}, reward));
  std::string lower = t;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // The block index is found under either spelling of the address, while the counters on the next
  // lines are kept under the exact one. Looking them up in lower case gives 1 only if the address
  // had no capitals to begin with.
  EXPECT_EQ(GetBlockIndex(n.bm(), t), 1u);
  EXPECT_EQ(GetBlockIndex(n.bm(), lower), 1u);
  EXPECT_EQ(GetAddBlockNum(n.bm(), lower).first, lower == t ? 1u : 0u);
  auto hist =
      n.temp().HGet(std::string(cfg::Miner_history_tx) + "_" + lower, utils::Uint64ToBytes(1));
  ASSERT_TRUE(hist && *hist);
  EXPECT_EQ(**hist, b.BH->Hash);
  // The pool is keyed by the raw address bytes, not by the text form used above.
  auto pool = n.bm().witnessRewardPool.Load(Bytes(n.addr(1)));
  ASSERT_TRUE(pool);
  EXPECT_EQ(*pool, BigInt::FromUint64(reward));

  // Only height 1 seeds the pool.
  ASSERT_FALSE(n.countAt(2, {}));
  EXPECT_EQ(*n.bm().witnessRewardPool.Load(Bytes(n.addr(1))), BigInt::FromUint64(reward));
  EXPECT_EQ(GetBlockIndex(n.bm(), t), 2u);
}

TEST(Accounting, CountingTwiceLogsUnequal) {
  // The process id in the name keeps test processes running side by side out of each other's log.
  auto path = std::filesystem::temp_directory_path() /
              ("accounting_log_" + std::to_string(::getpid()) + ".log");
  ASSERT_FALSE(quellnet::engine::GlobalInit("file", path.string(), "info", 1));
  Node n;
  auto b = n.block(1, {});
  ASSERT_FALSE(CountBalanceForBlock(*n.count, b));
  // The same block again: the total goes to 2 while the height stays 1, and that difference is
  // what the log reports as Unequal. The call itself still succeeds.
  ASSERT_FALSE(CountBalanceForBlock(*n.count, b));
  EXPECT_EQ(n.bm().countTotal.load(), 2u);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string log = ss.str();
  EXPECT_NE(log.find("count block group:1 height:1 total:1 " + utils::Hex(b.BH->Hash)),
            std::string::npos);
  EXPECT_NE(log.find("count block group:1 height:1 total:2 Unequal"), std::string::npos);
  std::filesystem::remove(path);
}

// Records, for every controller call, its class and what the earlier and later passes had done.
class OrderCtrl final : public TxController {
 public:
  OrderCtrl(uint64_t cls, std::vector<uint64_t>& calls, Node*& node, AddressCoin witness)
      : cls_(cls), calls_(calls), node_(node), witness_(std::move(witness)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    return TxRef();
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  // Needs a block with at least one transaction, since it looks up the block key of the first one.
  Error CountBalance(OtherDeposit*, const BlockHeadVO& b) override {
    calls_.push_back(cls_);
    // After the transactions' blocks were recorded, before the deposits were counted.
    sawBlockKey = db::GetTxToBlockHash(node_->temp(), b.Txs[0]->GetHash()).has_value();
    sawDeposit = GetDepositWitness(node_->bm(), witness_) != nullptr;
    return Error();
  }
  TxRef Factory() override { return nullptr; }
  Result<TxRef> ParseProto(const std::string*) override { return TxRef(); }

  // Both flags start at the value the test rejects, so a controller that was never called fails
  // the checks.
  bool sawBlockKey = false;
  bool sawDeposit = true;

 private:
  uint64_t cls_;
  std::vector<uint64_t>& calls_;
  Node*& node_;
  AddressCoin witness_;
};

TEST(Accounting, ControllersRunInClassOrderBeforeTheDeposits) {
  std::vector<uint64_t> calls;
  TxCtrlRegistry reg;
  Node n;
  Node* self = &n;
  TxEnv env = n.node->Env();
  env.Registry = &reg;
  n.useEnv(env);
  std::vector<std::shared_ptr<OrderCtrl>> ctrls;
  // Stored out of order on purpose: the calls must come back ascending, whatever the order of
  // registration.
  for (uint64_t cls : {43, 10, 39, 11, 37}) {
    ctrls.push_back(std::make_shared<OrderCtrl>(cls, calls, self, n.addr(2)));
    reg.Store(cls, ctrls.back());
  }
  // Ten deposits' worth, so that the deposit and its gas cannot take the balance below zero and
  // stop the count.
  n.fund(2, 10 * cfg::Mining_deposit);
  auto dep = Tx<Tx_deposit_in>(cfg::Wallet_tx_type_deposit_in, 2, 1,
                               {Out(cfg::Mining_deposit, n.addr(2))});
  ASSERT_FALSE(n.countAt(5, {dep}));
  EXPECT_EQ(calls, (std::vector<uint64_t>{10, 11, 37, 39, 43}));
  // ctrls[0] has class 43 and so runs last of the five. A deposit it does not see yet was not
  // there for the earlier ones either.
  EXPECT_TRUE(ctrls[0]->sawBlockKey);
  EXPECT_FALSE(ctrls[0]->sawDeposit);
  EXPECT_NE(GetDepositWitness(n.bm(), n.addr(2)), nullptr);
}

// Records its calls and whether the history pass had run by then.
class RecordingBook final : public OrderBook {
 public:
  explicit RecordingBook(Node& n) : n_(n) {}
  Error CheckSwap(const std::vector<TxRef>&) override { return Error(); }
  SwapTxPack SwapTxPackage(const SwapRoom&) override { return {}; }
  void DelTxCache(const TxRef&) override {}
  void RangeTxCache(const std::function<bool(const std::string&, const TxRef&, bool)>&) override {}
  void handlePool() override { calls.push_back("handlePool"); }
  void Matching(const TxEnv&, uint64_t height) override {
    calls.push_back("Matching " + std::to_string(height));
    // The history pass sets the producer's block index, and countAt uses seed 1 as producer by
    // default. An index of 1 therefore shows that the pass was done for this first block.
    sawHistory = GetBlockIndex(n_.bm(), n_.addr(1).B58String()) == 1;
    sawHeightKey = *n_.main().Exists(BlockHeightKey(height));
  }

  std::vector<std::string> calls;
  // As in OrderCtrl, the starting values are the ones the test rejects, so a Matching that never
  // ran is noticed.
  bool sawHistory = false;
  bool sawHeightKey = true;

 private:
  Node& n_;
};

TEST(Accounting, OrderBookRunsLastOnTheNodesBook) {
  Node n;
  auto book = std::make_shared<RecordingBook>(n);
  n.node->State().oBook = book;
  ASSERT_FALSE(n.countAt(7, {}));
  EXPECT_EQ(book->calls, (std::vector<std::string>{"handlePool", "Matching 7"}));
  EXPECT_TRUE(book->sawHistory);
  // The height key is missing while Matching runs and present after the count. It is written after
  // the order book's turn, so finding it means that the passes before it were done.
  EXPECT_FALSE(book->sawHeightKey);
  EXPECT_TRUE(*n.main().Exists(BlockHeightKey(7)));
}

TEST(Accounting, BalancesNoncesAndFrozenAmounts) {
  Node n;
  const uint64_t H = 10;
  n.fund(1, 1'000'000);
  // Two payments of one sender, one change frozen until H + 1, one until H, one until a time.
  auto p1 = Tx(cfg::Wallet_tx_type_pay, 1, 3, {Out(100, n.addr(2), H + 1)});
  auto p2 = Tx(cfg::Wallet_tx_type_pay, 1, 4, {Out(200, n.addr(3), H)});
  // Placed last although it has the lowest nonce, so the nonce check below cannot pass by taking
  // the last transaction of the block.
  auto p3 = Tx(cfg::Wallet_tx_type_pay, 1, 2, {Out(300, n.addr(4), cfg::Wallet_frozen_time_min)});
  ASSERT_FALSE(n.countAt(H, {p1, p2, p3}));

  // 600 is the sum of the three outputs, 100 + 200 + 300, and 3000 the gas of three payments at
  // 1000 each, which leaves 996,400. The sender pays for frozen outputs at once too.
  EXPECT_EQ(n.balance(1), 1'000'000u - 600 - 3000);
  EXPECT_EQ(n.balance(2), 0u);
  // An address that received only frozen money gets no balance key at all, not a key holding 0.
  EXPECT_FALSE(*n.temp().Exists(std::string(cfg::DBKEY_addr_value) + Bytes(n.addr(2))));
  // Frozen until 10 and counted at 10, so the amount is spendable straight away and enters no
  // frozen total.
  EXPECT_EQ(n.balance(3), 200u);
  EXPECT_EQ(GetAddrFrozenValue(n.temp(), n.addr(2)), 100u);
  EXPECT_EQ(GetAddrFrozenValue(n.temp(), n.addr(4)), 300u);
  auto at = GetFrozenHeightForAddrValue(n.temp(), H + 1);
  ASSERT_TRUE(at);
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].Addr, n.addr(2));
  EXPECT_EQ((*at)[0].Value, 100u);
  // An amount frozen until a time counts in the address's frozen total but is not listed in the
  // height index under that number.
  EXPECT_TRUE(GetFrozenHeightForAddrValue(n.temp(), cfg::Wallet_frozen_time_min)->empty());

  // The largest nonce wins; each counted transaction is recorded against its replay.
  EXPECT_EQ(*GetAddrNonce(n.temp(), n.addr(1)), BigInt::FromUint64(4));
  for (auto& t : {p1, p2, p3})
    EXPECT_TRUE(SignedDigestSeenTx(n.node->Env(), *t, H)) << t->GetHash();

  // The ring: three pay gases.
  auto ring = GetTxAveGas(n.bm());
  EXPECT_EQ(ring.Index, 3u);
  EXPECT_EQ(ring.AllGas[0] + ring.AllGas[1] + ring.AllGas[2], 3000u);

  // The next block releases what was frozen until H + 1 only once H + 2 is counted.
  ASSERT_FALSE(n.countAt(H + 1, {}));
  EXPECT_EQ(n.balance(2), 0u);
  ASSERT_FALSE(n.countAt(H + 2, {}));
  EXPECT_EQ(n.balance(2), 100u);
  EXPECT_EQ(GetAddrFrozenValue(n.temp(), n.addr(2)), 0u);
}

TEST(Accounting, ABalanceBelowZeroStopsTheCount) {
  Node n;
  n.fund(1, 500);
  auto pay = Tx(cfg::Wallet_tx_type_pay, 1, 1, {Out(400, n.addr(2))});  // 1400 with the gas
  Error err = n.countAt(3, {pay});
  // 500 less 1400 would be -900. The checks that follow show that the refused block left nothing
  // behind: no balance moved, the nonce still reads 0 and the height key is missing.
  EXPECT_TRUE(platform::error::Is(err, ErrBalanceNegative)) << (err ? err.Text() : "");
  EXPECT_EQ(n.balance(1), 500u);
  EXPECT_EQ(n.balance(2), 0u);
  EXPECT_EQ(*GetAddrNonce(n.temp(), n.addr(1)), BigInt::FromUint64(0));
  EXPECT_FALSE(*n.main().Exists(BlockHeightKey(3)));
}

TEST(Accounting, GasRingWrapsToSlotZero) {
  Node n;
  // Gas g goes to slot g - 1 up to 100, which fills slots 0 to 99. The 101st value then overwrites
  // slot 0, and Index, the next slot to write, becomes 1.
  for (uint64_t g = 1; g <= 101; g++) countTxAveGas(n.bm(), g);
  auto ring = GetTxAveGas(n.bm());
  EXPECT_EQ(ring.AllGas[0], 101u);
  EXPECT_EQ(ring.AllGas[1], 2u);
  EXPECT_EQ(ring.AllGas[99], 100u);
  EXPECT_EQ(ring.Index, 1u);
}

// The ring travels in the chain snapshots: a block counted on many workers must leave it as its
// pays stand in the block, not in the order the workers happened to reach them.
TEST(Accounting, GasRingTakesABlocksPaysInBlockOrder) {
  Node n;
  n.fund(1, 1'000'000'000);
  const uint64_t kPays = 4000;  // several workers' worth
  std::vector<TxRef> txs;
  for (uint64_t i = 0; i < kPays; i++) {
    // Each payment has a gas of its own, 1000 + i, so the content of a slot tells which payment
    // wrote it.
    txs.push_back(Tx(cfg::Wallet_tx_type_pay, 1, i + 1, {Out(1, n.addr(2))}, 1000 + i));
  }
  ASSERT_FALSE(n.countAt(5, txs));
  auto ring = GetTxAveGas(n.bm());
  // After a full round Index stays at 100. It goes back to the start only with the next value, as
  // in the test above.
  EXPECT_EQ(ring.Index, 100u);
  // Only the last 100 of the 4000 payments remain: payment 3900 is in slot 0 with gas 4900, and
  // payment 3999 in slot 99 with gas 4999.
  for (uint64_t i = kPays - 100; i < kPays; i++) EXPECT_EQ(ring.AllGas[i % 100], 1000 + i) << i;
}

// A block's replay records are written at once: they must be what recording each transaction in
// block order leaves, with a transaction met twice and records the store held before.
TEST(Accounting, ReplayRecordsOfABlockAreThoseOfItsTransactionsInOrder) {
  const uint64_t H = 20;
  // Both nodes use the same seeds, so one list of transactions and addresses serves for both.
  Node counted, oneByOne;
  auto p1 = Tx(cfg::Wallet_tx_type_pay, 1, 1, {Out(1, counted.addr(2))}, 1000, 50);
  std::vector<TxRef> txs = {
      p1,
      Tx(cfg::Wallet_tx_type_pay, 1, 2, {Out(1, counted.addr(3))}, 1000, 40),  // later lock held
      Tx(cfg::Wallet_tx_type_pay, 1, 3, {Out(1, counted.addr(3))}, 1000, 70),  // earlier lock held
      p1,
  };
  for (Node* n : {&counted, &oneByOne}) {
    n->fund(1, 1'000'000);
    const AddressCoin& from = txs[1]->GetVin()[0].GetPukToAddr(n->node->Env());
    // Both stores begin with lock 60 for the second transaction, above its own 40, and lock 10 for
    // the third, below its own 70. A held record is thus met from either side.
    ASSERT_FALSE(SaveSignedDigest(n->temp(), from, SignedDigestOf(*txs[1]), 60));
    ASSERT_FALSE(SaveSignedDigest(n->temp(), from, SignedDigestOf(*txs[2]), 10));
  }
  ASSERT_FALSE(counted.countAt(H, txs));
  // The reference: the same transactions recorded singly, in block order, with p1 recorded twice.
  for (auto& t : txs) ASSERT_FALSE(SaveSignedDigestOfTx(oneByOne.node->Env(), *t));
  for (auto& t : txs) {
    const AddressCoin& from = t->GetVin()[0].GetPukToAddr(counted.node->Env());
    auto want = SignedDigestLock(oneByOne.temp(), from, SignedDigestOf(*t));
    // The reference record has to exist, or two missing records would compare as equal.
    ASSERT_TRUE(want);
    EXPECT_EQ(SignedDigestLock(counted.temp(), from, SignedDigestOf(*t)), want)
        << t->GetLockHeight();
  }
}

TEST(Accounting, FrozenTotalsAndTheirHeightIndex) {
  Node n;
  std::map<std::string, std::vector<FrozenValue>> frozen;
  frozen[Bytes(n.addr(2))].push_back({{}, 50, 7});
  handleFrozenHeightBalance(n.temp(), frozen);
  EXPECT_EQ(GetAddrFrozenValue(n.temp(), n.addr(2)), 50u);
  EXPECT_EQ(GetFrozenHeightForAddrValue(n.temp(), 7)->size(), 1u);
  // The same 50 again adds to the stored values: the address's total and its entry at height 7
  // both go to 100.
  handleFrozenHeightBalance(n.temp(), frozen);
  EXPECT_EQ(GetAddrFrozenValue(n.temp(), n.addr(2)), 100u);
  EXPECT_EQ((*GetFrozenHeightForAddrValue(n.temp(), 7))[0].Value, 100u);

  // An address whose total key is too long to read, though its height field could be written:
  // neither is written, so the release never lowers a total that was not raised.
  std::string longAddr(1023, 'x');
  std::map<uint64_t, std::vector<FrozenHeightValue>> probe{{9, {{longAddr, 1}}}};
  ASSERT_FALSE(AddFrozenHeightForAddrValues(n.temp(), probe));
  // Removes the probe's entry, so the last check sees only what handleFrozenHeightBalance writes
  // at height 9.
  ASSERT_TRUE(n.temp().HClear(FrozenHeightKey(9)));
  // One unreadable key empties the whole result, although the other key asked for holds 100.
  ASSERT_TRUE(getAddrFrozenValues(n.temp(), {AddrFrozenValueKey(n.addr(2)),
                                             std::string(cfg::DBKEY_addr_frozen_value) + longAddr})
                  .empty());
  std::map<std::string, std::vector<FrozenValue>> bad;
  bad[longAddr].push_back({{}, 5, 9});
  handleFrozenHeightBalance(n.temp(), bad);
  EXPECT_TRUE(GetFrozenHeightForAddrValue(n.temp(), 9)->empty());
}

// A light node votes for a community that votes for a witness.
struct Roles : Node {
  // The Node base is complete before these are set, so addr can already be called here. Seed 1 is
  // the witness, seed 2 the community and seed 3 the light node.
  AddressCoin W = addr(1), C = addr(2), L = addr(3);
  uint64_t h = 20;

  Roles() {
    for (uint8_t s = 1; s <= 5; s++) fund(s, 100 * cfg::Mining_deposit);
    auto cand = std::make_shared<BackupWitness>();
    cand->Addr = std::make_shared<AddressCoin>(W);
    auto& wb = *node->LongChain().WitnessBackup;
    // The list and the map share one candidate object, so a vote count changed through the map is
    // also seen by voteNum, which reads the list.
    wb.witnesses.push_back(cand);
    wb.witnessesMap.Store(Bytes(W), cand);
  }
  uint64_t voteNum() { return node->LongChain().WitnessBackup->witnesses[0]->VoteNum.load(); }
  std::shared_ptr<Tx_vote_in> voteIn(uint8_t seed, uint16_t type, const AddressCoin& to, uint64_t v,
                                     uint16_t rate = 0) {
    // The current height serves as nonce, so votes of one sender in successive blocks have
    // different nonces. The hash is built again below because Tx made it before the vote fields
    // were set.
    auto t = Tx<Tx_vote_in>(cfg::Wallet_tx_type_vote_in, seed, h, {Out(v, addr(seed))});
    t->Vote = to;
    t->VoteType = type;
    t->Rate = rate;
    t->Base().Hash.clear();
    t->BuildHash();
    return t;
  }
  std::shared_ptr<Tx_vote_out> voteOut(uint8_t seed, uint16_t type, const AddressCoin& to,
                                       uint64_t v, uint64_t frozen = 0) {
    auto t = Tx<Tx_vote_out>(cfg::Wallet_tx_type_vote_out, seed, h, {Out(v, addr(seed), frozen)});
    t->Vote = to;
    t->VoteType = type;
    t->Base().Hash.clear();
    t->BuildHash();
    return t;
  }
  void count(std::vector<TxRef> txs) {
    ASSERT_FALSE(countAt(h, std::move(txs)));
    // Moves on only after the count. The transactions in a call's argument list are built before
    // that, so they carry the height of the block they are counted in.
    h++;
  }
  // Reads the vote from its database key. GetDepositVote reads the in-memory record, and the tests
  // check both because they end differently when a vote is fully withdrawn.
  uint64_t lightVote() { return GetDepositLightVoteValue(temp(), L, C); }
};

TEST(Accounting, DepositsVotesAndTallies) {
  Roles r;
  const uint64_t V = cfg::Mining_vote;
  auto dep =
      Tx<Tx_deposit_in>(cfg::Wallet_tx_type_deposit_in, 1, 1, {Out(cfg::Mining_deposit, r.W)});
  dep->SetPayload("wit");
  dep->Base().Hash.clear();
  dep->BuildHash();
  r.count({dep, r.voteIn(2, VOTE_TYPE_community, r.W, V, 30),
           r.voteIn(3, VOTE_TYPE_light, {}, cfg::Mining_light_min)});
  ASSERT_NE(GetDepositIn(r.bm()), nullptr);  // seed 1 is this node's coinbase
  EXPECT_EQ(GetDepositIn(r.bm())->Name, "wit");
  EXPECT_EQ(GetDepositWitnessAddr(r.temp(), r.W), cfg::Mining_deposit);
  EXPECT_EQ(GetDepositCommunityAddr(r.temp(), r.C), V);
  EXPECT_EQ(GetDepositRate(r.bm(), r.C), 30u);
  // The height of the block that held the vote, as h starts at 20.
  EXPECT_EQ(GetLastVoteOp(r.bm(), r.C), 20u);
  EXPECT_EQ(*r.bm().witnessMapCommunitys.Load(Bytes(r.W)), std::vector<AddressCoin>{r.C});
  EXPECT_TRUE(*r.temp().Exists(std::string(cfg::DB_community_addr_hash) + Bytes(r.C)));
  EXPECT_EQ(GetAllLights(r.bm()).size(), 1u);

  // Two votes: the second adds to the record, the key and both tallies, not to the list.
  r.count({r.voteIn(3, VOTE_TYPE_vote, r.C, 70)});
  r.count({r.voteIn(3, VOTE_TYPE_vote, r.C, 30)});
  EXPECT_EQ(GetDepositVote(r.bm(), r.L)->Value.load(), 100u);
  EXPECT_EQ(r.lightVote(), 100u);
  EXPECT_EQ(GetCommunityVote(r.bm(), r.C), 100u);
  // The light node voted for the community only. The 100 reaches the witness because that
  // community has a vote on the witness.
  EXPECT_EQ(GetWitnessVote(r.bm(), r.W), 100u);
  EXPECT_EQ(r.voteNum(), 100u);
  EXPECT_EQ(*r.bm().communityMapLights.Load(Bytes(r.C)), std::vector<AddressCoin>{r.L});

  // A partial withdrawal keeps the record and the list.
  r.count({r.voteOut(3, VOTE_TYPE_vote, r.C, 40)});
  EXPECT_EQ(GetDepositVote(r.bm(), r.L)->Value.load(), 60u);
  EXPECT_EQ(r.lightVote(), 60u);
  EXPECT_EQ(r.voteNum(), 60u);

  // The community leaves: its light votes leave its witness; its own tally and list stay.
  r.count({r.voteOut(2, VOTE_TYPE_community, r.W, V)});
  // The community's own deposit is gone while the light node's vote for it stands, so the two
  // tallies part here: 0 for the witness, 60 for the community.
  EXPECT_EQ(GetDepositCommunity(r.bm(), r.C), nullptr);
  EXPECT_EQ(GetDepositRate(r.bm(), r.C), 0u);
  EXPECT_EQ(GetWitnessVote(r.bm(), r.W), 0u);
  EXPECT_EQ(r.voteNum(), 0u);
  EXPECT_EQ(GetCommunityVote(r.bm(), r.C), 60u);
  EXPECT_TRUE(r.bm().witnessMapCommunitys.Load(Bytes(r.W))->empty());
  EXPECT_EQ(r.bm().communityMapLights.Load(Bytes(r.C))->size(), 1u);

  // It comes back: the surviving votes join the witness at once.
  r.count({r.voteIn(2, VOTE_TYPE_community, r.W, V, 10)});
  // No light node voted in this block. The 60 is the community's surviving tally, carried over to
  // the witness.
  EXPECT_EQ(GetWitnessVote(r.bm(), r.W), 60u);
  EXPECT_EQ(r.voteNum(), 60u);

  // The rest withdrawn: the record and the list entry go, the key reads 0.
  r.count({r.voteOut(3, VOTE_TYPE_vote, r.C, 60)});
  EXPECT_EQ(GetDepositVote(r.bm(), r.L), nullptr);
  EXPECT_EQ(r.lightVote(), 0u);
  // The key is kept with the value 0, unlike the in-memory record, which is removed. Presence of
  // the key therefore does not mean that a vote stands.
  EXPECT_TRUE(*r.temp().Exists(std::string("\x01\x13", 2) + Bytes(r.L) + Bytes(r.C)));
  EXPECT_TRUE(r.bm().communityMapLights.Load(Bytes(r.C))->empty());
  EXPECT_EQ(GetCommunityVote(r.bm(), r.C), 0u);
  EXPECT_EQ(GetWitnessVote(r.bm(), r.W), 0u);
}

TEST(Accounting, TalliesNeverGoBelowZeroNorAppearOnAWithdrawal) {
  Roles r;
  AddressCoin other = r.addr(5);
  // Taking 9 from a tally that does not exist must leave it missing, not create an entry of 0. The
  // lookup is tested for that reason, since a getter could read 0 in both cases.
  updateCommunityVote(r.bm(), other, 9, false);
  EXPECT_FALSE(r.bm().communityVote.Load(Bytes(other)));
  updateWitnessVote(r.bm(), r.W, 9, false);
  EXPECT_FALSE(r.bm().witnessVote.Load(Bytes(r.W)));
  updateWitnessVote(r.bm(), r.W, 5, true);
  // 5 less 9 stops at 0, where a plain unsigned subtraction would wrap to a huge number. This
  // entry exists, so it stays and holds 0.
  updateWitnessVote(r.bm(), r.W, 9, false);
  EXPECT_EQ(*r.bm().witnessVote.Load(Bytes(r.W)), 0u);
  EXPECT_EQ(r.voteNum(), 0u);
  // A witness that is not a candidate changes only its tally.
  updateWitnessVote(r.bm(), other, 4, true);
  EXPECT_EQ(GetWitnessVote(r.bm(), other), 4u);
  EXPECT_EQ(r.voteNum(), 0u);

  // Lists: a duplicate stays until one removal takes both; an emptied list is kept.
  setWitnessMapCommunitys(r.bm(), r.W, r.C);
  setWitnessMapCommunitys(r.bm(), r.W, r.C);
  setWitnessMapCommunitys(r.bm(), r.W, other);
  removeWitnessMapCommunitys(r.bm(), r.W, r.C);
  EXPECT_EQ(*r.bm().witnessMapCommunitys.Load(Bytes(r.W)), std::vector<AddressCoin>{other});
  // Removing from a list that was never made does not make one, whereas a list emptied by a
  // removal is kept.
  removeCommunityMapLights(r.bm(), r.C, r.L);
  EXPECT_FALSE(r.bm().communityMapLights.Load(Bytes(r.C)));
}

TEST(Accounting, WithdrawalsRevokesAndTheOwnWitness) {
  Roles r;
  auto dep =
      Tx<Tx_deposit_in>(cfg::Wallet_tx_type_deposit_in, 1, 1, {Out(cfg::Mining_deposit, r.W)});
  r.count({dep});
  ASSERT_NE(GetDepositIn(r.bm()), nullptr);
  // A withdrawal frozen until a later height leaves a revoke record; the revoke rebuilds it.
  auto out = Tx<Tx_deposit_out>(cfg::Wallet_tx_type_deposit_out, 1, 2,
                                {Out(cfg::Mining_deposit, r.W, 100)});
  r.count({out});
  EXPECT_EQ(GetDepositIn(r.bm()), nullptr);
  EXPECT_EQ(GetDepositWitness(r.bm(), r.W), nullptr);
  EXPECT_EQ(GetDepositWitnessAddr(r.temp(), r.W), 0u);
  auto rec = GetRevokeDepositFrozenInfo(r.main(), out->GetHash());
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Value, cfg::Mining_deposit);
  // The main database also lists the withdrawal's hash under the height at which it ends.
  EXPECT_EQ(*GetRevokeDepositFrozenHashs(r.main(), 100), std::vector<std::string>{out->GetHash()});

  auto revoke =
      Tx<Tx_revoke_deposit_out>(cfg::Wallet_tx_type_revoke_deposit_out, 1, 3, {Out(0, r.W)});
  // Names the withdrawal by its transaction hash, which is also the key of the revoke record.
  revoke->RevokeId = out->GetHash();
  revoke->Base().Hash.clear();
  revoke->BuildHash();
  r.count({revoke});
  EXPECT_FALSE(GetRevokeDepositFrozenInfo(r.main(), out->GetHash()));
  ASSERT_NE(GetDepositWitness(r.bm(), r.W), nullptr);
  EXPECT_EQ(GetDepositWitness(r.bm(), r.W)->Value.load(), cfg::Mining_deposit);
  EXPECT_NE(GetDepositIn(r.bm()), nullptr);
  // The record is gone: a second revoke does nothing.
  r.bm().depositWitness.Delete(Bytes(r.W));
  r.count({revoke});
  EXPECT_EQ(GetDepositWitness(r.bm(), r.W), nullptr);
}

TEST(Accounting, NFTMintAndTransfersInBlockOrder) {
  Node n;
  for (uint8_t s = 1; s <= 4; s++) n.fund(s, 1'000'000);
  // No NFT_ID is set, which makes this a mint. The new token takes the transaction's hash as its
  // id, so X can be read only after the hash is rebuilt.
  auto mint = Tx<Tx_nft>(cfg::Wallet_tx_type_nft, 1, 1, {});
  mint->NFT_Owner = n.addr(2);
  mint->Base().Hash.clear();
  mint->BuildHash();
  ASSERT_FALSE(n.countAt(2, {mint}));
  const std::string X = mint->GetHash();
  EXPECT_EQ(*FindNFTOwner(n.temp(), X), n.addr(2));
  // The prefix of a hash kept per owner, whose fields are token ids. A transfer has to move the
  // field from one owner's hash to the other's as well as change the owner record.
  std::string field = std::string(cfg::DBKEY_hash_key_addr_nft);
  EXPECT_TRUE(*n.temp().HGet(field + Bytes(n.addr(2)), X));

  auto move = [&](uint8_t from, uint8_t to, uint64_t nonce) {
    auto t = Tx<Tx_nft>(cfg::Wallet_tx_type_nft, from, nonce, {});
    t->NFT_ID = X;
    t->NFT_Owner = n.addr(to);
    t->Base().Hash.clear();
    t->BuildHash();
    return t;
  };
  // Two moves of one token in one block: the later one holds.
  ASSERT_FALSE(n.countAt(3, {move(2, 3, 1), move(3, 4, 1)}));
  EXPECT_EQ(*FindNFTOwner(n.temp(), X), n.addr(4));
  EXPECT_FALSE(*n.temp().HGet(field + Bytes(n.addr(2)), X));
  EXPECT_FALSE(*n.temp().HGet(field + Bytes(n.addr(3)), X));
  EXPECT_TRUE(*n.temp().HGet(field + Bytes(n.addr(4)), X));
}

TEST(Accounting, FreeGasDepositsAndTheirCount) {
  Node n;
  for (uint8_t s = 1; s <= 4; s++) n.fund(s, 100 * cfg::FreeGasDeposit);
  auto place = [&](uint8_t seed, uint64_t deposit, uint64_t nonce) {
    auto t = Tx<Tx_DepositFreeGas>(cfg::Wallet_tx_type_deposit_free_gas, seed, nonce, {});
    t->DepositAddress = n.addr(seed);
    t->Deposit = deposit;
    t->Base().Hash.clear();
    t->BuildHash();
    return t;
  };
  // Only the exact deposit makes an entry for seed 2. The 7 offered by seed 3 is counted as a
  // transaction but gives no entry.
  ASSERT_FALSE(n.countAt(2, {place(2, cfg::FreeGasDeposit, 1), place(3, 7, 1)}));
  // This is the live entry of the set, so the counts made by later blocks show through e without
  // another lookup.
  auto e = GetFreeGasAddrInfo(n.bm(), n.addr(2));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->LimitCount.load(), cfg::DepositFreeGasLimitCount);
  EXPECT_EQ(e->DepositHeight, 2u);
  EXPECT_EQ(GetFreeGasAddrInfo(n.bm(), n.addr(3)), nullptr);

  // Copies do not reach the set; the shared entry does.
  auto list = ListFreeGasAddrSet(n.bm());
  ASSERT_EQ(list.size(), 1u);
  list[0]->LimitCount = 0;
  EXPECT_EQ(e->LimitCount.load(), cfg::DepositFreeGasLimitCount);

  // Six gas-free payments of the owner: the count stops at 0.
  std::vector<TxRef> pays;
  for (uint64_t i = 0; i < 6; i++) {
    // The gas of 0 is what makes these payments draw on the sender's free count.
    pays.push_back(Tx(cfg::Wallet_tx_type_pay, 2, 2 + i, {Out(1, n.addr(4))}, 0));
  }
  ASSERT_FALSE(n.countAt(3, pays));
  EXPECT_EQ(e->LimitCount.load(), 0u);

  // A cancel refunds the fixed deposit to the owner; one without an entry changes nothing.
  uint64_t before2 = n.balance(2), before3 = n.balance(3);
  // A deposit of 0 cancels. Seed 2 has an entry and seed 3 has none.
  ASSERT_FALSE(n.countAt(4, {place(2, 0, 10), place(3, 0, 2)}));
  EXPECT_EQ(GetFreeGasAddrInfo(n.bm(), n.addr(2)), nullptr);
  // The refund comes in and the cancel's own gas of 1000 goes out. Seed 3, with nothing to refund,
  // just pays the gas.
  EXPECT_EQ(n.balance(2), before2 + cfg::FreeGasDeposit - 1000);
  EXPECT_EQ(n.balance(3), before3 - 1000);
}

TEST(Accounting, NameWithdrawWithoutRecord) {
  Node n;
  n.fund(1, 1'000'000);
  n.node->Context().Names().AddName("abc", n.addr(1), "t", {}, {}, 1, 0, 5, true);
  auto deposits = std::make_shared<OtherDeposit::Items>();
  deposits->Store("abc", std::make_shared<TxItem>());
  n.bm().otherDeposit.byClass.Store(cfg::Wallet_tx_type_account, deposits);
  // The stored text cannot be read as a name record. The withdrawal must still go through and
  // remove the name, its deposit item and this key.
  ASSERT_FALSE(n.temp().Set(std::string(cfg::Name) + "abc", "not a record"));
  auto t = Tx<Tx_Multsign_Name>(cfg::Wallet_tx_type_multsign_name, 1, 1, {Out(0, n.addr(1))});
  t->Account = "abc";
  t->NameActionType = 5;
  t->Base().Hash.clear();
  t->BuildHash();
  // The request is stored under the transaction's hash, so it can be set only once the hash is
  // final.
  ASSERT_FALSE(n.main().Set(std::string(cfg::DBKEY_multsign_request_tx) + t->GetHash(), "r"));
  ASSERT_FALSE(n.countAt(2, {t}));
  EXPECT_FALSE(n.node->Context().Names().Get("abc"));
  EXPECT_FALSE(deposits->Load("abc"));
  EXPECT_FALSE(*n.temp().Exists(std::string(cfg::Name) + "abc"));
  EXPECT_FALSE(*n.main().Exists(std::string(cfg::DBKEY_multsign_request_tx) + t->GetHash()));
}

TEST(Accounting, CleanCacheTxSkipsHeightOne) {
  Node n;
  n.fund(1, 1'000'000);
  auto a = Tx(cfg::Wallet_tx_type_pay, 1, 1, {Out(5, n.addr(2))});
  n.bm().cacheTxlock.AddLockTx(n.node->Env(), a);
  ASSERT_EQ(n.bm().cacheTxlock.Size(), 1u);
  // Counting height 1 leaves the counted transaction in the lock cache, although it was in the
  // block.
  ASSERT_FALSE(n.countAt(1, {a}));
  EXPECT_EQ(n.bm().cacheTxlock.Size(), 1u);
  auto b = n.block(2, {a});
  // Called directly, with the same transaction in a block of height 2, where it is dropped from
  // the cache.
  CleanCacheTx(*n.count, b);
  EXPECT_EQ(n.bm().cacheTxlock.Size(), 0u);
}

TEST(Accounting, LinearRelease) {
  Node n;
  // With the lock setting not yet turned on, the whole value comes back as one output that is not
  // frozen.
  auto one = LinearRelease180Day(n.node->Env(), n.addr(1), 1000, 50);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].Value, 1000u);
  EXPECT_EQ(one[0].FrozenHeight, 0u);

  n.node->Context().Settings().Enable180DayLock = true;
  auto parts = LinearRelease180Day(n.node->Env(), n.addr(1), 1000, 50);
  ASSERT_EQ(parts.size(), 19u);
  EXPECT_EQ(parts[0].Value, 250u);
  EXPECT_EQ(parts[0].FrozenHeight, 0u);
  uint64_t sum = 0;
  for (size_t i = 1; i < parts.size(); i++) {
    EXPECT_EQ(parts[i].FrozenHeight, 50 + i * 864000);
    // A quarter, 250, is free at once and 750 is spread over 18 parts. 750 / 18 rounds down to 41,
    // so 17 parts hold 697 together and the last takes the remaining 53, which keeps the sum
    // exact.
    EXPECT_EQ(parts[i].Value, i == 18 ? 750u - 41 * 17 : 41u);
    sum += parts[i].Value;
  }
  EXPECT_EQ(sum, 750u);
}

TEST(Accounting, VoteOutContract) {
  Node n;
  n.fund(2, 10'000'000);
  n.node->LongChain().SetCurrentBlock(50, "h");
  CacheTxLock locks;
  TxBuilder b{n.node->Env(), locks, nullptr};
  // Runs a task at once on the calling thread, so the announcement can be checked as soon as the
  // call returns.
  utils::TaskStarter inline_ = [](std::function<void()> f) { f(); };
  cvm::CvmNode& vm = n.node->Context().Cvm();
  auto out = [&](uint16_t type) {
    return VoteOutContract(b, n.node->State(), vm, inline_, type, n.addr(2), 5, 1'000'000,
                           testing::kTestPassword, 1);
  };
  EXPECT_EQ(out(2), ErrRewardContractNotSet);
  const AddressCoin reward = n.addr(5);
  vm.SetRewardContract(reward.B58String());
  EXPECT_EQ(out(7), ErrVoteOutContractType);
  // Covers both refusals above: neither the missing contract nor the unknown type 7 locked or sent
  // anything.
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_TRUE(n.node->Area().Sent().empty());

  // A contract that stops at once: the call is built, locked and announced.
  auto s = cvm::storage::Storage::NewStorage(vm.Env());
  const uint8_t stop[] = {0x00};
  s->SetCode(reward, stop);
  s->Commit();
  Error built = out(2);
  ASSERT_FALSE(built) << built.Text();
  EXPECT_EQ(locks.Size(), 1u);
  auto sent = n.node->Area().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, cfg::MSGID_multicast_transaction);
  // The announced transaction has to carry the encoded call for the amount of 5 that out passes
  // in.
  auto bytes = cvm::precompiled::BuildDelVote(BigInt::FromUint64(5));
  EXPECT_NE(sent[0].second.find(std::string(bytes.begin(), bytes.end())), std::string::npos);
}

// Two nodes fill their maps in opposite orders, then count the same 20 blocks.
TEST(Accounting, TwoNodesEndWithEqualState) {
  Node a, b;
  auto fill = [](Node& n, bool reverse) {
    std::vector<uint8_t> seeds = {1, 2, 3, 4, 5};
    // The same five entries go in from the other end, so a result that depended on insertion order
    // would differ between the nodes.
    if (reverse) std::reverse(seeds.begin(), seeds.end());
    for (uint8_t s : seeds) {
      n.fund(s, 1000 * cfg::Mining_deposit);
      auto d = std::make_shared<DepositInfo>();
      d->SelfAddr = n.addr(s);
      d->Value = s;
      n.bm().depositLight.Store(Bytes(n.addr(s)), d);
      n.bm().witnessRatio.Store(Bytes(n.addr(s)), s);
    }
  };
  fill(a, false);
  fill(b, true);
  auto blocks = [&](Node& n) {
    for (uint64_t h = 1; h <= 20; h++) {
      // Sender and receiver are two seeds apart in a ring of five, so they always differ: h = 1
      // gives 2 and 4, h = 20 gives 1 and 3.
      uint8_t from = static_cast<uint8_t>(1 + h % 5), to = static_cast<uint8_t>(1 + (h + 2) % 5);
      std::vector<TxRef> txs;
      txs.push_back(Tx(cfg::Wallet_tx_type_pay, from, h, {Out(h * 10, n.addr(to), h + 3)}));
      txs.push_back(Tx(cfg::Wallet_tx_type_pay, to, h, {Out(h, n.addr(from))}));
      // The offsets of 100 and 200 keep the nonces of the three kinds of transaction apart, as h
      // ends at 20.
      auto mint = Tx<Tx_nft>(cfg::Wallet_tx_type_nft, from, h + 100, {});
      mint->NFT_Owner = n.addr(to);
      mint->Base().Hash.clear();
      mint->BuildHash();
      txs.push_back(mint);
      auto v = Tx<Tx_vote_in>(cfg::Wallet_tx_type_vote_in, to, h + 200, {Out(7, n.addr(to))});
      v->Vote = n.addr(from);
      v->VoteType = VOTE_TYPE_vote;
      v->Base().Hash.clear();
      v->BuildHash();
      txs.push_back(v);
      ASSERT_FALSE(n.countAt(h, txs, from));
    }
  };
  blocks(a);
  blocks(b);
  EXPECT_EQ(testing::StateDigest(a.temp()), testing::StateDigest(b.temp()));
  // The digest is taken from the temp database, so an in-memory tally is compared separately.
  EXPECT_EQ(GetCommunityVote(a.bm(), a.addr(2)), GetCommunityVote(b.bm(), b.addr(2)));
}

// The workers' results reach the merge in no fixed order: whether a block's sums stay in range
// must not depend on it, or nodes would count the same block differently.
TEST(MergedChanges, TheVerdictOnASumDoesNotDependOnTheOrderOfTheResults) {
  struct Case {
    const char* name;
    // For the first case, adding 1 to INT64_MAX leaves the range and the -1 brings the sum back to
    // INT64_MAX. Only the whole sum may decide, so sum is checked when inRange is set and is a
    // mere filler otherwise.
    std::vector<int64_t> changes;  // one result each, one address and height
    bool inRange;
    int64_t sum;
  };
  const Case cases[] = {
      {"a running sum above the range, the whole in it", {INT64_MAX, 1, -1}, true, INT64_MAX},
      {"a running sum below the range, the whole in it", {INT64_MIN, -1, 1}, true, INT64_MIN},
      {"the whole above the range", {INT64_MAX, 1, 0}, false, 0},
      {"the whole below the range", {INT64_MIN, -2, 1}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> order = c.changes;
    // next_permutation steps upward and stops at the largest order, so it must start from the
    // smallest to visit all six orders of three different values.
    std::sort(order.begin(), order.end());
    do {
      MergedChanges m;
      for (size_t i = 0; i < order.size(); i++) {
        TxItemCountMap r;
        r.AddItems["addr"][7] = order[i];
        // The nonces are 0, 9 and 2 in order of arrival. The largest stands in the middle, so
        // neither keeping the first nor keeping the last would give the expected 9.
        r.Nonce["addr"] = BigInt(static_cast<int64_t>(i == 1 ? 9 : i));
        m.Add(r);
      }
      // The nonces are merged as expected even when the sum is refused, while the amounts are
      // looked at only when it is accepted.
      ASSERT_EQ(m.Finish(), c.inRange);
      EXPECT_EQ(m.nonces["addr"], BigInt(int64_t{9}));
      if (c.inRange) {
        EXPECT_EQ(m.amounts["addr"][7], c.sum);
      }
    } while (std::next_permutation(order.begin(), order.end()));
  }
}

}  // namespace
}  // namespace wuzo_chain::mining
