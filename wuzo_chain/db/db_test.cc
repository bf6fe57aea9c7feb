/*
 * Checks the accessors against both stores, opened in memory so that nothing touches the disk.
 * Apart from the test of a refused open, each test builds its own Stores fixture and so starts
 * with empty stores. Values are written through one accessor and read back through another, or
 * through the raw prefixed key when the key layout itself matters. Most writes stay pending in a
 * store's overlay, and a test that needs committed data commits or reopens explicitly.
 */
#include "wuzo_chain/db/db.h"

#include <gtest/gtest.h>

#include "platform/leveldb/engine.h"
#include "wuzo_chain/config/config.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/tx_swap.rec.h"

namespace wuzo_chain::db {
namespace {

// The in-memory environment belongs to the fixture and not to the stores, so committed data
// outlives a Reopen. It is declared before the stores and is therefore destroyed after them.
struct Stores {
  std::shared_ptr<platform::leveldb::MemEnv> env = std::make_shared<platform::leveldb::MemEnv>();
  std::unique_ptr<ChainStores> s;
  Stores() {
    // Init must come before the open, because Open refuses while the store paths are unset.
    EXPECT_TRUE(config::Init().ok());
    Reopen();
  }
  void Reopen() {
    // The old stores are closed and dropped before the same directory is opened again. The new
    // objects start with their own overlays, so they find just what was committed to env.
    if (s) s->Close();
    s.reset();
    s = std::move(*ChainStores::Open("/node", 0, env));
  }
  LevelDB& main() { return *s->LevelDB; }
  LevelDB& temp() { return *s->LevelTempDB; }
};

TEST(ChainDb, OpenRefusesBeforeTheStorePathsAreSet) {
  ASSERT_TRUE(config::Init().ok());
  auto env = std::make_shared<platform::leveldb::MemEnv>();
  const std::string saved = config::DB_path;
  config::DB_path.clear();
  auto opened = ChainStores::Open("/early", 0, env);
  // The global path is put back before the assertions, since a failed ASSERT returns at once and
  // would leave it empty for the tests that follow.
  config::DB_path = saved;
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().Text().find("not set"), std::string::npos);
}

// Builds an address of 26 equal bytes, so a test can spell the same address in a raw key as
// std::string(26, c).
AddressCoin Addr(char c) { return AddressCoin(std::vector<uint8_t>(26, static_cast<uint8_t>(c))); }

TEST(ChainDb, HighestBlockAndTxToBlock) {
  Stores st;
  EXPECT_EQ(GetHighstBlock(st.main()), 0u);
  ASSERT_TRUE(SaveHighstBlock(st.main(), 7).ok());
  EXPECT_EQ(GetHighstBlock(st.main()), 7u);
  // An unknown transaction is no error: the result holds a pointer to an empty string. An unsaved
  // height likewise reads as 0.
  EXPECT_EQ(*GetTxToBlockHash(st.temp(), "tx").value(), "");
  ASSERT_TRUE(st.temp().Set(std::string(config::DBKEY_tx_blockhash) + "tx", "blk").ok());
  EXPECT_EQ(*GetTxToBlockHash(st.temp(), "tx").value(), "blk");
}

TEST(ChainDb, Balances) {
  Stores st;
  ASSERT_TRUE(SetNotSpendBalance(st.temp(), Addr('a'), 5).ok());
  // One above the total goes to the marker key alone, so the balance of 5 saved before it is what
  // the next read returns.
  ASSERT_TRUE(SetNotSpendBalance(st.temp(), Addr('a'), config::Mining_coin_total + 1).ok());
  auto [item, v] = GetNotSpendBalance(st.temp(), Addr('a'));
  EXPECT_EQ(v, 5u);
  EXPECT_EQ(*item->Addr, Addr('a'));
  // The marker is a key without a value: only Has sees it, pending and committed.
  std::string marker = AddrValueBigKey(Addr('a'));
  EXPECT_EQ(*st.temp().Get(marker), std::nullopt);
  EXPECT_TRUE(*st.temp().Has(marker));
  // This writes the overlay and empties it, so the Has that follows must find the marker in the
  // engine.
  ASSERT_TRUE(st.temp().StoreSnapAndReset({}).has_value());
  EXPECT_TRUE(*st.temp().Has(marker));

  EXPECT_TRUE(SetNotSpendBalances(st.temp(), {}).ok());
  // The limit is inclusive: exactly the total is stored as a balance, while the largest 64-bit
  // value leaves a marker and reads back as 0.
  std::map<std::string, uint64_t> m = {{std::string(26, 'b'), config::Mining_coin_total},
                                       {std::string(26, 'c'), ~0ull}};
  ASSERT_TRUE(SetNotSpendBalances(st.temp(), m).ok());
  // The result has one item per requested address in the order asked, here with 'd', which was
  // never set, still counted.
  auto items = GetNotSpendBalances(st.temp(), {Addr('b'), Addr('c'), Addr('d')});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Value, config::Mining_coin_total);
  EXPECT_EQ(items[1].Value, 0u);
  EXPECT_TRUE(*st.temp().Has(AddrValueBigKey(Addr('c'))));
  EXPECT_TRUE(GetNotSpendBalances(st.temp(), {}).empty());
}

TEST(ChainDb, AddressBinds) {
  Stores st;
  EXPECT_FALSE(CheckAddressBind(st.temp(), "A", "B"));
  ASSERT_TRUE(SaveAddressBind(st.temp(), "A", "B").ok());
  EXPECT_TRUE(CheckAddressBind(st.temp(), "A", "B"));
  // A bind also keeps a reverse entry, from the second address to the first, and removing the bind
  // must remove both.
  std::string rev = std::string(config::DBKEY_address_tx_bind) + "B";
  EXPECT_EQ(**st.temp().Get(rev), "A");
  ASSERT_TRUE(RemAddressBind(st.temp(), "A", "B").ok());
  EXPECT_FALSE(CheckAddressBind(st.temp(), "A", "B"));
  EXPECT_EQ(*st.temp().Get(rev), std::nullopt);
}

TEST(ChainDb, ContractCount) {
  Stores st;
  EXPECT_EQ(GetContractCount(st.main()), BigInt(0));
  ASSERT_TRUE(IncContractCount(st.main(), BigInt(3)).ok());
  BigInt one(1);
  ASSERT_TRUE(DecContractCount(st.main(), one).ok());
  EXPECT_EQ(one, BigInt(1));  // the caller's value stays as it was
  EXPECT_EQ(GetContractCount(st.main()), BigInt(2));
  // The count is 2, so taking 3 would give -1: the call is refused and 2 stays stored.
  EXPECT_EQ(DecContractCount(st.main(), BigInt(3)), ErrContractCountNegative);
  EXPECT_EQ(GetContractCount(st.main()), BigInt(2));
  ASSERT_TRUE(SetContractCount(st.main(), BigInt(0)).ok());
  // Zero is stored as no bytes.
  EXPECT_EQ(*st.main().Get(config::EFFECTIVE_contract_count), std::optional<std::string>(""));
}

TEST(ChainDb, TokenInfo) {
  Stores st;
  Erc20Info none = GetErc20Info(st.main(), "addr");
  EXPECT_EQ(none.Address, "");
  EXPECT_FALSE(none.TotalSupply);
  Erc20Info in;
  in.From = "f";
  in.Address = "addr";
  in.Name = "n";
  in.Symbol = "S";
  in.Decimals = 8;
  ASSERT_TRUE(SaveErc20Info(st.main(), in).ok());
  Erc20Info out = GetErc20Info(st.main(), "addr");
  EXPECT_EQ(out.Symbol, "S");
  EXPECT_EQ(out.Decimals, 8);
  EXPECT_EQ(out.Address, "addr");
  // A supply that was not set when the record was saved comes back as a present zero, whereas an
  // unknown address gives a record with no supply at all.
  EXPECT_EQ(*out.TotalSupply, BigInt(0));
  in.TotalSupply = BigInt(12345);
  ASSERT_TRUE(SaveErc20Info(st.main(), in).ok());
  EXPECT_EQ(*GetErc20Info(st.main(), "addr").TotalSupply, BigInt(12345));
  Erc721Info nft{"f", "n", "a721", BigInt(1)};
  EXPECT_TRUE(SaveErc721Info(st.main(), nft).ok());
  EXPECT_TRUE(SaveErc1155Info(st.main(), nft).ok());
}

TEST(ChainDb, SwapPoolSurvivesReopen) {
  Stores st;
  EXPECT_TRUE(LoadSwapTxPromPool(st.temp(), st.s->swapPoolKey).empty());
  protos::TxSwap tx;
  tx.TxBase.emplace().Hash = "h1";
  tx.TokenTxidOut = "out";
  ASSERT_TRUE(SaveSwapTxProm(st.temp(), st.s->swapPoolKey, tx).ok());
  // HSet only adds to the overlay, while SaveSwapTxProm has already committed its own entry. After
  // the reopen the pool therefore holds the first transaction alone.
  ASSERT_TRUE(st.temp().HSet(st.s->swapPoolKey, "h2", "\xff\xff").has_value());  // undecodable
  st.Reopen();  // nothing else was committed
  auto pool = LoadSwapTxPromPool(st.temp(), st.s->swapPoolKey);
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].GetTokenTxidOut(), "out");
}

TEST(ChainDb, FreezeMarksAndMultsignSets) {
  Stores st;
  AddressCoin a = Addr('a'), b = Addr('b');
  // The mark's key is the prefix followed by the raw address bytes.
  std::string frozenA = std::string(config::DBKEY_address_tx_frozen) + std::string(26, 'a');
  ASSERT_TRUE(st.temp().Set(frozenA, "\x01").ok());
  EXPECT_TRUE(CheckAddressFrozenStatus(st.temp(), a));
  EXPECT_FALSE(CheckAddressFrozenStatus(st.temp(), b));
  EXPECT_FALSE(CheckAddressFrozenStatus(st.main(), a));  // the mark lives in the temporary store

  protos::MultsignSet set;
  set.MultAddress = std::string(26, 'a');
  set.Puks = {std::string(32, 'k'), std::string(32, 'm')};
  set.Majority = 2;
  std::string setKey = std::string(config::DBKEY_multsign_set) + std::string(26, 'a');
  ASSERT_TRUE(st.main().Set(setKey, *set.Marshal()).ok());
  auto [got, ok] = GetMultsignAddrSet(st.main(), a);
  ASSERT_TRUE(ok);
  EXPECT_EQ(got.Puks, set.Puks);
  EXPECT_EQ(got.Majority, 2u);
  EXPECT_FALSE(GetMultsignAddrSet(st.main(), b).second);
  // A set that does not decode counts as none.
  ASSERT_TRUE(st.main().Set(setKey, "\x0a\x7f").ok());
  EXPECT_FALSE(GetMultsignAddrSet(st.main(), a).second);
}

}  // namespace
}  // namespace wuzo_chain::db
