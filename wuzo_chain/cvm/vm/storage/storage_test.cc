/*
 * Runs Storage against the in-memory store and checks both sides: what the frame's caches hold and
 * what reached the store. The store's read counters show whether a value came from a cache. The
 * merge test needs no Storage and works on hand-built result caches. The slot key test pins the
 * text form that the other tests use as literal keys.
 */
#include "wuzo_chain/cvm/vm/storage/storage.h"

#include <gtest/gtest.h>

#include "wuzo_chain/cvm/vm/testing/memory_store.h"

namespace wuzo_chain::cvm::vm::storage {
namespace {

using testing::MemoryStore;

TEST(SlotKey, MinimalLowercaseHex) {
  EXPECT_EQ(SlotKey(Int::New(0)), "");
  EXPECT_EQ(SlotKey(Int::New(1)), "01");
  EXPECT_EQ(SlotKey(Int::New(256)), "0100");
  EXPECT_EQ(SlotKey(Int::New(0xabcdef)), "abcdef");
}

// The order of the members matters: store is built from settings, and c is made by store.
class StorageTest : public ::testing::Test {
 protected:
  common::ChainSettings settings;
  MemoryStore store{settings};
  AddressCoin c = store.NewAddress("contract");
};

TEST_F(StorageTest, SlotReadsAreCachedUnlessVersion220) {
  for (uint32_t version : {0u, 220u, 2211u}) {
    store.blockVersion = version;
    store.loads = 0;
    // A new Storage for each version starts with empty caches, so loads counts this round's reads
    // alone.
    Storage s(&store, settings);
    ASSERT_TRUE(s.SLoad(c, Int::New(7)).has_value());
    ASSERT_TRUE(s.SLoad(c, Int::New(7)).has_value());
    // Two reads of one slot reach the store twice at version 220 and once at the others.
    EXPECT_EQ(store.loads, version == 220 ? 2 : 1) << version;

    s.SStore(c, Int::New(0), Int::New(42));
    auto v = s.SLoad(c, Int::New(0));
    EXPECT_TRUE(v->EQ(Int::New(42)));
    // Slot 0 has the empty string as its key, and it must work as a key like any other.
    EXPECT_NE(s.GetResultCache()->CachedData.Get(c.B58String(), ""), nullptr);
    EXPECT_EQ(store.loads, version == 220 ? 2 : 1) << "a written slot is served from the cache";
  }
}

TEST_F(StorageTest, FailuresOfTheStore) {
  store.loadError = Error::New("disk gone");
  Storage s(&store, settings);
  auto v = s.SLoad(c, Int::New(1));
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().Text(), "no such data in the storage: disk gone");
  // The new text wraps the store's error, and the original must still be found as its cause.
  EXPECT_TRUE(platform::error::Is(v.error(), store.loadError));

  Storage none(nullptr, settings);
  EXPECT_EQ(none.SLoad(c, Int::New(1)).error(), ErrStorageNotInitialized);

  // A failed read is not cached: the next one asks again.
  EXPECT_FALSE(s.GetBlockHash(Int::New(9)).has_value());
  // Block 9 is looked up under "09", the two-digit form that SlotKey gives.
  store.blockHashes["09"] = Int::New(99);
  EXPECT_TRUE(s.GetBlockHash(Int::New(9))->EQ(Int::New(99)));
}

TEST_F(StorageTest, CodeIsReadOnceAndSetCodeKeepsSizeAndHashCaches) {
  Storage s(&store, settings);
  store.Deploy(c, {1, 2, 3});
  ASSERT_EQ(*s.GetCode(c), (std::vector<uint8_t>{1, 2, 3}));
  ASSERT_EQ(*s.GetCode(c), (std::vector<uint8_t>{1, 2, 3}));
  // The second GetCode was answered from the frame's cache.
  EXPECT_EQ(store.codeReads, 1);

  const AddressCoin fresh = store.NewAddress("fresh");
  // The size 100 deliberately differs from the one-byte code set next: getting 100 back shows that
  // SetCode neither recomputes nor drops the cached size.
  s.SetCodeSize(fresh, Int::New(100));
  s.SetCode(fresh, std::vector<uint8_t>{9});
  EXPECT_TRUE(s.GetCodeSize(fresh)->EQ(Int::New(100)));
  EXPECT_EQ(*s.GetCode(fresh), std::vector<uint8_t>{9});
  EXPECT_EQ(store.At(fresh).code, std::vector<uint8_t>{9});
}

TEST_F(StorageTest, BalancesAndInternalTransfers) {
  Storage s(&store, settings);
  const AddressCoin a = store.NewAddress("a"), b = store.NewAddress("b");
  store.AddBalance(a, Int::New(5000));
  s.Transfer(a, b, Int::New(1000));
  const auto& cache = s.GetResultCache()->Balance;
  // Transfer records resulting balances: 5000 - 1000 for the sender and 0 + 1000 for the receiver.
  EXPECT_TRUE(cache.at(a.B58String()).Balance.EQ(Int::New(4000)));
  EXPECT_TRUE(cache.at(b.B58String()).Balance.EQ(Int::New(1000)));

  // BalanceModify keeps a running difference that may go below zero.
  s.BalanceModify(c, Int::New(30), true);
  EXPECT_EQ(cache.at(c.B58String()).Balance.ToBig().Cmp(platform::bigint::BigInt(-30)), 0);

  s.InternalTx(a, std::vector<uint8_t>{0xAB, 0x01}, a, b, Int::New(1000));
  const auto& tx = s.GetResultCache()->InternalTxs.at(a.B58String()).at(0);
  EXPECT_EQ(tx.JSON(), R"({"txHash":"ab01","contract":")" + a.B58String() + R"(","from":")" +
                           a.B58String() + R"(","to":")" + b.B58String() + R"(","value":"1000"})");
}

TEST(Merge, WholeAddressAndSlotWise) {
  common::ChainSettings settings;
  MemoryStore store(settings);
  const std::string c = store.NewAddress("c").B58String();
  // Each merge changes its target, so both start from a parent built anew.
  auto parent = [&] {
    ResultCache p;
    p.CachedData.Set(c, "05", Int::New(1));
    p.CachedData.Set(c, "06", Int::New(2));
    p.Balance[c] = balance{{}, Int::New(10)};
    p.Logs[c].push_back(Log{{}, {1}, nullptr});
    return p;
  };
  ResultCache child;
  child.CachedData.Set(c, "05", Int::New(7));
  child.Balance[c] = balance{{}, Int::New(5)};
  child.Logs[c].push_back(Log{{}, {2}, nullptr});
  child.Logs[c].push_back(Log{{}, {3}, nullptr});
  child.Destructs[c] = Int::New(1);

  ResultCache whole = parent();
  MergeResultCache(child, whole);
  // The child touched address c with slot 05 alone, so its map replaces the parent's and 06 is
  // gone.
  EXPECT_EQ(whole.CachedData.m.at(c).size(), 1u);
  EXPECT_TRUE(whole.CachedData.Get(c, "05")->EQ(Int::New(7)));

  ResultCache slotWise = parent();
  MergeResultCache2211(child, slotWise);
  EXPECT_TRUE(slotWise.CachedData.Get(c, "05")->EQ(Int::New(7)));
  // The slot-wise merge overwrites 05 and leaves the parent's 06 in place.
  EXPECT_TRUE(slotWise.CachedData.Get(c, "06")->EQ(Int::New(2)));

  // Everything but the slots merges alike in both: balances add to 10 + 5 = 15, and the parent's
  // log 1 stays ahead of the child's 2 and 3.
  for (const ResultCache* r : {&whole, &slotWise}) {
    EXPECT_TRUE(r->Balance.at(c).Balance.EQ(Int::New(15)));
    ASSERT_EQ(r->Logs.at(c).size(), 3u);
    EXPECT_EQ(r->Logs.at(c)[0].Data, std::vector<uint8_t>{1});
    EXPECT_EQ(r->Logs.at(c)[2].Data, std::vector<uint8_t>{3});
    EXPECT_EQ(r->Destructs.count(c), 1u);
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm::storage
