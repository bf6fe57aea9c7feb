/*
 * Runs Storage against real stores opened in a temporary directory for each test. The tests change
 * state through Storage and then look at the raw store keys, or open a second Storage, to tell
 * what is merely held in memory from what Commit wrote. They cover address building, slots and
 * balances, revert, code buffers, the contract count, the shared cache and a stored object that
 * does not decode.
 */
#include "wuzo_chain/cvm/storage/storage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/testing/alloc_probe.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm::storage {
namespace {

namespace cu = common::cvmutils;
namespace cfg = wuzo_chain::config;

std::string Hex(const std::vector<uint8_t>& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  // High half first: 0xac becomes "ac".
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

std::string Raw(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }

// Repeats the key layout of storage.cc, whose helper is local to that file; if the layout changes
// there, it must change here too.
std::string Key(std::string_view prefix, const AddressCoin& a) {
  return std::string(prefix) + Raw(a);
}

Int U64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

// Gives each test fresh stores and settings. env_ holds plain pointers to what stores_ owns, so a
// Storage must be gone before TearDown closes them; the tests keep theirs in locals, which end
// with the test body.
class ChainStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testenv::TempDir("cvm_storage");
    std::filesystem::create_directories(std::filesystem::path(dir_) / "wallet");
    auto opened = db::ChainStores::Open(dir_, 8);
    ASSERT_TRUE(opened) << opened.error().Text();
    stores_ = std::move(*opened);
    env_ = Env{stores_->LevelDB.get(), stores_->LevelTempDB.get(), &settings_};
  }
  void TearDown() override {
    stores_->Close();
    std::filesystem::remove_all(dir_);
  }
  // One byte repeated 20 times, so different fills give different addresses.
  AddressCoin Addr(uint8_t fill) {
    std::vector<uint8_t> body(20, fill);
    return cu::AddressToAddressCoin(settings_, body);
  }
  LevelDB& Temp() { return *stores_->LevelTempDB; }
  LevelDB& Main() { return *stores_->LevelDB; }
  // A key with an empty value counts as present. That matters for nonce 0, which is stored as no
  // bytes at all. A failed read counts as absent.
  bool Has(LevelDB& db, const std::string& key) {
    auto v = db.Get(key);
    return v && v->has_value();
  }

  // The prefix is the 49 4d at the head of the expected addresses below.
  common::ChainSettings settings_{"IM"};
  std::string dir_;
  std::unique_ptr<db::ChainStores> stores_;
  Env env_;
};

TEST_F(ChainStateTest, FirstReadMakesAnObjectThatCommitStores) {
  AddressCoin a = Addr(0x22);
  auto s = Storage::NewStorage(env_);
  // A balance read alone marks the new object for writing, though nothing is stored until Commit.
  EXPECT_TRUE(s->GetBalance(a)->IsZero());
  EXPECT_FALSE(Has(Temp(), Key(cfg::DBKEY_CONTRACT_OBJECT, a)));
  s->Commit();
  EXPECT_TRUE(Has(Temp(), Key(cfg::DBKEY_CONTRACT_OBJECT, a)));
  EXPECT_TRUE(Has(Temp(), Key(cfg::DBKEY_addr_nonce, a)));
  EXPECT_TRUE(Has(Temp(), Key(cfg::DBKEY_addr_value, a)));

  // A second state reads the stored object back.
  ASSERT_FALSE(db::SetNotSpendBalance(Temp(), a, 77));
  // A new Storage is needed: the first one has the address loaded and would go on answering from
  // memory.
  auto s2 = Storage::NewStorage(env_);
  EXPECT_TRUE(s2->GetBalance(a)->EQ(U64(77)));
}

TEST_F(ChainStateTest, ContractAddressesMatchReference) {
  AddressCoin creator = Addr(0x11);
  ASSERT_EQ(Hex(creator.Bytes()), "494d1111111111111111111111111111111111111111acecc65f02");
  // Starting from a stored nonce of 5, the two calls below build their addresses from 6 and 7, and
  // Commit leaves 7 in the store.
  ASSERT_FALSE(Temp().Set(Key(cfg::DBKEY_addr_nonce, creator), std::string("\x05", 1)));
  auto s = Storage::NewStorage(env_);
  vm::environment::Transaction tx;
  EXPECT_EQ(Hex(s->CreateAddressV1(creator, creator, tx, 0).Bytes()),
            "494d063ad4fd59b5a6119145db59be42fa6f87db30423bcb004902");
  EXPECT_EQ(Hex(s->CreateAddressV1(creator, creator, tx, 0).Bytes()),
            "494d781aee89d2ca4c8ed75696bdbb87828d268a17f6590c069202");
  s->Commit();
  EXPECT_EQ(*Temp().Get(Key(cfg::DBKEY_addr_nonce, creator)), std::string("\x07", 1));

  const std::vector<uint8_t> code = {0x60, 0x00};
  const std::vector<uint8_t> codeHash = cu::Keccak256(code);
  struct Case {
    uint64_t salt;
    const char* want;
  } cases[] = {{0, "494d0ac8216aae2f67c3452a578903f19ad8ab1752a28045b9c902"},
               {1, "494d5d9d111123bb428214ca98667925b892a1c3f8717d787ed402"}};
  // The creator and code hash stay the same, so the salt alone accounts for the two different
  // addresses.
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(s->CreateFixedAddressV1(creator, creator, U64(c.salt), tx, 0, codeHash).Bytes()),
              c.want)
        << c.salt;
  }
}

TEST_F(ChainStateTest, SlotsBlockHashesAndUnsignedBalances) {
  AddressCoin a = Addr(0x33);
  auto s = Storage::NewStorage(env_);
  s->Store(a, "01", U64(0));
  s->Store(a, "02", U64(0x1234));
  EXPECT_TRUE(s->Load(a, "01")->IsZero());
  EXPECT_TRUE(s->Load(a, "03")->IsZero());
  EXPECT_TRUE(s->Load(a, "02")->EQ(U64(0x1234)));
  const auto obj = *s->GetCacheObj(a);
  // Load gives 0 both for a slot holding zero and for one that does not exist, so the difference
  // has to be checked on the object: slot "01" is there, with empty bytes.
  ASSERT_EQ(obj.CacheStorage.count("01"), 1u);
  EXPECT_EQ(obj.CacheStorage.at("01"), "");

  EXPECT_TRUE(s->GetBlockHash(U64(9))->IsZero());
  // The height is decimal text in the key, and the value is read big-endian: ab cd becomes 0xabcd.
  ASSERT_FALSE(Main().Set(std::string(cfg::BlockHeight) + "9", std::string("\xab\xcd")));
  EXPECT_TRUE(s->GetBlockHash(U64(9))->EQ(U64(0xabcd)));

  // 2^63 is a balance like any other, not a negative word.
  const uint64_t big = uint64_t{1} << 63;
  s->AddBalance(a, U64(big));
  EXPECT_TRUE(s->GetBalance(a)->EQ(U64(big)));
  EXPECT_TRUE(s->CanTransfer(a, a, U64(big)));
  // The balance is exactly 2^63: that amount may go, one more may not.
  EXPECT_FALSE(s->CanTransfer(a, a, U64(big + 1)));
}

TEST_F(ChainStateTest, RevertUndoesEveryChangeFirstTouchesIncluded) {
  AddressCoin a = Addr(0x44), b = Addr(0x45);
  ASSERT_FALSE(db::SetNotSpendBalance(Temp(), a, 100));
  auto s = Storage::NewStorage(env_);
  s->Store(a, "01", U64(1));
  // Empties the journal, so snap is 0 and slot "01" with value 1 is the state to return to.
  s->Commit();
  const int snap = s->Snapshot();
  // These calls leave eight entries: one for each Store, one for the debit, two for the credit
  // that first loads b, two for SetCode and one for Suicide.
  s->Store(a, "01", U64(2));
  s->Store(a, "02", U64(3));
  s->SubBalance(a, U64(40));
  s->AddBalance(b, U64(40));
  s->SetCode(b, std::vector<uint8_t>{0x00});
  s->Suicide(a);
  s->RevertToSnapshot(snap);
  EXPECT_TRUE(s->Load(a, "01")->EQ(U64(1)));
  EXPECT_FALSE(s->GetCacheObj(a)->CacheStorage.count("02"));
  EXPECT_TRUE(s->GetBalance(a)->EQ(U64(100)));
  EXPECT_FALSE(s->GetCacheObj(a)->Suicide);
  // The entry for loading b is undone as well, so b is gone from memory and not merely back at
  // zero.
  EXPECT_FALSE(s->GetCacheObj(b).has_value());
  // Shows that the revert also took b off the list of objects to write, while a is still written
  // with its old balance.
  s->Commit();
  EXPECT_FALSE(Has(Temp(), Key(cfg::DBKEY_CONTRACT_OBJECT, b)));
  EXPECT_EQ(db::GetNotSpendBalance(Temp(), a).second, 100u);
}

TEST_F(ChainStateTest, CodeIsOneBufferUntilItChangesAndBalanceMovesJournalNone) {
  AddressCoin a = Addr(0x46);
  // Large enough that a single copy, 4 MiB, would break the 1 MiB limit on allocations below.
  const std::vector<uint8_t> before(4 << 20, 0x5B), after{0x00};
  auto s = Storage::NewStorage(env_);
  s->SetCode(a, before);
  s->Commit();
  auto first = s->GetCode(a);
  ASSERT_TRUE(first.has_value());
  // Compares the buffers themselves, not their contents: the second GetCode must make no new copy.
  EXPECT_TRUE(first->SameBuffer(*s->GetCode(a)));
  const int snap = s->Snapshot();
  {
    vm::testing::AllocProbe allocs;
    for (int i = 0; i < 100; ++i) s->AddBalance(a, U64(1));
    EXPECT_LT(allocs.Bytes(), uint64_t{1} << 20);  // no copy of the 4 MiB code
  }
  EXPECT_TRUE(first->SameBuffer(*s->GetCode(a)));
  s->SetCode(a, after);
  EXPECT_EQ(*s->GetCode(a), after);
  EXPECT_TRUE(s->GetCodeHash(a)->EQ(cu::BytesDataToCVMIntHash(cu::Keccak256(after))));
  // Undoes the code change and all 100 credits, which is why the balance ends at zero. The code is
  // compared by content, since its buffer is built anew after the revert.
  s->RevertToSnapshot(snap);
  EXPECT_EQ(*s->GetCode(a), before);
  EXPECT_TRUE(s->GetCodeHash(a)->EQ(cu::BytesDataToCVMIntHash(cu::Keccak256(before))));
  EXPECT_TRUE(s->GetBalance(a)->IsZero());
}

TEST_F(ChainStateTest, DestructionCountedOnce) {
  ASSERT_FALSE(db::SetContractCount(Main(), 5));
  AddressCoin a = Addr(0x55);
  auto s = Storage::NewStorage(env_);
  s->Suicide(a);
  s->Commit();
  // The second Commit writes the object again but must leave the count at 4.
  s->Commit();
  EXPECT_EQ(db::GetContractCount(Main()), 4);
  // A new Storage has no memory of the first count; it learns of the destruction from the stored
  // object when it loads a.
  auto s2 = Storage::NewStorage(env_);
  s2->AddBalance(a, U64(1));
  s2->Commit();
  EXPECT_EQ(db::GetContractCount(Main()), 4);
  EXPECT_TRUE(s2->GetCode(a).error().Text() == "contract  suicided");
}

TEST_F(ChainStateTest, SharedCacheHoldsCommittedCopies) {
  AddressCoin a = Addr(0x61), b = Addr(0x62), c = Addr(0x63);
  ObjectCache cache;
  {
    auto warm = Storage::NewStorageWithCache(env_, cache, std::vector<AddressCoin>{b});
    EXPECT_EQ(cache.Size(), 1u);
  }
  // a is missing from the cache, so it is loaded and added, for a size of 2. b is found there,
  // which ends the preload before c.
  auto s = Storage::NewStorageWithCache(env_, cache, std::vector<AddressCoin>{a, b, c});
  EXPECT_TRUE(s->GetCacheObj(a).has_value());
  EXPECT_TRUE(s->GetCacheObj(b).has_value());
  EXPECT_FALSE(s->GetCacheObj(c).has_value());
  EXPECT_EQ(cache.Size(), 2u);

  // An uncommitted change stays out of the cache; a credit made in the store is seen.
  s->AddBalance(b, U64(5));
  ASSERT_FALSE(db::SetNotSpendBalance(Temp(), b, 1000));
  auto s2 = Storage::NewStorageWithCache(env_, cache, std::vector<AddressCoin>{b});
  // Tells three sources apart: the cached balance is 0, the other state holds 5 uncommitted, and
  // the store says 1000.
  EXPECT_TRUE(s2->GetBalance(b)->EQ(U64(1000)));
  s2->Store(b, "01", U64(9));
  s2->Commit(&cache);
  EXPECT_EQ(cache.Get(b.B58String())->CacheStorage.count("01"), 1u);
  // This Commit writes the balance of b too; had the cached 0 been kept, it would have overwritten
  // the 1000.
  EXPECT_EQ(db::GetNotSpendBalance(Temp(), b).second, 1000u);
}

TEST_F(ChainStateTest, UndecodableObjectFailsTheReads) {
  AddressCoin a = Addr(0x71), b = Addr(0x72);
  ASSERT_FALSE(Temp().Set(Key(cfg::DBKEY_CONTRACT_OBJECT, a), std::string("\x0a\x7f", 2)));
  auto s = Storage::NewStorage(env_);
  // A valid change made before the failure, used below to show that Commit writes nothing once an
  // error is set, not even for other addresses.
  s->AddBalance(b, U64(3));
  auto r = s->GetBalance(a);
  ASSERT_FALSE(r);
  // The error is wrapped with the address, so it is matched with Is and not by comparing text.
  EXPECT_TRUE(platform::error::Is(r.error(), ErrBadStateObject));
  EXPECT_TRUE(platform::error::Is(s->Err(), ErrBadStateObject));
  s->Commit();
  EXPECT_FALSE(Has(Temp(), Key(cfg::DBKEY_CONTRACT_OBJECT, b)));
}

}  // namespace
}  // namespace wuzo_chain::cvm::storage
