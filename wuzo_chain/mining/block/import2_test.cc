#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/accounting/history_query.h"
#include "wuzo_chain/mining/accounting/tx_history.h"
#include "wuzo_chain/mining/block/block_list.h"
#include "wuzo_chain/mining/testing/producer_node_testing.h"

namespace wuzo_chain::mining {
namespace import2_test {

namespace cfg = wuzo_chain::config;
using testing::KeyFromSeed;
using testing::ProducerNode;

std::shared_ptr<Tx_Pay> Pay(uint8_t from, uint64_t nonce, const AddressCoin& to, uint64_t value,
                            uint64_t lock) {
  return testing::SignedPay(KeyFromSeed(from), nonce, to, value, lock);
}

// A mint (no token id) or a transfer of token id, to owner. Equal mints by one sender would
// share their signed digest, so a name tells them apart.
std::shared_ptr<Tx_nft> Nft(uint8_t from, uint64_t nonce, const std::string& id,
                            const AddressCoin& owner, const std::string& name = "art") {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_nft;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = testing::PukOf(KeyFromSeed(from));
  in.Nonce = BigInt::FromUint64(nonce);
  b.Gas = 1000;
  b.LockHeight = 1000;
  auto t = std::make_shared<Tx_nft>(std::move(b));
  t->NFT_ID = id;
  t->NFT_Owner = owner;
  t->NFT_name = name;
  EXPECT_TRUE(testing::SignTx(*t, KeyFromSeed(from)));
  return t;
}

// Imports an empty chain's first blocks and funds the byte-seed senders 2 to 4.
void Start(ProducerNode& n, int blocks = 2) {
  ASSERT_FALSE(n.error) << n.error.Text();
  for (uint8_t s : {2, 3, 4}) ASSERT_FALSE(n.fund(n.addr(s), 1'000'000'000'000));
  for (int i = 0; i < blocks; ++i) ASSERT_FALSE(n.import(n.produce({})));
}

// count senders by their seeds 0 on, each funded with funds.
std::vector<platform::crypto::Ed25519KeyPair> FundedSenders(ProducerNode& n, uint32_t count,
                                                            uint64_t funds = 1'000'000) {
  std::vector<platform::crypto::Ed25519KeyPair> keys;
  for (uint32_t i = 0; i < count; ++i) {
    keys.push_back(testing::SenderKey(i));
    EXPECT_FALSE(n.fund(n.addrOf(keys.back()), funds));
  }
  return keys;
}

// A refused block takes no slot and leaves the heights as they were.
void ExpectRefused(ProducerNode& n, const BlockHeadVORef& b, const Error& want) {
  ASSERT_TRUE(b);
  auto [slot, prev] = n.next();
  uint64_t current = n.chain().GetCurrentBlock();
  Error err = n.import(b);
  EXPECT_TRUE(platform::error::Is(err, want)) << err.Text();
  EXPECT_FALSE(slot->Block);
  EXPECT_FALSE(n.stored(b->BH->Hash));
  EXPECT_EQ(n.chain().GetCurrentBlock(), current);
}

TEST(ImportNft, TransfersComeFromTheOwnerAfterTheEarlierTransactions) {
  ProducerNode n;
  Start(n);
  auto mint = Nft(2, 1, "", n.addr(2));
  ASSERT_FALSE(n.import(n.produce({mint})));
  const std::string id = mint->GetHash();
  // The mint is not counted yet: its owner comes from the uncounted block before.
  auto toThree = Nft(2, 2, id, n.addr(3));
  ASSERT_FALSE(n.import(n.produce({toThree})));

  // Counted now, the transfer made seed 3 the owner.
  ASSERT_FALSE(n.import(n.produce({})));
  ASSERT_EQ(n.chain().GetCurrentBlock(), 4u);
  auto owner = FindNFTOwner(n.node->LevelTempDB(), id);
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, n.addr(3));
  struct Case {
    const char* name;
    std::function<TxRef()> tx;
  };
  std::vector<Case> hostile = {
      {"the old owner", [&] { return Nft(2, 3, id, n.addr(2)); }},
      {"a sender that never owned it", [&] { return Nft(4, 1, id, n.addr(4)); }},
      {"a token never minted",
       [&] { return Nft(2, 3, std::string(id.size(), '\x11'), n.addr(4)); }},
  };
  for (auto& cs : hostile) {
    SCOPED_TRACE(cs.name);
    ExpectRefused(n, n.produce({cs.tx()}), ERROR_import_block_illegal_tx);
  }
  EXPECT_FALSE(n.import(n.produce({Nft(3, 1, id, n.addr(4))})));
  // In one block, a token minted before its transfer is the minter's.
  auto mint2 = Nft(2, 3, "", n.addr(2), "art2");
  ExpectRefused(n, n.produce({mint2, Nft(3, 2, mint2->GetHash(), n.addr(3))}),
                ERROR_import_block_illegal_tx);
  Error err = n.import(n.produce({mint2, Nft(2, 4, mint2->GetHash(), n.addr(3))}));
  EXPECT_FALSE(err) << err.Text();
}

// Pays whose serialised forms add up to bytes, from seeds 2 and 3, each carrying gas used.
std::vector<TxRef> PaysOfSize(ProducerNode& n, uint64_t bytes, uint64_t gasUsed, uint64_t nonce) {
  std::vector<TxRef> out;
  auto probe = Pay(2, nonce, n.addr(4), 1, 1000);
  uint64_t bare = probe->Serialize().size();
  uint64_t payload = bytes > 2 * bare ? bytes - 2 * bare : 0;
  for (uint8_t s : {2, 3}) {
    TxBase b = probe->Base();
    b.Vin[0].Puk = testing::PukOf(KeyFromSeed(s));
    b.Payload = std::string(s == 2 ? payload / 2 : payload - payload / 2, 'p');
    b.GasUsed = gasUsed / 2 + (s == 3 ? gasUsed % 2 : 0);
    auto t = std::make_shared<Tx_Pay>(std::move(b));
    EXPECT_TRUE(testing::SignTx(*t, KeyFromSeed(s)));
    out.push_back(t);
  }
  uint64_t sum = 0;
  for (auto& t : out) sum += t->Serialize().size();
  EXPECT_EQ(sum, std::max(bytes, 2 * bare));
  return out;
}

TEST(ImportLimits, BlockBytesAndGasAtTheLimitPassAndOneMoreIsRefused) {
  constexpr uint64_t kBytes = 0x200000;
  constexpr uint64_t kGas = 10'000'000'000ULL;
  ProducerNode n;
  Start(n);
  struct Case {
    const char* name;
    uint64_t bytes, gas;
    bool pass;
  };
  const Case cases[] = {
      {"one byte over", kBytes + 1, 0, false},
      {"one gas over", 0, kGas + 1, false},
      {"both at the limit", kBytes, kGas, true},
  };
  uint64_t nonce = 1;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto b = n.produce(PaysOfSize(n, cs.bytes, cs.gas, nonce));
    if (cs.pass) {
      EXPECT_FALSE(n.import(b));
      ++nonce;
    } else {
      ExpectRefused(n, b, ErrSetWitnessBlock);
    }
  }
}

TEST(ImportSigns, ABadSignatureAnywhereInALargeBlockRefusesIt) {
  ProducerNode n;
  Start(n);
  constexpr uint32_t kSenders = 600;  // more than two checking tasks' share
  auto keys = FundedSenders(n, kSenders);
  ASSERT_FALSE(::testing::Test::HasFailure());
  auto pays = [&](uint64_t nonce) {
    std::vector<TxRef> out;
    for (uint32_t i = 0; i < kSenders; ++i) {
      out.push_back(testing::SignedPay(keys[i], nonce, n.addr(3), 1, 1000));
    }
    return out;
  };
  for (size_t at : {size_t{0}, size_t{299}, size_t{kSenders - 1}}) {
    SCOPED_TRACE(at);
    auto txs = pays(1);
    txs[at]->GetVin()[0].Sign[5] ^= 1;
    txs[at]->GetHash().clear();
    txs[at]->BuildHash();
    ExpectRefused(n, n.produce(txs), ERROR_import_block_illegal_tx);
  }
  EXPECT_FALSE(n.import(n.produce(pays(1))));
  EXPECT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.balance(n.addr(3)), 1'000'000'000'000u + kSenders);
}

// The signature checks run ahead on other tasks, yet the first transaction in block order that
// fails names the refusal: a bad signature after an expired lock height does not, nor the other
// way round.
TEST(ImportSigns, TheFirstFailingTransactionNamesTheRefusal) {
  ProducerNode n;
  Start(n);
  constexpr uint32_t kSenders = 600;
  auto keys = FundedSenders(n, kSenders);
  ASSERT_FALSE(::testing::Test::HasFailure());
  struct Case {
    size_t badSign, expired;
    size_t first;
    std::string why;
  } cases[] = {{450, 100, 100, "lock height"}, {100, 450, 100, "signature"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<TxRef> txs;
    for (uint32_t i = 0; i < kSenders; ++i) {
      txs.push_back(
          testing::SignedPay(keys[i], 1, n.addr(3), 1, i == c.expired ? uint64_t{1} : 1000));
    }
    txs[c.badSign]->GetVin()[0].Sign[5] ^= 1;
    txs[c.badSign]->GetHash().clear();
    txs[c.badSign]->BuildHash();
    auto b = n.produce(txs);
    ASSERT_TRUE(b);
    Error err = n.import(b);
    EXPECT_TRUE(platform::error::Is(err, ERROR_import_block_illegal_tx)) << err.Text();
    std::string want = utils::Hex(txs[c.first]->GetHash()) + " " + c.why;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
  EXPECT_FALSE(n.import(n.produce({})));
}

// The checks' store reads are made ahead on the signature tasks, yet a pay still answers to the
// block's earlier transactions: a second pay of a sender that the first one leaves short, or one
// repeating its nonce, is refused, as is a pay beyond the stored balance.
TEST(ImportSigns, ReadsAheadYieldToTheBlocksEarlierTransactions) {
  ProducerNode n;
  Start(n);
  constexpr uint32_t kSenders = 600;
  constexpr uint64_t kFunds = 1'000'000;
  auto keys = FundedSenders(n, kSenders, kFunds);
  ASSERT_FALSE(::testing::Test::HasFailure());
  constexpr size_t kLate = 450;
  struct Case {
    uint32_t sender;  // of the pay at kLate
    uint64_t nonce, value;
    std::string why;
  } cases[] = {
      {kLate, 1, kFunds, cfg::ERROR_not_enough.Text()},
      {100, 2, kFunds - 2'000, cfg::ERROR_not_enough.Text()},
      {100, 1, 5, "nonce not above an earlier nonce"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<TxRef> txs;
    for (uint32_t i = 0; i < kSenders; ++i) {
      txs.push_back(i == kLate
                        ? testing::SignedPay(keys[c.sender], c.nonce, n.addr(3), c.value, 1000)
                        : testing::SignedPay(keys[i], 1, n.addr(3), 1, 1000));
    }
    auto b = n.produce(txs);
    ASSERT_TRUE(b);
    Error err = n.import(b);
    EXPECT_TRUE(platform::error::Is(err, ERROR_import_block_illegal_tx)) << err.Text();
    std::string want = utils::Hex(txs[kLate]->GetHash()) + " " + c.why;
    EXPECT_NE(err.Text().find(want), std::string::npos) << err.Text();
  }
  EXPECT_FALSE(n.import(n.produce({})));
}

// The checking tasks make the pays' stored bytes while the import rebuilds their ids: each stored
// record is still the one its transaction encodes to, under its own id, for pays on several
// tasks and for the other transactions among them, which the import encodes itself.
TEST(ImportSigns, StoredTransactionsAreTheRecordsTheyEncodeTo) {
  ProducerNode n;
  Start(n);
  // More than two checking tasks' share.
  auto keys = FundedSenders(n, 600);
  ASSERT_FALSE(::testing::Test::HasFailure());
  std::vector<TxRef> txs;
  uint64_t paid = 0;
  for (uint32_t i = 0; i < keys.size(); ++i) {
    paid += 1 + i % 7;
    // Other kinds in between, so that a pay's place among the pays is not its place in the block.
    if (i == 1 || i == 300) txs.push_back(Nft(2, i == 1 ? 1 : 2, "", n.addr(2), std::to_string(i)));
    txs.push_back(testing::SignedPay(keys[i], 1, n.addr(3), 1 + i % 7, 1000));
  }
  std::vector<std::string> want;
  for (auto& tx : txs) {
    auto bytes = tx->Proto();
    ASSERT_TRUE(bytes);
    want.push_back(std::move(*bytes));
  }
  ASSERT_FALSE(n.import(n.produce(txs)));
  for (size_t i = 0; i < txs.size(); ++i) {
    SCOPED_TRACE(i);
    auto stored = n.node->LevelDB().Get(std::string(cfg::DBKEY_Block_tx) + txs[i]->GetHash());
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(**stored, want[i]);
  }
  EXPECT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.balance(n.addr(3)), 1'000'000'000'000u + paid);
}

TEST(ImportFork, TheBranchLeftBehindLosesItsBlocks) {
  ProducerNode n;
  Start(n, 3);
  auto [slot, prev] = n.next();
  ASSERT_EQ(n.chain().GetCurrentBlock(), 2u);
  Witness* countedSlot = FindPreWitnessForBlock(*n.wc, n.chain().GetCurrentBlockHash());
  ASSERT_TRUE(countedSlot && countedSlot->Block);
  Block* counted = countedSlot->Block.get();
  // Block 3 stands in its slot uncounted; a rival block 3 in the following slot builds on block 2
  // as well.
  Witness* left = prev->Witness;
  Witness* rivalSlot = slot;
  auto rival = n.produceAt(rivalSlot, counted, {Pay(2, 1, n.addr(3), 5, 1000)});
  ASSERT_TRUE(rival);
  ASSERT_EQ(rival->BH->Height, prev->Height);
  ASSERT_FALSE(n.import(rival));
  EXPECT_FALSE(left->Block);
  ASSERT_TRUE(rivalSlot->Block);
  EXPECT_EQ(rivalSlot->Block->Id, rival->BH->Hash);
  EXPECT_EQ(CheckBifurcationBlock(rival->BH->GroupHeight, 3, counted->Id),
            std::make_tuple(static_cast<Witness*>(nullptr), uint64_t{0}, false));
  PrintBlockList(*rival);
  // The chain goes on from the rival, which is counted when the next block comes.
  ASSERT_FALSE(n.import(n.produce({})));
  EXPECT_EQ(n.chain().GetCurrentBlock(), 3u);
  EXPECT_EQ(n.chain().GetCurrentBlockHash(), rival->BH->Hash);
  EXPECT_EQ(n.balance(n.addr(3)), 1'000'000'000'000u + 5);
}

TEST(ImportRewards, RoundRewardsArePaidOutFromBlock600On) {
  ProducerNode n;
  ASSERT_FALSE(n.error);
  auto g1 = BuildGenesisBlock(*n.core, n.genesis());
  ASSERT_TRUE(g1) << g1.error().Text();
  ASSERT_FALSE(ImportGenesisBlock(*n.core, *g1));
  BalanceManager& bm = *n.chain().Balance;
  const AddressCoin w = n.addr(1);
  std::string witness(w.Bytes().begin(), w.Bytes().end());
  // A witness deposit records the witness's reward rate; this genesis makes the witness without
  // one, and a witness without a rate is paid nothing.
  bm.witnessRatio.Store(witness, 0);
  uint64_t paidAt = 0;
  auto credited = [&] { return bm.addrReward.Load(witness).value_or(BigInt()).Uint64(); };
  while (!paidAt && n.chain().GetCurrentBlock() < 700) {
    BigInt pool = bm.witnessRewardPool.Load(witness).value_or(BigInt());
    ASSERT_FALSE(n.import(n.produce({})));
    uint64_t h = n.chain().GetCurrentBlock();
    if (bm.lastDistributeHeight.load() == 0) {
      // Till then every round's witness share waits in the pool.
      ASSERT_EQ(credited(), 0u) << h;
      continue;
    }
    paidAt = h;
    EXPECT_GT(pool.Uint64(), 0u);
    // The pool with the paying block's own witness share.
    EXPECT_GT(credited(), pool.Uint64());
    EXPECT_FALSE(bm.witnessRewardPool.Load(witness));
  }
  ASSERT_GE(paidAt, 600u);
  EXPECT_LT(paidAt, 610u);
  EXPECT_EQ(bm.lastDistributeHeight.load(), paidAt);
}

TEST(HistoryQuery, CountsAndPagesOfTheNodesHistory) {
  ProducerNode n;
  Start(n);
  for (uint64_t i = 1; i <= 12; ++i) {
    ASSERT_FALSE(n.import(n.produce({Pay(2, i, n.addr(3), i, 1000)})));
  }
  NodeState& s = n.node->State();
  ASSERT_TRUE(s.balanceHistoryManager);
  uint64_t total = GetHistoryBalanceCount(s);
  EXPECT_GE(total, 11u);
  EXPECT_EQ(total, s.balanceHistoryManager->GenerateMaxId().Uint64());
  EXPECT_EQ(GetHistoryBalance(s, std::nullopt, 0).size(), 10u);
  auto firstPage = GetHistoryBalanceDesc(s, 0, 3);
  auto secondPage = GetHistoryBalanceDesc(s, 3, 3);
  ASSERT_EQ(firstPage.size(), 3u);
  ASSERT_EQ(secondPage.size(), 3u);
  EXPECT_NE(firstPage[0].Txid, secondPage[0].Txid);

  std::string text = n.addr(3).B58String();
  std::string upper = text, lower = text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  uint64_t want = s.balanceHistoryManager->AccountCount(n.addr(3));
  EXPECT_GE(want, 11u);
  for (const std::string& q : {text, upper, lower}) {
    EXPECT_EQ(GetAccountHistoryBalanceCount(s, q), want) << q;
  }
  EXPECT_EQ(GetAccountHistoryBalanceCount(s, "unknown"), 0u);

  NodeState bare;
  EXPECT_EQ(GetHistoryBalanceCount(bare), 0u);
  EXPECT_EQ(GetAccountHistoryBalanceCount(bare, text), 0u);
  EXPECT_TRUE(GetHistoryBalance(bare, std::nullopt, 5).empty());
  EXPECT_TRUE(GetHistoryBalanceDesc(bare, 0, 5).empty());
}

}  // namespace import2_test
}  // namespace wuzo_chain::mining
