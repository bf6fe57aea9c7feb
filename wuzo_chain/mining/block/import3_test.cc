// Blocks whose transactions would make coins or tokens nobody paid, or whose head says other
// than its transactions, and a count that fails half way.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/leveldb/engine.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/exchange/token_store.h"
#include "wuzo_chain/mining/exchange/transaction_swap.h"
#include "wuzo_chain/mining/exchange/transaction_token.h"
#include "wuzo_chain/mining/exchange/transaction_token_order.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"
#include "wuzo_chain/mining/testing/state_digest.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

namespace wuzo_chain::mining {
namespace import3_test {

namespace cfg = wuzo_chain::config;
using testing::KeyFromSeed;
using testing::ProducerNode;
using testing::SenderKey;

TxBase Base(uint64_t cls, const platform::crypto::Ed25519KeyPair& k, uint64_t nonce) {
  TxBase b;
  b.Type = cls;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = testing::PukOf(k);
  in.Nonce = BigInt::FromUint64(nonce);
  b.Gas = 1000;
  b.LockHeight = 1000;
  return b;
}

// A receiver's step of an offer of out for in that promoter signed.
TxRef Step(ProducerNode& n, const platform::crypto::Ed25519KeyPair& promoter,
           const platform::crypto::Ed25519KeyPair& receiver, const std::string& out,
           const std::string& in, int64_t amountOut, int64_t amountIn, int64_t deal) {
  auto t = std::make_shared<TxSwap>(Base(cfg::Wallet_tx_type_swap, receiver, 1));
  t->TokenTxidOut = out;
  t->TokenTxidIn = in;
  t->AmountOut = BigInt(amountOut);
  t->AmountIn = BigInt(amountIn);
  t->LockhightPromoter = 1000;
  t->PukPromoter = testing::PukOf(promoter);
  t->SignPromoter = *t->GetSignStep(promoter.privateKey, 0, Swap_Step_Promoter);
  t->AmountDeal = BigInt(deal);
  t->TokenVinRecv.emplace_back().Puk = testing::PukOf(receiver);
  if (out.empty()) {
    Vout& v = t->TokenVoutRecv.emplace_back();
    v.Value = t->CalcDstAmount().Uint64();
    v.Address = n.addrOf(receiver);
  }
  EXPECT_TRUE(testing::SignTx(*t, receiver));
  return t;
}

TxRef TokenPay(ProducerNode& n, const std::string& token, uint8_t from, uint64_t value) {
  auto t =
      std::make_shared<TxTokenPay>(Base(cfg::Wallet_tx_type_token_payment, KeyFromSeed(from), 1));
  t->Token_txid = token;
  t->Token_Vin_total = 1;
  t->Token_Vin.emplace_back().Puk = testing::PukOf(KeyFromSeed(from));
  t->Token_Vout_total = 1;
  Vout& v = t->Token_Vout.emplace_back();
  v.Value = value;
  v.Address = n.addr(2);
  EXPECT_TRUE(testing::SignTx(*t, KeyFromSeed(from)));
  return t;
}

// A buy of one token for coins of the base coin, locked till it is matched.
TxRef Buy(const std::string& token, uint8_t owner, uint64_t coins) {
  auto k = KeyFromSeed(owner);
  auto t = std::make_shared<TxTokenNewOrder>(Base(cfg::Wallet_tx_type_token_new_order, k, 1));
  t->TokenAID = token;
  t->TokenAAmount = BigInt(1);
  t->TokenBAmount = BigInt::FromUint64(coins);
  t->Price = static_cast<double>(coins);
  t->Buy = true;
  t->TokenVin.Puk = testing::PukOf(k);
  t->SetSign(0, *t->GetSign(k.privateKey, 0));
  t->TokenVin.Sign = *t->GetTokenSign(k.privateKey);
  t->BuildHash();
  return t;
}

void Start(ProducerNode& n) {
  ASSERT_FALSE(n.error) << n.error.Text();
  ASSERT_TRUE(n.startChain());
  for (uint8_t s : {2, 3}) ASSERT_FALSE(n.fund(n.addr(s), 1'000'000'000'000));
  ASSERT_FALSE(n.import(n.produce({})));
  ASSERT_FALSE(n.import(n.produce({})));
}

TEST(ImportFunds, BlocksThatMakeCoinsOrTokensOrMisstateTheirTransactions) {
  ProducerNode n;
  Start(n);
  const auto broke = SenderKey(100);  // holds nothing
  const auto poor = SenderKey(101);   // holds 5000
  ASSERT_FALSE(n.fund(n.addrOf(poor), 5000));
  const std::string never(40, 'Y'), never2(40, 'Z');
  // A published token that only seed 2 holds.
  const std::string gold(40, 'G');
  ASSERT_FALSE(
      SaveTokenInfo(n.node->LevelTempDB(), n.addr(2), gold, "Gold", "GLD", 8, BigInt(1000)));
  ASSERT_FALSE(SetTokenNotSpendBalance(n.node->LevelTempDB(), gold, n.addr(2), BigInt(1000)));
  struct Case {
    const char* name;
    std::function<BlockHeadVORef()> make;
    std::string reason;
  };
  auto misstated = [&](std::function<void(BlockHead&)> change) {
    auto b = n.produce({testing::SignedPay(KeyFromSeed(2), 1, n.addr(3), 5, 1000)});
    change(*b->BH);
    b->BH->Hash.clear();
    b->BH->BuildBlockHash();
    EXPECT_FALSE(b->BH->BuildSign(n.addr(1), n.node->Keystore(), testing::kTestPassword));
    return b;
  };
  std::vector<Case> cases = {
      {"an offer of base coin its promoter does not hold",
       [&] { return n.produce({Step(n, broke, KeyFromSeed(3), "", "", 1000, 301, 301)}); },
       cfg::ERROR_not_enough.Text()},
      {"a deal its receiver cannot pay",
       [&] { return n.produce({Step(n, KeyFromSeed(2), poor, "", "", 1000, 900'000, 900'000)}); },
       cfg::ERROR_not_enough.Text()},
      {"tokens for tokens that were never published",
       [&] { return n.produce({Step(n, broke, KeyFromSeed(3), never, never2, 1000, 300, 300)}); },
       cfg::ERROR_params_fail.Text()},
      {"a token payment its sender cannot cover",
       [&] { return n.produce({TokenPay(n, gold, 3, 10)}); }, cfg::ERROR_token_not_enough.Text()},
      {"a pay of base coin that a buy order in the same block locks",
       [&] {
         return n.produce({Buy(gold, 3, 1'000'000'000'000 - 2500),
                           testing::SignedPay(KeyFromSeed(3), 2, n.addr(2), 1000, 1000)});
       },
       cfg::ERROR_not_enough.Text()},
      {"a pay of base coin that an open buy order locks",
       [&] {
         EXPECT_FALSE(
             ApplyLocks(n.node->LevelDB(), {{"", n.addr(3), BigInt(999'999'999'000)}}, false));
         return n.produce({testing::SignedPay(KeyFromSeed(3), 1, n.addr(2), 1000, 1000)});
       },
       cfg::ERROR_not_enough.Text()},
      {"a head counting one transaction more",
       [&] { return misstated([](BlockHead& h) { h.NTx += 1; }); }, ErrBlockNTx.Text()},
      {"a head whose root is not that of its ids",
       [&] { return misstated([](BlockHead& h) { h.MerkleRoot = std::string(32, 'm'); }); },
       ErrBlockMerkleRoot.Text()},
      // The signature checks read the store under the head's ids, begun while the ids are
      // rebuilt: a pay changed under its old id is refused for its id, not checked as its id.
      {"a pay changed under the id its head gives",
       [&] {
         auto b = n.produce({testing::SignedPay(KeyFromSeed(2), 1, n.addr(3), 5, 1000)});
         for (auto& tx : b->Txs) {
           if (tx->Class() == cfg::Wallet_tx_type_pay) tx->GetVout()[0].Value = 6;
         }
         return b;
       },
       ErrBlockTxIdMismatch.Text()},
  };
  for (auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto [slot, prev] = n.next();
    std::string before = testing::StateDigest(n.node->LevelTempDB());
    uint64_t current = n.chain().GetCurrentBlock();
    auto b = cs.make();
    Error err = n.import(b);
    EXPECT_TRUE(platform::error::Is(err, ERROR_import_block_illegal_tx)) << err.Text();
    EXPECT_NE(err.Text().find(cs.reason), std::string::npos) << err.Text();
    EXPECT_FALSE(slot->Block);
    EXPECT_FALSE(n.stored(b->BH->Hash));
    EXPECT_EQ(testing::StateDigest(n.node->LevelTempDB()), before);
    EXPECT_EQ(n.chain().GetCurrentBlock(), current);
    // The honest block for the same slot goes in.
    Error honest = n.import(n.produce({}));
    EXPECT_FALSE(honest) << honest.Text();
  }
}

// A controller that refuses the count once told to.
class FailingCtrl final : public TxController {
 public:
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    return TxRef();
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO&) override {
    return fail ? Error::New("forced") : Error();
  }
  TxRef Factory() override { return nullptr; }
  Result<TxRef> ParseProto(const std::string*) override { return TxRef(); }
  bool fail = false;
};

TEST(ImportCount, AFailedCountWritesNothingAndCountingStops) {
  ProducerNode n;
  auto ctrl = std::make_shared<FailingCtrl>();
  const_cast<TxCtrlRegistry*>(n.node->Env().Registry)->Store(99, ctrl);
  Start(n);
  ASSERT_FALSE(n.import(n.produce({testing::SignedPay(KeyFromSeed(2), 1, n.addr(3), 7, 1000)})));
  const uint64_t counted = n.chain().GetCurrentBlock();
  auto [slot, prev] = n.next();
  Block* uncounted = prev;
  ASSERT_FALSE(uncounted->isCount.load());
  const uint64_t balance3 = n.balance(3);
  const std::string temp = testing::StateDigest(n.node->LevelTempDB());
  const uint64_t total = n.chain().Balance->countTotal.load();

  // Counting the block with the pay now fails at the controllers, after the passes before them
  // (the block records of its transactions) wrote.
  ctrl->fail = true;
  (void)n.import(n.produce({}));
  EXPECT_EQ(n.chain().GetCurrentBlock(), counted);
  EXPECT_FALSE(uncounted->isCount.load());
  EXPECT_TRUE(n.node->State().countHalted.load());
  EXPECT_EQ(testing::StateDigest(n.node->LevelTempDB()), temp);
  EXPECT_FALSE(*n.node->LevelDB().Exists(BlockHeightKey(uncounted->Height)));
  EXPECT_EQ(n.chain().Balance->countTotal.load(), total);
  EXPECT_EQ(n.balance(3), balance3);

  // It does not count past that block, even once the controller would pass.
  ctrl->fail = false;
  (void)n.import(n.produce({}));
  EXPECT_EQ(n.chain().GetCurrentBlock(), counted);
  EXPECT_EQ(testing::StateDigest(n.node->LevelTempDB()), temp);
}

TEST(Import, ABlockTheStoreCannotWriteIsNotPlaced) {
  ProducerNode n;
  Start(n);
  db::leveldb::LevelDB& main = n.node->LevelDB();
  auto engine = std::make_shared<db::leveldb::TestEngine>(main.engine());
  main.SetEngine(engine);
  const uint64_t counted = n.chain().GetCurrentBlock();
  auto b = n.produce({testing::SignedPay(KeyFromSeed(2), 1, n.addr(3), 7, 1000)});

  // Before, the block was placed and the failed write only logged: it was gone at the next
  // start and from every snapshot built on it.
  engine->failWrites = true;
  EXPECT_TRUE(n.import(b));
  EXPECT_EQ(n.chain().GetCurrentBlock(), counted);
  auto [slot, prev] = n.next();
  ASSERT_TRUE(prev);
  EXPECT_NE(prev->Id, b->BH->Hash);

  // Its slot stayed free: once the store writes again the same block goes in.
  engine->failWrites = false;
  EXPECT_FALSE(n.import(b));
  EXPECT_FALSE(n.import(n.produce({})));
  // b counted the block before it, and the next one counted b.
  EXPECT_EQ(n.chain().GetCurrentBlock(), counted + 2);
  EXPECT_TRUE(n.stored(b->BH->Hash));
}

// What the import reads ahead of its save, while the signatures are checked, decides as the
// save's own reads would: a pay stored before, committed or pending, keeps its bytes and gets no
// not-imported marker, the others are stored with one; and a read made for another key is not
// taken for the transaction's.
TEST(Import, TheSaveTakesOnlyWhatWasReadAheadOfItsOwnKeys) {
  ProducerNode n;
  Start(n);
  db::leveldb::LevelDB& main = n.node->LevelDB();
  std::vector<TxRef> pays;
  for (uint64_t nonce = 1; nonce <= 3; ++nonce) {
    pays.push_back(testing::SignedPay(KeyFromSeed(2), nonce, n.addr(3), 6 + nonce, 1000));
  }
  auto b = n.produce(pays);
  auto key = [](const std::string& prefix, const TxRef& tx) { return prefix + tx->GetHash(); };
  const std::string txKey(cfg::DBKEY_Block_tx), markKey(cfg::DB_PRE_Tx_Not_Import);
  std::vector<db::leveldb::KVPair> committed = {{key(txKey, pays[0]), "committed first"}};
  ASSERT_FALSE(main.SaveAndCommit(committed));
  ASSERT_FALSE(main.Save(key(txKey, pays[1]), std::string("pending first")));
  Error imported = n.import(b);
  ASSERT_FALSE(imported) << imported.Text();
  struct Want {
    const TxRef& tx;
    std::string bytes;
    bool marked;
  };
  for (const Want& w :
       {Want{pays[0], "committed first", false}, Want{pays[1], "pending first", false},
        Want{pays[2], *pays[2]->Proto(), true}}) {
    auto bytes = main.Get(key(txKey, w.tx));
    ASSERT_TRUE(bytes && *bytes) << w.bytes;
    EXPECT_EQ(**bytes, w.bytes);
    EXPECT_EQ(*main.Has(key(markKey, w.tx)), w.marked) << w.bytes;
  }

  // Another block's pay, said to be stored under a key that is not its own, is stored.
  BlockHeadVO other = *n.produce({testing::SignedPay(KeyFromSeed(2), 4, n.addr(3), 10, 1000)});
  std::vector<SaveAhead> ahead(other.Txs.size());
  for (SaveAhead& a : ahead) {
    a.key = key(txKey, pays[0]);
    a.stored = true;
  }
  ASSERT_FALSE(SaveBhvoTxs(n.node->Env(), other, nullptr, ahead));
  for (const TxRef& tx : other.Txs) {
    auto bytes = main.Get(key(txKey, tx));
    ASSERT_TRUE(bytes && *bytes);
    EXPECT_EQ(**bytes, *tx->Proto());
    EXPECT_TRUE(*main.Has(key(markKey, tx)));
  }
}

}  // namespace import3_test
}  // namespace wuzo_chain::mining
