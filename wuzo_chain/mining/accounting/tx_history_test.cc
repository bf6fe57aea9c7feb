#include "wuzo_chain/mining/accounting/tx_history.h"

#include <gtest/gtest.h>

#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"
#include "wuzo_chain/protos/snapshot_balancehistory.rec.h"

namespace wuzo_chain::mining {
namespace tx_history_test {

namespace cfg = wuzo_chain::config;
using namespace testing;  // NOLINT(build/namespaces)

// Addresses of keys, so that their texts differ.
AddressCoin AddrOf(uint8_t seed) { return FakeKeystore("WZ").Addr(Key(seed).Puk()); }
const AddressCoin kA = AddrOf(0x01);
const AddressCoin kB = AddrOf(0x02);

struct History {
  Node node;
  std::map<std::string, TxRef> stored;
  std::string reward = kB.B58String();
  std::shared_ptr<BalanceHistory> h = std::make_shared<BalanceHistory>(
      &node.env,
      [this](std::string_view id) -> TxRef {
        auto it = stored.find(std::string(id));
        return it == stored.end() ? nullptr : it->second;
      },
      [this] { return reward; });

  HistoryItem Item(uint64_t type, uint64_t height, std::vector<AddressCoin> out,
                   std::string txid = "t") {
    HistoryItem it;
    it.Type = type;
    it.Height = height;
    it.OutAddr = std::move(out);
    it.Txid = std::move(txid);
    return it;
  }
  std::vector<std::string> Ids(const std::vector<HistoryItem>& items) {
    std::vector<std::string> ids;
    for (const auto& i : items) ids.push_back(i.GenerateId ? i.GenerateId->Text(10) : "-");
    return ids;
  }
  std::optional<std::string> Raw(std::string_view key) {
    auto v = node.env.LevelTempDB->Get(key);
    if (!v || !v->has_value()) return std::nullopt;
    return **v;
  }
  size_t IndexEntries(const AddressCoin& a) {
    auto all = node.env.LevelTempDB->HGetAll(BalanceHistory::AccountKey(a));
    return all ? all->size() : 0;
  }
};

std::vector<std::string> Count(int from, int to) {  // from down to to
  std::vector<std::string> ids;
  for (int i = from; i >= to; i--) ids.push_back(std::to_string(i));
  return ids;
}

TEST(BalanceHistory, IdsKeysAndTheRewardContract) {
  History t;
  EXPECT_EQ(Hex(t.h->EntryKey(BigInt(0))), "0103305f");
  EXPECT_EQ(Hex(t.h->EntryKey(BigInt(300))), "0103305f012c");
  EXPECT_TRUE(t.h->Get(std::nullopt, 0).empty());

  // The first entry takes id 0; one at height 1 feeds no address index.
  ASSERT_FALSE(t.h->Add(t.Item(4, 1, {kA})));
  EXPECT_EQ(t.h->GenerateMaxId(), BigInt(1));
  auto first = t.Raw(Unhex("0103305f"));
  ASSERT_TRUE(first);
  auto parsed = ParseHistoryItem(&*first);
  ASSERT_TRUE(parsed && *parsed);
  EXPECT_EQ((*parsed)->GenerateId, BigInt(0));
  EXPECT_EQ((*parsed)->OutAddr, (std::vector<AddressCoin>{kA}));
  EXPECT_EQ(t.IndexEntries(kA), 0u);

  // A block reward paid to the reward contract stores nothing.
  ASSERT_FALSE(t.h->Add(t.Item(1, 1, {kB})));
  EXPECT_EQ(t.h->GenerateMaxId(), BigInt(1));
  // Entries at height 1 paid to the reward contract by another class each keep their own id.
  ASSERT_FALSE(t.h->Add(t.Item(4, 1, {kB}, "x")));
  ASSERT_FALSE(t.h->Add(t.Item(4, 0, {kB}, "y")));
  EXPECT_EQ(t.h->GenerateMaxId(), BigInt(3));
  auto got = t.h->Get(std::nullopt, 3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Txid, "y");
  EXPECT_EQ(got[1].Txid, "x");

  // Above height 1 the reward still feeds the index of the stored transaction.
  Key k(0x71);
  auto tx = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(5, kA)}), k);
  t.stored[tx->GetHash()] = tx;
  ASSERT_FALSE(t.h->Add(t.Item(1, 5, {kB}, tx->GetHash())));
  EXPECT_EQ(t.h->GenerateMaxId(), BigInt(3));
  AddressCoin sender = t.node.keystore.Addr(k.Puk());
  EXPECT_EQ(t.IndexEntries(sender), 1u);
  EXPECT_EQ(t.IndexEntries(kA), 1u);
  auto field =
      t.node.env.LevelTempDB->HGet(BalanceHistory::AccountKey(sender), utils::Uint64ToBytes(1));
  ASSERT_TRUE(field && field->has_value());
  EXPECT_EQ(**field, tx->GetHash());

  // An explicit id equal to the counter advances it; any other leaves it.
  HistoryItem at3 = t.Item(4, 1, {kA});
  at3.GenerateId = BigInt(3);
  ASSERT_FALSE(t.h->Add(at3));
  HistoryItem at9 = t.Item(4, 1, {kA});
  at9.GenerateId = BigInt(9);
  ASSERT_FALSE(t.h->Add(at9));
  EXPECT_EQ(t.h->GenerateMaxId(), BigInt(4));
}

TEST(BalanceHistory, GetAndGetDesc) {
  History t;
  for (int i = 0; i < 25; i++) ASSERT_FALSE(t.h->Add(t.Item(4, 1, {kA}, std::to_string(i))));
  EXPECT_EQ(t.Ids(t.h->Get(std::nullopt, 0)), Count(24, 15));
  EXPECT_EQ(t.Ids(t.h->GetDesc(20, 10)), Count(4, 0));
  EXPECT_EQ(t.Ids(t.h->GetDesc(0, 3)), Count(24, 22));
  EXPECT_EQ(t.Ids(t.h->Get(BigInt(2), 10)), Count(2, 0));
  EXPECT_EQ(t.h->Get(BigInt(7), 1)[0].Txid, "7");

  // Ids with no stored entry are passed over.
  std::string key = t.h->EntryKey(BigInt(20));
  ASSERT_TRUE(t.node.env.LevelTempDB->Del(std::span(&key, 1)));
  auto ids = t.Ids(t.h->Get(std::nullopt, 10));
  EXPECT_EQ(ids.size(), 9u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "20"), 0);
  EXPECT_EQ(t.Ids(t.h->Get(BigInt(40), 3)), std::vector<std::string>{});
}

TEST(BalanceHistory, AddressIndex) {
  History t;
  Key k(0x72);
  AddressCoin sender = t.node.keystore.Addr(k.Puk());
  auto self = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(5, sender)}), k);
  ASSERT_FALSE(t.h->addTx(self.get()));
  EXPECT_EQ(t.h->AccountCount(sender), 1u);
  EXPECT_EQ(t.IndexEntries(sender), 1u);

  auto twice = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 2, {Out(5, kA), Out(6, kA)}), k);
  ASSERT_FALSE(t.h->addTx(twice.get()));
  EXPECT_EQ(t.h->AccountCount(sender), 2u);
  EXPECT_EQ(t.h->AccountCount(kA), 2u);

  EXPECT_EQ(t.h->addTx(nullptr).Text(), "nil txitr");
  auto noVin = std::make_shared<Tx_Pay>();
  noVin->GetHash() = "\x01\xab";
  EXPECT_EQ(t.h->addTx(noVin.get()).Text(), "vin error01ab");

  // The index is kept by the lower-case text.
  std::string key = BalanceHistory::AccountKey(kA);
  std::string text = kA.B58String();
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  EXPECT_EQ(key, std::string(cfg::Address_history_tx) + "_" + text);

  // A custom entry feeds the index from its outputs.
  HistoryItem custom = t.Item(4, 2, {kB, kB}, "c");
  custom.isCustomTx = true;
  ASSERT_FALSE(t.h->Add(custom));
  EXPECT_EQ(t.h->AccountCount(kB), 2u);

  // The pay type's history goes through the node's history.
  t.node.keystore.AddPuk(k.Puk());
  TxEnv env = t.node.env;
  env.History = t.h.get();
  t.stored[twice->GetHash()] = twice;
  twice->CountTxHistory(env, 8);
  auto got = t.h->Get(std::nullopt, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0].IsIn);
  EXPECT_EQ(got[0].Value, 11u);
  EXPECT_EQ(got[0].InAddr, (std::vector<AddressCoin>{sender}));
  EXPECT_EQ(t.h->AccountCount(kA), 4u);  // two outputs, two entries each time
}

// The count hands the history the transaction it counts: entries naming it use it without the
// store's finder, others still ask the finder. The numbering per address follows a restored
// snapshot's counters, whatever the history kept of that address before.
TEST(BalanceHistory, CountingTransactionAndRestoredCounters) {
  History t;
  int finds = 0;
  auto h = std::make_shared<BalanceHistory>(
      &t.node.env,
      [&](std::string_view id) -> TxRef {
        finds++;
        auto it = t.stored.find(std::string(id));
        return it == t.stored.end() ? nullptr : it->second;
      },
      [] { return std::string(); });
  Key k(0x73);
  AddressCoin sender = t.node.keystore.Addr(k.Puk());
  auto counted = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 1, {Out(5, kA)}), k);
  auto other = Signed(Make<Tx_Pay>(cfg::Wallet_tx_type_pay, k, 2, {Out(6, kB)}), k);
  t.stored[other->GetHash()] = other;

  h->SetCounting(counted);
  ASSERT_FALSE(h->Add(t.Item(4, 5, {kA}, counted->GetHash())));
  EXPECT_EQ(finds, 0);
  EXPECT_EQ(h->AccountCount(sender), 1u);
  EXPECT_EQ(h->AccountCount(kA), 1u);
  ASSERT_FALSE(h->Add(t.Item(4, 5, {kB}, other->GetHash())));
  EXPECT_EQ(finds, 1);
  h->SetCounting(nullptr);
  ASSERT_FALSE(h->Add(t.Item(4, 5, {kA}, counted->GetHash())));
  EXPECT_EQ(finds, 2);  // not stored: no index entry
  EXPECT_EQ(h->AccountCount(sender), 2u);
  EXPECT_EQ(h->AccountCount(kB), 1u);

  protos::SnapshotBalanceHistory rec;
  std::string text = kA.B58String();
  std::transform(text.begin(), text.end(), text.begin(), ::tolower);
  rec.GenerateMaxIdForAccount[text] = 7;
  ASSERT_FALSE(h->SnapshotDeSerialize(*rec.Marshal()));
  ASSERT_FALSE(h->addAccountTxToDb(kA, "after"));
  ASSERT_FALSE(h->addAccountTxToDb(sender, "fresh"));
  EXPECT_EQ(h->AccountCount(kA), 8u);
  EXPECT_EQ(h->AccountCount(sender), 1u);
  auto field =
      t.node.env.LevelTempDB->HGet(BalanceHistory::AccountKey(kA), utils::Uint64ToBytes(8));
  ASSERT_TRUE(field && field->has_value());
  EXPECT_EQ(**field, "after");
}

TEST(BalanceHistory, SnapshotsAndRecords) {
  History t;
  for (int i = 0; i < 3; i++) ASSERT_FALSE(t.h->Add(t.Item(4, 1, {kA})));
  ASSERT_FALSE(t.h->addAccountTxToDb(kA, "z"));
  auto snap = t.h->SnapshotSerialize();
  ASSERT_TRUE(snap);

  History other;
  ASSERT_FALSE(other.h->SnapshotDeSerialize(*snap));
  EXPECT_EQ(other.h->GenerateMaxId(), BigInt(3));
  EXPECT_EQ(other.h->AccountCount(kA), 1u);
  EXPECT_TRUE(other.h->SnapshotDeSerialize("\xff"));

  // Under another fork number the earlier entries are out of reach.
  protos::SnapshotBalanceHistory rec;
  rec.GenerateMaxId = std::string("\x03", 1);
  rec.ForkNo = 1;
  ASSERT_FALSE(t.h->SnapshotDeSerialize(*rec.Marshal()));
  EXPECT_EQ(t.h->ForkNo(), 1u);
  EXPECT_EQ(t.h->AccountCount(kA), 0u);
  EXPECT_TRUE(t.h->Get(std::nullopt, 0).empty());
  EXPECT_EQ(Hex(t.h->EntryKey(BigInt(0))), "0103315f");

  // The node's registry saves the counters as "balance_history".
  snapshot::Registry reg(t.node.stores->LevelTempDB);
  ASSERT_FALSE(reg.Add(t.h));
  EXPECT_TRUE(reg.Add(t.h));  // a name is taken once
  ASSERT_FALSE(reg.Save(1000));
  auto stored = t.Raw(std::string(cfg::DBKEY_snapshot) + "balance_history");
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, *t.h->SnapshotSerialize());

  // Records: no bytes give no entry; bad bytes an error; a round trip keeps the fields.
  auto none = ParseHistoryItem(nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::string bad = "\x0a\x05";
  EXPECT_FALSE(ParseHistoryItem(&bad));
  HistoryItem item = t.Item(16, 9, {kA, kB}, "id");
  item.GenerateId = BigInt(0);
  item.IsIn = true;
  item.InAddr = {kB};
  item.Value = 77;
  item.Payload = "p";
  auto bytes = item.Proto();
  ASSERT_TRUE(bytes);
  auto back = ParseHistoryItem(&*bytes);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->GenerateId, BigInt(0));
  EXPECT_TRUE((*back)->IsIn);
  EXPECT_EQ((*back)->Type, 16u);
  EXPECT_EQ((*back)->InAddr, item.InAddr);
  EXPECT_EQ((*back)->OutAddr, item.OutAddr);
  EXPECT_EQ((*back)->Value, 77u);
  EXPECT_EQ((*back)->Txid, "id");
  EXPECT_EQ((*back)->Height, 9u);
  EXPECT_EQ((*back)->Payload, "p");
}

TEST(BalanceHistory, TxItemClean) {
  TxItem it{kA, 5, "name", 2, 90};
  it.Clean();
  EXPECT_TRUE(it.Addr.empty());
  EXPECT_EQ(it.Value, 0u);
  EXPECT_EQ(it.VoteType, 0);
  EXPECT_EQ(it.Name, "name");
  EXPECT_EQ(it.LockupHeight, 90u);
}

}  // namespace tx_history_test
}  // namespace wuzo_chain::mining
