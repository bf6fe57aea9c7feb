/*
 * Checks the account state kept in two key-value stores, from raw key bytes up to the balance sums
 * built on them. Values are mostly written through a setter or straight into a store, then read
 * back through the matching getter or as raw bytes, so layout and decoding are tested together.
 * Payments added to a CacheTxLock feed the locked side of the balance queries and expire by height
 * like frozen amounts. Steps inside one test lean on what earlier steps stored, so they cannot be
 * reordered freely.
 */
#include <gtest/gtest.h>

#include <thread>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/balance_frozen.h"
#include "wuzo_chain/mining/state/frozen_db_zset.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"
#include "wuzo_chain/mining/transaction/balance_lock.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/protos/tx_depos.rec.h"

namespace wuzo_chain::mining {
namespace account_state_test {

namespace cfg = wuzo_chain::config;
using namespace testing;  // NOLINT(build/namespaces)

const AddressCoin kA = Addr(Range(1, 27));
const AddressCoin kB = Addr(Range(101, 127));
const AddressCoin kC = Addr(Range(31, 57));

// A failed read and an absent key both become nullopt. A key stored with an empty value still
// yields an empty string, a difference the nonce checks rely on.
std::optional<std::string> Raw(const LevelDB& db, std::string_view key) {
  auto v = db.Get(key);
  if (!v || !v->has_value()) return std::nullopt;
  return **v;
}

// Pins the stored layout with literal hex instead of rebuilding keys from the constants, so a
// changed prefix or byte order fails here rather than making existing records unreachable.
TEST(AccountState, KeyBytes) {
  Node node;
  LevelDB& main = *node.env.LevelDB;
  LevelDB& temp = *node.env.LevelTempDB;
  EXPECT_EQ(Hex(Uint64ToBytesByBigEndian(1)), "0000000000000001");
  ASSERT_FALSE(SaveBlockHeadBloom(main, 1, "bloom"));
  // The height follows the two-byte prefix big-endian here, while FrozenHeightKey and
  // RevokeHashsKey write it little-endian: height 1 ends in 01 in this key and starts with 01 in
  // the other two. The orders are not interchangeable.
  EXPECT_EQ(Raw(main, Unhex("00110000000000000001")), "bloom");
  EXPECT_EQ(Hex(FrozenHeightKey(1)), "01230100000000000000");
  EXPECT_EQ(Hex(RevokeHashsKey(1)), "01380100000000000000");
  EXPECT_EQ(Hex(RevokeInfoKey("id")), "01376964");

  struct Case {
    std::string name;
    std::function<void()> write;
    std::string key;
    std::string value;
  };
  // Deposits, votes and the community reward go through Uint64ToBytes, while nonces and token
  // balances are stored as big-endian bytes without padding: 256 becomes 0100, and 300 = 1 * 256 +
  // 44 becomes 012c.
  std::vector<Case> cases = {
      {"deposit witness", [&] { (void)SetDepositWitnessAddr(temp, kA, 5); },
       "0110" + Hex(AddrBytes(kA)), Hex(utils::Uint64ToBytes(5))},
      {"deposit light", [&] { (void)SetDepositLightAddr(temp, kA, 6); },
       "0111" + Hex(AddrBytes(kA)), Hex(utils::Uint64ToBytes(6))},
      {"deposit community", [&] { (void)SetDepositCommunityAddr(temp, kA, 7); },
       "0112" + Hex(AddrBytes(kA)), Hex(utils::Uint64ToBytes(7))},
      {"light vote", [&] { (void)SetDepositLightVoteValue(temp, kA, kB, 8); },
       "0113" + Hex(AddrBytes(kA)) + Hex(AddrBytes(kB)), Hex(utils::Uint64ToBytes(8))},
      {"nonce 256", [&] { (void)SetAddrNonce(temp, kA, BigInt(256)); }, "0114" + Hex(AddrBytes(kA)),
       "0100"},
      {"token", [&] { (void)SetTokenNotSpendBalance(temp, "tk", kA, BigInt(300)); },
       "0115" + Hex("tk") + Hex(AddrBytes(kA)), "012c"},
      {"community reward", [&] { SetCommunityVoteRewardFrozen(temp, kA, 9); },
       "010d" + Hex(AddrBytes(kA)), Hex(utils::Uint64ToBytes(9))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto v = Raw(temp, Unhex(c.key));
    ASSERT_TRUE(v);
    EXPECT_EQ(Hex(*v), c.value);
  }
  EXPECT_EQ(GetDepositWitnessAddr(temp, kA), 5u);
  EXPECT_EQ(GetDepositLightAddr(temp, kA), 6u);
  EXPECT_EQ(GetDepositCommunityAddr(temp, kA), 7u);
  EXPECT_EQ(GetCommunityVoteRewardFrozen(temp, kA), 9u);
  EXPECT_TRUE(ExistCommunityVoteRewardFrozen(temp, kA));
  EXPECT_FALSE(RemoveDepositWitnessAddr(temp, kA));
  EXPECT_EQ(GetDepositWitnessAddr(temp, kA), 0u);
}

TEST(AccountState, AbsentShortAndUnreadableValues) {
  Node node;
  LevelDB& main = *node.env.LevelDB;
  LevelDB& temp = *node.env.LevelTempDB;

  auto n = GetAddrNonce(temp, kA);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->Sign(), 0);
  // A zero BigInt has no bytes, so the key is written with an empty value. Raw tells this apart
  // from an absent key, though GetAddrNonce gives 0 for both.
  ASSERT_FALSE(SetAddrNonce(temp, kA, BigInt()));
  EXPECT_EQ(Raw(temp, std::string(cfg::DBKEY_addr_nonce) + AddrBytes(kA)), "");
  EXPECT_EQ(GetAddrNonce(temp, kA)->Sign(), 0);

  ASSERT_FALSE(SetDepositLightVoteValue(temp, kA, kC, 11));
  EXPECT_EQ(GetDepositLightVoteValue(temp, kA, kC), 11u);
  EXPECT_EQ(GetDepositLightVoteValue(temp, kC, kA), 0u);

  auto owner = FindNFTOwner(temp, "nft");
  ASSERT_TRUE(owner);
  EXPECT_TRUE(owner->empty());
  EXPECT_FALSE(GetVoteAddr(temp, kA));

  // The big-balance marker: absent, pending, and a key the store refuses to read.
  EXPECT_FALSE(GetAddrValueBig(temp, kA));
  ASSERT_FALSE(db::SetNotSpendBalance(temp, kA, cfg::Mining_coin_total + 1));
  EXPECT_TRUE(GetAddrValueBig(temp, kA));
  // A 1100-byte address makes the key unreadable, and the two getters then fail in opposite
  // directions: the big-balance marker counts as set, while the community entry counts as absent.
  EXPECT_TRUE(GetAddrValueBig(temp, Addr(std::string(1100, 'x'))));
  EXPECT_FALSE(ExistCommunityAddr(temp, Addr(std::string(1100, 'x'))));

  // A 4-byte little-endian value reads as 0.
  ASSERT_FALSE(temp.Set(AddrFrozenValueKey(kB), std::string("\x05\0\0\0", 4)));
  // Widening the four bytes would give 5, so 0 shows that a value of the wrong length is dropped,
  // not padded. The explicit length keeps the zero bytes in the string.
  EXPECT_EQ(GetAddrFrozenValue(temp, kB), 0u);
  EXPECT_EQ(GetContractTxGasUsed(main, "id"), 0u);

  // Token updates: an absent key takes the delta; a sum below zero writes nothing.
  std::string key = TokenNotSpendBalanceKey("tk", kB);
  ASSERT_FALSE(updateTokenNotSpendBalance(temp, key, BigInt(40)));
  EXPECT_EQ(getTokenNotSpendBalance(temp, "tk", kB), BigInt(40));
  // 40 - 41 = -1 is refused and the stored 40 survives. The later -40 is accepted, since a sum of
  // exactly 0 is not below zero.
  EXPECT_TRUE(platform::error::Is(updateTokenNotSpendBalance(temp, key, BigInt(-41)),
                                  ErrTokenBalanceNegative));
  EXPECT_EQ(getTokenNotSpendBalance(temp, "tk", kB), BigInt(40));
  ASSERT_FALSE(updateTokenNotSpendBalance(temp, key, BigInt(-40)));
  EXPECT_EQ(getTokenNotSpendBalance(temp, "tk", kB), BigInt(0));

  EXPECT_TRUE(GetFreeGasAddr(main).empty());
  ASSERT_FALSE(main.Set(cfg::DBKEY_address_free_gas_deposit, AddrBytes(kC)));
  EXPECT_EQ(GetFreeGasAddr(main), kC);
  EXPECT_EQ(GetTokenLockedBalance(main, "", kA), BigInt(0));
  ASSERT_FALSE(main.Set(std::string(cfg::DBKEY_token_addr_frozen_value) + AddrBytes(kA),
                        std::string("\x01\x00", 2)));
  // Read big-endian, 01 00 is 256. The length 2 passed above matters: without it the string would
  // stop at the zero byte and hold 1.
  EXPECT_EQ(GetTokenLockedBalance(main, "", kA), BigInt(256));

  ASSERT_FALSE(AddAddrNFT(temp, kA, "n1"));
  auto all = temp.HGetAll(std::string(cfg::DBKEY_hash_key_addr_nft) + AddrBytes(kA));
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  ASSERT_FALSE(RemoveAddrNFT(temp, kA, "n1"));
  EXPECT_TRUE(temp.HGetAll(std::string(cfg::DBKEY_hash_key_addr_nft) + AddrBytes(kA))->empty());
}

// A lock value is either a block height or a time. Values up to and including
// Wallet_frozen_time_min are compared with the height, larger ones with the time, and reaching the
// value is enough to be free.
TEST(AccountState, FrozenHeightFree) {
  const uint64_t t = cfg::Wallet_frozen_time_min;
  struct Case {
    uint64_t lock, height;
    int64_t time;
    bool free;
  };
  for (const auto& c : std::vector<Case>{{t, t - 1, INT64_MAX, false},
                                         {t, t, 0, true},
                                         {t + 1, UINT64_MAX, static_cast<int64_t>(t), false},
                                         {t + 1, 0, static_cast<int64_t>(t + 1), true},
                                         {10, 9, 0, false},
                                         {10, 10, 0, true}}) {
    EXPECT_EQ(CheckFrozenHeightFree(c.lock, c.height, c.time), c.free)
        << c.lock << " " << c.height << " " << c.time;
  }
}

std::shared_ptr<Tx_Pay> Locked(const Key& k, uint64_t nonce, uint64_t value, uint64_t lock) {
  return Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, nonce, {Out(value, kA)}, 0, lock), k);
}

TEST(AccountState, LocksAndNonces) {
  Node node;
  LevelDB& temp = *node.env.LevelTempDB;
  Key k(0x61);
  AddressCoin sender = node.keystore.Addr(k.Puk());
  CacheTxLock locks;

  EXPECT_EQ(locks.FindNonce(temp, sender), BigInt(0));
  ASSERT_FALSE(SetAddrNonce(temp, sender, BigInt(9)));
  EXPECT_EQ(locks.FindNonce(temp, sender), BigInt(9));

  // Nonces 3 and 4 lie below the stored 9, so the answer reveals which source was used; the larger
  // of the two would be 9.
  auto t1 = Locked(k, 3, 100, 10), t2 = Locked(k, 4, 200, 20);
  locks.AddLockTx(node.env, t1);
  locks.AddLockTx(node.env, t2);
  EXPECT_EQ(locks.FindNonce(temp, sender), BigInt(4));  // the newest, below the stored one
  EXPECT_EQ(locks.FindLockTotalByAddr(sender), (std::pair<uint64_t, uint64_t>{300, 0}));

  auto absent = Locked(k, 5, 1000, 30);
  locks.DelLockTx(node.env, *absent);
  EXPECT_EQ(locks.FindLockTotalByAddr(sender), (std::pair<uint64_t, uint64_t>{300, 0}));

  // A transaction without inputs has no sender: nothing is locked or unlocked for it.
  auto noVin = std::make_shared<Tx_Pay>();
  locks.AddLockTx(node.env, noVin);
  locks.DelLockTx(node.env, *noVin);
  // Size counts senders, not transactions: two payments of one sender give 1.
  EXPECT_EQ(locks.Size(), 1u);

  // Height 10 frees the payment locked at 10 and keeps the one locked at 20, so 300 - 100 = 200
  // remains. Deleting that one empties the list, and its map entry goes too.
  locks.UnlockByHeight(node.env, 10, 0);
  EXPECT_EQ(locks.FindLockTotalByAddr(sender), (std::pair<uint64_t, uint64_t>{200, 0}));
  locks.DelLockTx(node.env, *t2);
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_EQ(locks.FindLockTotalByAddr(sender), (std::pair<uint64_t, uint64_t>{0, 0}));

  // A locked transaction with nonce 0 gives way to the stored nonce.
  locks.AddLockTx(node.env, Locked(k, 0, 1, 10));
  EXPECT_EQ(locks.FindNonce(temp, sender), BigInt(9));

  // Two tasks adding the first transaction of an address end in one list.
  CacheTxLock racing;
  Key r(0x62);
  AddressCoin rs = node.keystore.Addr(r.Puk());
  auto a = Locked(r, 1, 1, 10), b = Locked(r, 2, 2, 10);
  (void)a->GetVin()[0].GetPukToAddr(node.env);  // caches filled before sharing
  (void)b->GetVin()[0].GetPukToAddr(node.env);
  std::thread ta([&] { racing.AddLockTx(node.env, a); });
  std::thread tb([&] { racing.AddLockTx(node.env, b); });
  ta.join();
  tb.join();
  // 1 + 2 = 3 holds only if both payments reached the same list; a second list replacing the first
  // would leave 1 or 2.
  EXPECT_EQ(racing.FindLockTotalByAddr(rs).first, 3u);
}

TEST(AccountState, UnfrozenReleasesSetsLocksAndRevocations) {
  Node node;
  LevelDB& temp = *node.env.LevelTempDB;
  LevelDB& main = *node.env.LevelDB;
  Key k(0x63);
  CacheTxLock locks;
  locks.AddLockTx(node.env, Locked(k, 1, 5, 7));

  const std::string set = FrozenHeightKey(7);
  // The set is a hash named by height, with address bytes as field and the amount as value. kB
  // goes in first, so kA coming back first cannot be insertion order.
  ASSERT_TRUE(temp.HSet(set, AddrBytes(kB), utils::Uint64ToBytes(50)));
  ASSERT_TRUE(temp.HSet(set, AddrBytes(kA), utils::Uint64ToBytes(100)));
  auto items = GetFrozenHeightForAddrValue(temp, 7);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Addr, kA);  // ascending field order
  EXPECT_EQ((*items)[0].Value, 100u);
  EXPECT_EQ((*items)[1].Addr, kB);
  EXPECT_TRUE((*items)[1].Name.empty());

  ASSERT_FALSE(db::SetNotSpendBalance(temp, kA, 1000));
  ASSERT_FALSE(temp.Set(AddrFrozenValueKey(kA), utils::Uint64ToBytes(130)));
  ASSERT_FALSE(temp.Set(AddrFrozenValueKey(kB), utils::Uint64ToBytes(30)));

  // Two revocations of one owner maturing at 7, one at 8.
  auto withdraw = [&](const std::string& id, uint64_t value, uint64_t frozen) {
    // A revocation is kept in two places: a record under its id, and the id in a list for its
    // height. The hash is set by hand because it serves as that id.
    auto t = std::make_shared<Tx_vote_out>();
    t->SetClass(cfg::Wallet_tx_type_vote_out);
    t->VoteType = 1;
    t->GetVout().push_back(Out(value, kC, frozen));
    t->GetHash() = id;
    SaveRevokeDepositFrozenInfo(main, *t, "n", 0);
    SaveRevokeDepositFrozenHashs(main, frozen, id);
  };
  withdraw("r1", 10, 7);
  withdraw("r2", 20, 7);
  withdraw("r3", 40, 8);
  ASSERT_FALSE(db::SetNotSpendBalance(temp, kC, 1));

  // kA goes from 1000 to 1000 + 100 and its frozen sum from 130 to 130 - 100 = 30. kB has no
  // balance yet and gets 50, while 30 - 50 stops at 0. kC gets 1 + 10 + 20 = 31, as the 40 of r3
  // waits for height 8.
  Unfrozen(node.env, locks, 7, 0);
  EXPECT_EQ(db::GetNotSpendBalance(temp, kA).second, 1100u);
  EXPECT_EQ(db::GetNotSpendBalance(temp, kB).second, 50u);
  EXPECT_EQ(GetAddrFrozenValue(temp, kA), 30u);
  EXPECT_EQ(GetAddrFrozenValue(temp, kB), 0u);  // lowered to no less than 0
  EXPECT_TRUE(GetFrozenHeightForAddrValue(temp, 7)->empty());
  EXPECT_EQ(locks.Size(), 0u);
  EXPECT_EQ(db::GetNotSpendBalance(temp, kC).second, 31u);
  EXPECT_FALSE(GetRevokeDepositFrozenInfo(main, "r1"));
  EXPECT_FALSE(GetRevokeDepositFrozenHashs(main, 7));
  EXPECT_TRUE(GetRevokeDepositFrozenInfo(main, "r3"));

  // An empty set still lets the lock expiry run.
  locks.AddLockTx(node.env, Locked(k, 2, 5, 9));
  Unfrozen(node.env, locks, 9, 0);
  EXPECT_EQ(locks.Size(), 0u);
}

TEST(AccountState, BalanceQueries) {
  Node node;
  LevelDB& temp = *node.env.LevelTempDB;
  LevelDB& main = *node.env.LevelDB;
  Key k(0x64);
  AddressCoin self = node.keystore.Addr(k.Puk());
  CacheTxLock locks;
  BalanceSources src{&node.env, &locks, nullptr};

  ASSERT_FALSE(db::SetNotSpendBalance(temp, self, 1000));
  ASSERT_FALSE(temp.Set(AddrFrozenValueKey(self), utils::Uint64ToBytes(200)));
  locks.AddLockTx(node.env, Locked(k, 1, 300, 10));
  // 1000 - 300 locked = 700. The stored frozen 200 is reported but not taken off the 1000.
  EXPECT_EQ(GetBalanceForAddrSelf(src, self), (BalanceFigures{700, 200, 300}));
  TxEnv noChain = node.env;
  noChain.Chain = nullptr;
  EXPECT_EQ(GetBalanceForAddrSelf({&noChain, &locks, nullptr}, self), (BalanceFigures{}));

  // Pending and order-locked base coin; deductions above the balance leave 0.
  src.pending = [](std::string_view, const AddressCoin&) -> uint64_t { return 600; };
  ASSERT_FALSE(main.Set(std::string(cfg::DBKEY_token_addr_frozen_value) + AddrBytes(self),
                        std::string("\xC8", 1)));
  // Deductions are 300 locked + 200 in orders (C8) + 600 pending = 1100, above 1000, so the first
  // figure is 0. Pending joins the frozen side, 200 + 600 = 800, and orders join the locked side,
  // 300 + 200 = 500.
  EXPECT_EQ(GetBalanceForAddrSelf(src, self), (BalanceFigures{0, 800, 500}));
  src.pending = nullptr;
  EXPECT_EQ(GetBalanceForAddrSelf(src, self), (BalanceFigures{500, 200, 500}));

  ASSERT_FALSE(db::SetNotSpendBalance(temp, kA, 1000));
  ASSERT_FALSE(temp.Set(AddrFrozenValueKey(kA), utils::Uint64ToBytes(5)));
  SetCommunityVoteRewardFrozen(temp, kA, 100);
  // The frozen community reward is both subtracted and shown as frozen: 1000 - 100 = 900 and 5 +
  // 100 = 105. With 1001 the first figure stops at 0 while the second still grows to 1006.
  EXPECT_EQ(GetNotspendByAddrOther(node.env.Chain, temp, kA), (BalanceFigures{900, 105, 0}));
  EXPECT_EQ(GetNotspendByAddrOther(nullptr, temp, kA), (BalanceFigures{}));
  SetCommunityVoteRewardFrozen(temp, kA, 1001);
  EXPECT_EQ(GetNotspendByAddrOther(node.env.Chain, temp, kA), (BalanceFigures{0, 1006, 0}));

  // Tokens: 50 held, 30 pending, 30 in orders.
  ASSERT_FALSE(SetTokenNotSpendBalance(temp, "tk", kB, BigInt(50)));
  ASSERT_FALSE(main.Set(std::string(cfg::DBKEY_token_addr_frozen_value) + "tk" + AddrBytes(kB),
                        std::string("\x1E", 1)));
  src.pending = [](std::string_view token, const AddressCoin&) -> uint64_t {
    return token == "tk" ? 30 : 0;
  };
  EXPECT_EQ(GetTokenNotSpendAndLockedBalance(src, "tk", kB), (BalanceFigures{0, 30, 30}));
  // Terms above 2^64 - 1 saturate instead of wrapping to their low bits.
  ASSERT_FALSE(SetTokenNotSpendBalance(temp, "tk", kB, BigInt::Pow2(64) + BigInt(5)));
  // The held 2^64 + 5 is cut to UINT64_MAX first and the 60 comes off afterwards. Its low bits
  // alone are 5, which would have given 0.
  EXPECT_EQ(GetTokenNotSpendAndLockedBalance(src, "tk", kB),
            (BalanceFigures{UINT64_MAX - 60, 30, 30}));
}

TEST(AccountState, RevocationRecords) {
  Node node;
  LevelDB& main = *node.env.LevelDB;
  auto voteOut = [&](const std::string& id, uint16_t voteType, uint64_t frozen) {
    auto t = std::make_shared<Tx_vote_out>();
    t->SetClass(cfg::Wallet_tx_type_vote_out);
    t->VoteType = voteType;
    t->Vote = kB;
    t->GetVout().push_back(Out(70, kA, frozen));
    t->GetHash() = id;
    return t;
  };
  struct Case {
    uint16_t voteType;
    int32_t type;
  };
  // Stored types do not follow the vote types in order: 1 maps to 2, 2 to 4 and 3 to 3. An unknown
  // vote type such as 9 is still recorded, with type 0.
  for (const auto& c : std::vector<Case>{{1, 2}, {2, 4}, {3, 3}, {9, 0}}) {
    std::string id = "v" + std::to_string(c.voteType);
    SaveRevokeDepositFrozenInfo(main, *voteOut(id, c.voteType, 50), "name", 12);
    auto rec = GetRevokeDepositFrozenInfo(main, id);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Type, c.type) << c.voteType;
    EXPECT_EQ(rec->GetAddr(), AddrBytes(kA));
    EXPECT_EQ(rec->Value, 70u);
    EXPECT_EQ(rec->FrozenHeight, 50u);
    EXPECT_EQ(rec->Rate, 12u);
    EXPECT_EQ(rec->Name, "name");
    EXPECT_EQ(rec->GetHash(), id);
  }
  auto dep = std::make_shared<Tx_deposit_out>();
  dep->SetClass(cfg::Wallet_tx_type_deposit_out);
  dep->GetVout().push_back(Out(5, kC, 60));
  dep->GetHash() = "d";
  SaveRevokeDepositFrozenInfo(main, *dep, "", 0);
  EXPECT_EQ(GetRevokeDepositFrozenInfo(main, "d")->Type, 1);
  EXPECT_TRUE(GetRevokeDepositFrozenInfo(main, "d")->GetDepositAddr().empty());
  auto pay = std::make_shared<Tx_Pay>();
  pay->GetVout().push_back(Out(5, kC, 60));
  pay->GetHash() = "p";
  SaveRevokeDepositFrozenInfo(main, *pay, "", 0);
  EXPECT_FALSE(GetRevokeDepositFrozenInfo(main, "p"));

  // The loop above left a record for v9 too, but its id is not put in this list, so the removal
  // below can tell record and list apart.
  SaveRevokeDepositFrozenHashs(main, 50, "v1");
  SaveRevokeDepositFrozenHashs(main, 50, "v2");
  EXPECT_EQ(GetRevokeDepositFrozenHashs(main, 50), (std::vector<std::string>{"v1", "v2"}));
  RemoveRevokeDepositFrozen(main, 50, {"v9"});  // not listed: its record goes, the list stays
  EXPECT_EQ(GetRevokeDepositFrozenHashs(main, 50), (std::vector<std::string>{"v1", "v2"}));
  EXPECT_FALSE(GetRevokeDepositFrozenInfo(main, "v9"));
  RemoveRevokeDepositFrozen(main, 50, {"v1"});
  EXPECT_EQ(GetRevokeDepositFrozenHashs(main, 50), (std::vector<std::string>{"v2"}));
  EXPECT_FALSE(GetRevokeDepositFrozenInfo(main, "v1"));
  EXPECT_TRUE(GetRevokeDepositFrozenInfo(main, "v2"));
  // Removing the last id deletes the key itself, which the raw read confirms; no empty list is
  // left behind.
  RemoveRevokeDepositFrozen(main, 50, {"v2"});
  EXPECT_FALSE(GetRevokeDepositFrozenHashs(main, 50));
  EXPECT_FALSE(Raw(main, RevokeHashsKey(50)));

  // A list that does not decode keeps what did and still takes the new id.
  protos::RevokeRIds ok;
  ok.Rids = {"a1", "a2"};
  // Two good ids followed by a tail that does not decode. The literals stay apart because c is a
  // hex digit, and joining them would make it part of the \x7f escape.
  std::string bytes = *ok.Marshal() + "\x0a\x7f" + "cut";
  ASSERT_FALSE(main.Set(RevokeHashsKey(51), bytes));
  EXPECT_FALSE(GetRevokeDepositFrozenHashs(main, 51));
  // Saving starts from the ids that did decode and writes the list anew, so the read that failed
  // just before works again.
  SaveRevokeDepositFrozenHashs(main, 51, "a3");
  EXPECT_EQ(GetRevokeDepositFrozenHashs(main, 51), (std::vector<std::string>{"a1", "a2", "a3"}));
}

TEST(AccountState, ReplayRecord) {
  Node node;
  LevelDB& temp = *node.env.LevelTempDB;
  Key k(0x65);
  AddressCoin sender = node.keystore.Addr(k.Puk());
  auto tx = Locked(k, 4, 100, 320);
  ASSERT_FALSE(SaveSignedDigestOfTx(node.env, *tx));
  std::string digest = utils::Hash_SHA3_256(*tx->GetWaitSign(0));
  EXPECT_EQ(SignedDigestOf(*tx), digest);
  auto v = Raw(temp, Unhex("0139") + AddrBytes(sender) + digest);
  ASSERT_TRUE(v);
  EXPECT_EQ(Hex(*v), Hex(utils::Uint64ToBytes(320)));
  // The stored lock height is 320, and the digest counts as seen up to and including it: yes at
  // 320, no at 321. Another address finds nothing, as the sender is part of the key.
  EXPECT_TRUE(SignedDigestSeen(temp, sender, digest, 320));
  EXPECT_FALSE(SignedDigestSeen(temp, sender, digest, 321));
  EXPECT_FALSE(SignedDigestSeen(temp, kA, digest, 1));

  // The same signed bytes under the next nonce are seen; other bytes are not.
  auto resent = Locked(k, 5, 100, 320);
  // The nonce changes the hash but not the bytes that are signed, so comparing hashes would miss
  // the repeat while the digest finds it. Changing the value from 100 to 101 does change those
  // bytes.
  EXPECT_NE(resent->GetHash(), tx->GetHash());
  EXPECT_TRUE(SignedDigestSeenTx(node.env, *resent, 300));
  EXPECT_FALSE(SignedDigestSeenTx(node.env, *Locked(k, 5, 101, 320), 300));

  // An earlier lock height never replaces a later one; an input without nonce writes nothing.
  ASSERT_FALSE(SaveSignedDigest(temp, sender, digest, 400));
  // The payment's 320 meets a stored 400 and must leave it, or the digest would be forgotten 80
  // heights too early.
  ASSERT_FALSE(SaveSignedDigestOfTx(node.env, *tx));
  EXPECT_TRUE(SignedDigestSeen(temp, sender, digest, 400));
  auto reward = Signed(Make<Tx_reward>(cfg::Wallet_tx_type_mining, k, 0, {Out(1, kA)}, 0, 320), k);
  ASSERT_FALSE(SaveSignedDigestOfTx(node.env, *reward));
  // Asked at height 1, far below the lock of 320, so the false answer means nothing was stored,
  // not that a record ran out.
  EXPECT_FALSE(SignedDigestSeenTx(node.env, *reward, 1));
}

}  // namespace account_state_test
}  // namespace wuzo_chain::mining
