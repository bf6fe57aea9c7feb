/*
 * Tests the block head, the bundle of a head with its transactions, the event bloom and the
 * lookups in the block store. Expected bytes come from a golden file where the format itself
 * matters, and elsewhere from rebuilding or spoiling a value and parsing it again. The head and
 * bundle tests share a fixture with a fake key store, while the store test runs on a whole test
 * node and moves one transaction through its states, so its steps depend on their order.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "platform/crypto/test_hex.h"
#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "utils/merkle.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/block/block_head.h"
#include "wuzo_chain/mining/block/block_store.h"
#include "wuzo_chain/mining/block/bloom.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"
#include "wuzo_chain/protos/subscribe.rec.h"

namespace wuzo_chain::mining {
namespace {

using platform::clock::testing::ManualClock;
using platform::crypto::testing::Hex;
using platform::crypto::testing::Unhex;
using testing::FakeKeystore;
using testing::kTestPassword;

// Splits each line at the first space, so "puk ab12" becomes g["puk"] = "ab12". A file that cannot
// be opened gives an empty map instead of an error, which is why the golden test checks the size
// first.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/block_head.golden"));
  std::map<std::string, std::string> g;
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    g[line.substr(0, sp)] = line.substr(sp + 1);
  }
  return g;
}

// Turns a short label into 32 bytes, so that hash fields have their real length.
std::string Sha3(std::string_view s) { return utils::Hash_SHA3_256(s); }

// The head of the golden file.
BlockHead GoldenHead(uint64_t growth) {
  // The golden file was computed from these values, so changing one here breaks the golden
  // comparisons. Hash, Sign and ExtSign stay empty for the tests to fill.
  BlockHead h;
  h.Height = 7;
  h.GroupHeight = 3;
  h.GroupHeightGrowth = growth;
  h.Previousblockhash = Sha3("prev");
  // Each id is an 8-byte number followed by a 32-byte hash, 40 bytes together.
  h.Tx = {utils::Uint64ToBytes(4) + Sha3("tx1"), utils::Uint64ToBytes(20) + Sha3("tx2")};
  h.NTx = h.Tx.size();
  h.MerkleRoot = Sha3("root");
  h.Time = 1767225600;
  std::vector<uint8_t> w;
  // Gives the 26 bytes 0x30 to 0x49. The address belongs to no key of the fixture, which is fine
  // because CheckBlockHead is handed the public key to check against.
  for (int i = 0; i < 26; i++) w.push_back(0x30 + i);
  h.Witness = AddressCoin(w);
  return h;
}

// Holds keys for the seeds 1 to 21, as many as the longest witness list in the quorum test needs.
// A password other than kTestPassword makes signing fail.
class HeadTest : public ::testing::Test {
 protected:
  FakeKeystore ks{"WZ", std::string(kTestPassword)};
  std::vector<AddressCoin> addrs;
  void SetUp() override {
    for (uint8_t s = 1; s <= 21; s++) addrs.push_back(ks.Add(s));
  }
  WitnessKey Key(uint8_t seed) { return {ks.Addr(seed), ks.Puk(seed)}; }
  // A co-signature of seed over the head bytes with ExtSign empty.
  std::string CoSign(const BlockHead& h, uint8_t seed) {
    // A copy is cleared and signed, so the caller's entries stay. Since each co-signer covers the
    // same bytes, one signature does not depend on which others were added before it.
    BlockHead plain = h;
    plain.InitExtSign();
    std::string bytes = plain.Serialize();
    auto prk = ks.Prk(seed);
    auto sig = platform::crypto::Ed25519Sign(
        std::span<const uint8_t, 64>(reinterpret_cast<const uint8_t*>(prk.data()), 64),
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    return std::string(sig.begin(), sig.end());
  }
};

TEST_F(HeadTest, GoldenHeadBytesHashesAndSignatures) {
  auto g = Golden();
  ASSERT_EQ(g.size(), 12u);
  ASSERT_EQ(Hex(ks.Puk(1)), g["puk"]);
  struct Case {
    std::string name;
    uint64_t growth;
    bool ext;
  };
  for (const Case& c : {Case{"g0", 0, false}, Case{"g1", 1, false}, Case{"ext", 0, true}}) {
    SCOPED_TRACE(c.name);
    BlockHead h = GoldenHead(c.growth);
    // Fillers of signature length are enough: this case compares bytes, hash and producer
    // signature and never verifies the entries.
    if (c.ext) h.ExtSign = {std::string(64, '\xaa'), std::string(64, '\xbb')};
    EXPECT_EQ(Hex(h.Serialize()), g["head_" + c.name]);
    h.BuildBlockHash();
    EXPECT_EQ(Hex(h.Hash), g["hash_" + c.name]);
    ASSERT_TRUE(h.BuildSign(ks.Addr(1), ks, kTestPassword).ok());
    EXPECT_EQ(Hex(h.Sign), g["sign_" + c.name]);
    EXPECT_TRUE(h.CheckBlockHead(ks.Puk(1)));
    EXPECT_FALSE(h.CheckBlockHead(ks.Puk(2)));
  }
  // A growth of 0 is left out of the bytes altogether, while any other value adds 8 bytes. Heads
  // without growth therefore keep the shorter form.
  EXPECT_EQ(GoldenHead(1).Serialize().size(), GoldenHead(0).Serialize().size() + 8);
}

TEST_F(HeadTest, HashAndSignatureFollowTheHeadBytes) {
  BlockHead h = GoldenHead(0);
  h.BuildBlockHash();
  ASSERT_TRUE(h.BuildSign(ks.Addr(1), ks, kTestPassword).ok());
  ASSERT_TRUE(h.CheckBlockHead(ks.Puk(1)));
  std::string hash = h.Hash;
  ASSERT_TRUE(h.SetExtSign(CoSign(h, 2)));
  h.BuildBlockHash();  // a set hash stays, even after a co-signature changed the bytes
  EXPECT_EQ(h.Hash, hash);
  EXPECT_FALSE(h.CheckBlockHead(ks.Puk(1)));  // the old signature no longer covers the bytes
  // Signing again covers the changed bytes, so the old hash is the one thing still wrong. This
  // shows that CheckBlockHead tests hash and signature separately.
  ASSERT_TRUE(h.BuildSign(ks.Addr(1), ks, kTestPassword).ok());
  EXPECT_FALSE(h.CheckBlockHead(ks.Puk(1)));  // the hash is stale
  // BuildBlockHash fills only an empty hash, so recomputing means clearing it first. The signature
  // made before this still holds afterwards, which shows that the hash is not among the signed
  // bytes.
  h.Hash.clear();
  h.BuildBlockHash();
  EXPECT_TRUE(h.CheckBlockHead(ks.Puk(1)));
  h.Hash.clear();
  // A good signature does not make up for an empty hash.
  EXPECT_FALSE(h.CheckBlockHead(ks.Puk(1)));
}

TEST_F(HeadTest, BuildSignReturnsTheKeyStoresError) {
  BlockHead h = GoldenHead(0);
  // A marker: if BuildSign touched Sign before it had a signature, "old" would be lost.
  h.Sign = "old";
  Error err = h.BuildSign(ks.Addr(1), ks, "wrong");
  EXPECT_TRUE(platform::error::Is(err, testing::ErrWrongPassword));
  EXPECT_EQ(h.Sign, "old");
  // This key store has the right password but no keys, so the address is what fails.
  FakeKeystore other("WZ", std::string(kTestPassword));
  EXPECT_TRUE(
      platform::error::Is(h.BuildSign(ks.Addr(1), other, kTestPassword), testing::ErrUnknownKey));
  EXPECT_EQ(h.Sign, "old");
}

TEST_F(HeadTest, RecordRoundTrip) {
  BlockHead h = GoldenHead(1);
  // The golden head leaves this field empty. It gets a value here, as the hash, the signatures and
  // the growth do, so that a field lost in the record shows up in the comparisons.
  h.Nextblockhash = Sha3("next");
  h.ExtSign = {CoSign(h, 2)};
  h.BuildBlockHash();
  ASSERT_TRUE(h.BuildSign(ks.Addr(1), ks, kTestPassword).ok());
  auto bytes = h.Proto();
  ASSERT_TRUE(bytes);
  auto back = ParseBlockHeadProto(&*bytes);
  ASSERT_TRUE(back && *back);
  const BlockHead& b = **back;
  EXPECT_EQ(b.Hash, h.Hash);
  EXPECT_EQ(b.Height, h.Height);
  EXPECT_EQ(b.GroupHeight, h.GroupHeight);
  EXPECT_EQ(b.GroupHeightGrowth, h.GroupHeightGrowth);
  EXPECT_EQ(b.Previousblockhash, h.Previousblockhash);
  EXPECT_EQ(b.Nextblockhash, h.Nextblockhash);
  EXPECT_EQ(b.NTx, h.NTx);
  EXPECT_EQ(b.MerkleRoot, h.MerkleRoot);
  EXPECT_EQ(b.Tx, h.Tx);
  EXPECT_EQ(b.Time, h.Time);
  EXPECT_EQ(b.Witness, h.Witness);
  EXPECT_EQ(b.Sign, h.Sign);
  EXPECT_EQ(b.ExtSign, h.ExtSign);
  // Encoding the parsed head again also catches a difference in a field that is not compared
  // above.
  EXPECT_EQ(Hex(*b.Proto()), Hex(*bytes));

  // A null pointer means "no record" and gives success with a null head, so callers have to test
  // the result and the pointer. A damaged record is an error instead.
  auto none = ParseBlockHeadProto(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);
  std::string bad = "\x0a\x05zz";
  EXPECT_FALSE(ParseBlockHeadProto(&bad));
  h.Tx = {"a", "b", "c"};
  h.BuildMerkleRoot();
  // The import checks a head's root with this same utils function, so the two must agree, here on
  // an odd number of ids.
  EXPECT_EQ(h.MerkleRoot, utils::BuildMerkleRoot(h.Tx));
}

TEST_F(HeadTest, CoSignatureQuorum) {
  BlockHead h = GoldenHead(0);
  // Key 1 is the producer. Its share of the quorum comes from having made the block, so
  // co-signatures can come only from the other keys.
  h.Witness = ks.Addr(1);
  std::vector<WitnessKey> three = {Key(1), Key(2), Key(3)};
  // Made after Witness is set, because they cover the head as it stands at this point.
  std::string s2 = CoSign(h, 2), s3 = CoSign(h, 3);

  h.ExtSign = {s2, s3};
  EXPECT_TRUE(h.CheckExtSign(three));
  h.ExtSign = {s3, s2};  // out of list order: one match, 1 + 1 < 3
  EXPECT_FALSE(h.CheckExtSign(three));
  h.ExtSign = {s2};
  EXPECT_FALSE(h.CheckExtSign(three));  // 2 of the 3 needed, the producer's own included

  // With no entries, a list that is empty or holds just the producer passes; a second witness
  // already makes one co-signature necessary.
  h.InitExtSign();
  EXPECT_TRUE(h.CheckExtSign(std::vector<WitnessKey>{}));
  EXPECT_TRUE(h.CheckExtSign(std::vector<WitnessKey>{Key(1)}));
  EXPECT_FALSE(h.CheckExtSign(std::vector<WitnessKey>{Key(1), Key(2)}));

  // n = 1, 2, 3, 21 need 0, 1, 2, 14 co-signatures: exactly that many pass, one fewer does not.
  for (auto [n, need] : std::vector<std::pair<int, int>>{{1, 0}, {2, 1}, {3, 2}, {21, 14}}) {
    // The needed numbers follow 2n/3 rounded down: 2 gives 1, 3 gives 2 and 21 gives 14. With the
    // producer that makes 15 of 21.
    SCOPED_TRACE(n);
    std::vector<WitnessKey> list;
    for (int i = 1; i <= n; i++) list.push_back(Key(i));
    std::vector<std::string> sigs;
    // Starts at seed 2 to skip the producer and keeps list order, which the matching needs. For n
    // = 21 these are the seeds 2 to 15, 14 signatures.
    for (int i = 2; i <= need + 1; i++) sigs.push_back(CoSign(h, i));
    h.ExtSign = sigs;
    EXPECT_TRUE(h.CheckExtSign(list));
    if (need > 0) {
      h.ExtSign.pop_back();
      EXPECT_FALSE(h.CheckExtSign(list));
    }
  }

  // The producer's own signature as a co-signature counts nothing.
  h.ExtSign = {CoSign(h, 1)};
  EXPECT_FALSE(h.CheckExtSign(std::vector<WitnessKey>{Key(1), Key(2)}));
  h.ExtSign = {CoSign(h, 1), s2};
  EXPECT_FALSE(h.CheckExtSign(three));  // the first entry stops all matching

  // A co-signature over head bytes that held an entry does not verify.
  BlockHead withEntry = h;
  // Key 3 signs the head as it would look with s2 already entered, so its signature covers other
  // bytes than the check uses.
  withEntry.ExtSign = {s2};
  std::string bytes = withEntry.Serialize();
  auto prk = ks.Prk(3);
  auto over = platform::crypto::Ed25519Sign(
      std::span<const uint8_t, 64>(reinterpret_cast<const uint8_t*>(prk.data()), 64),
      std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  // Two witnesses need one co-signature, so the result hangs on the single entry: key 3 fails with
  // the signature over the entry and passes with s3.
  std::vector<WitnessKey> two = {Key(1), Key(3)};
  h.ExtSign = {std::string(over.begin(), over.end())};
  EXPECT_FALSE(h.CheckExtSign(two));
  h.ExtSign = {s3};
  EXPECT_TRUE(h.CheckExtSign(two));

  // The list operations and the one-signature check.
  h.InitExtSign();
  EXPECT_TRUE(h.SetExtSign(s2));
  // A duplicate is refused and the list stays at one entry, so repeating a signature cannot raise
  // the count.
  EXPECT_FALSE(h.SetExtSign(s2));
  EXPECT_EQ(h.ExtSign.size(), 1u);
  EXPECT_TRUE(h.IsExistSign(s2));
  EXPECT_FALSE(h.IsExistSign(s3));
  h.InitExtSign();
  // The signature is checked against the head without being in the list, so a co-signature can be
  // tested before it is added.
  EXPECT_TRUE(h.CheckExtSignOne(ks.Puk(3), s3));
  EXPECT_FALSE(h.CheckExtSignOne(ks.Puk(2), s3));
}

// Two pay transactions and a head that lists them, hashed.
struct Bundle {
  BlockHeadVO vo;
  Bundle() {
    vo.StaretBlockHash = Sha3("start");
    vo.BH = std::make_shared<BlockHead>(GoldenHead(0));
    // The golden ids name no real transactions; they make way for the ids of the two built below,
    // in the same order as Txs.
    vo.BH->Tx.clear();
    for (uint64_t v : {100, 200}) {
      TxBase t;
      t.Type = 4;
      t.Vin_total = 1;
      t.Vin.emplace_back().Puk = std::string(32, 'p');
      t.Vout_total = 1;
      auto& o = t.Vout.emplace_back();
      o.Value = v;
      o.Address = AddressCoin(std::vector<uint8_t>(26, 7));
      t.Gas = 500;
      auto tx = std::make_shared<Tx_Pay>(std::move(t));
      // The inputs carry no signatures. Parsing recomputes ids and hashes but does not verify
      // inputs, so the bundle is still accepted.
      tx->BuildHash();
      vo.BH->Tx.push_back(tx->GetHash());
      vo.Txs.push_back(tx);
    }
    vo.BH->NTx = 2;
    vo.BH->BuildMerkleRoot();
    // The copied head has no hash yet, so this call really computes one, now that ids, count and
    // root are final.
    vo.BH->BuildBlockHash();
  }
  std::string Bytes() { return *vo.Proto(); }
};

TEST_F(HeadTest, BundleRoundTrip) {
  Bundle b;
  // The flag is local to a node and not part of the record, so it must come back false.
  b.vo.FromBroadcast = true;
  std::string bytes = b.Bytes();
  auto back = ParseBlockHeadVOProto(&bytes);
  ASSERT_TRUE(back && *back) << back.error().Text();
  const BlockHeadVO& vo = **back;
  EXPECT_FALSE(vo.FromBroadcast);
  EXPECT_EQ(vo.StaretBlockHash, b.vo.StaretBlockHash);
  EXPECT_EQ(*vo.BH->Proto(), *b.vo.BH->Proto());
  ASSERT_EQ(vo.Txs.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(vo.Txs[i]->GetHash(), b.vo.BH->Tx[i]);
    EXPECT_EQ(*vo.Txs[i]->Proto(), *b.vo.Txs[i]->Proto());
  }
  auto none = ParseBlockHeadVOProto(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, nullptr);

  protos::RepeatedBlockHeadAndTxs many;
  for (int i = 0; i < 2; i++) {
    protos::BlockHeadAndTxs one;
    // Both entries come from the same good bytes, so the later refusal can only be due to the hash
    // that is replaced below.
    ASSERT_TRUE(record::runtime::Unmarshal(bytes, one).ok());
    many.Bhat.push_back(one);
  }
  std::string manyBytes = *many.Marshal();
  auto list = ParseBlockHeadVOProtoMore(&manyBytes);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 2u);
  // One bad bundle refuses the whole list, and the error names that bundle's fault instead of
  // returning the good one alone.
  many.Bhat[1].Bh->Hash = Sha3("other");
  manyBytes = *many.Marshal();
  auto refused = ParseBlockHeadVOProtoMore(&manyBytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(platform::error::Is(refused.error(), ErrBlockHashMismatch));
}

TEST_F(HeadTest, ReceivedBundlesAreRecomputed) {
  struct Case {
    std::string name;
    // Damages a bundle that is already hashed. Each case spoils one thing, so the expected error
    // shows which check caught it.
    std::function<void(Bundle&)> spoil;
    Error want;
  };
  std::vector<Case> cases = {
      {"changed transaction under its old id",
       [](Bundle& b) { b.vo.Txs[0]->GetVout()[0].Value = 999; }, ErrBlockTxIdMismatch},
      {"wrong hash", [](Bundle& b) { b.vo.BH->Hash = Sha3("other"); }, ErrBlockHashMismatch},
      {"no hash", [](Bundle& b) { b.vo.BH->Hash.clear(); }, ErrBlockHashMismatch},
      {"extra transaction", [](Bundle& b) { b.vo.Txs.push_back(b.vo.Txs[0]); }, ErrBlockTxCount},
      {"missing transaction", [](Bundle& b) { b.vo.Txs.pop_back(); }, ErrBlockTxCount},
      {"7-byte id",
       [](Bundle& b) {
         // The hash is rebuilt after the damage, so that it fits the head and cannot be the reason
         // for the refusal.
         b.vo.BH->Tx[1].resize(7);
         b.vo.BH->Hash.clear();
         b.vo.BH->BuildBlockHash();
       },
       ErrBlockTxIdShort},
      {"id of another transaction",
       [](Bundle& b) {
         // Both ids belong to transactions in the bundle and only their places are wrong, so this
         // passes only if ids are compared by position.
         std::swap(b.vo.BH->Tx[0], b.vo.BH->Tx[1]);
         b.vo.BH->Hash.clear();
         b.vo.BH->BuildBlockHash();
       },
       ErrBlockTxIdMismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle b;
    c.spoil(b);
    std::string bytes = b.Bytes();
    auto r = ParseBlockHeadVOProto(&bytes);
    ASSERT_FALSE(r);
    EXPECT_TRUE(platform::error::Is(r.error(), c.want)) << r.error().Text();
  }
  protos::BlockHeadAndTxs noHead;
  // "x" is no valid transaction either, yet the missing head is what gets reported.
  noHead.TxBs.push_back("x");
  std::string bytes = *noHead.Marshal();
  auto r2 = ParseBlockHeadVOProto(&bytes);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(platform::error::Is(r2.error(), ErrBlockNoHead));
}

TEST_F(HeadTest, VerifyChecksStartHashAndIds) {
  Bundle b;
  std::string configured = b.vo.StaretBlockHash;
  // Five characters are too few even when both sides are equal; six are enough to be compared, so
  // that case fails on the value.
  std::string five = configured.substr(0, 5), six = "abcdef";
  EXPECT_FALSE(b.vo.Verify(configured, nullptr));
  EXPECT_FALSE(b.vo.Verify(five, &five));  // too short, not compared
  EXPECT_FALSE(b.vo.Verify(configured, &six));
  EXPECT_TRUE(b.vo.Verify(configured, &configured));
  // More transactions than ids is refused, whereas more ids than transactions passes below: Verify
  // goes by the transactions.
  b.vo.Txs.push_back(b.vo.Txs[0]);
  EXPECT_FALSE(b.vo.Verify(configured, &configured));
  b.vo.Txs.pop_back();
  b.vo.BH->Tx.push_back("beyond the transactions, not looked at");
  EXPECT_TRUE(b.vo.Verify(configured, &configured));
  // GetHash returns a reference, so this overwrites the stored id in place.
  b.vo.Txs[0]->GetHash() = "stale";  // rebuilt only when empty
  EXPECT_FALSE(b.vo.Verify(configured, &configured));
}

TEST(Bloom, EventItemsSetTheirBits) {
  auto g = Golden();
  HasherPool pool;
  Bloom hello;
  BloomBuffer buf{};
  hello.add(pool, "hello", buf);
  EXPECT_EQ(Hex(hello.Bytes()), g["bloom_hello"]);
  for (int v : {1162, 1941, 1669}) {
    // Bits are counted from the end of the 256-byte array: 1162 / 8 is 145 and 1162 % 8 is 2, so
    // bit 2 of byte 110 must be set.
    EXPECT_TRUE(hello.bytes[255 - v / 8] & (1 << (v % 8))) << v;
  }
  EXPECT_TRUE(hello.Test(pool, "hello"));
  EXPECT_EQ(CreateBloom(pool, {}).Bytes(), std::string(256, '\0'));

  auto addr = testing::FakeKeystore("WZ", "").Add(5);
  // Builds the expected filter by adding the items one at a time, so each comparison states
  // exactly which items CreateBloom takes in.
  auto expect = [&](std::vector<std::string> items) {
    Bloom b;
    BloomBuffer scratch{};
    for (const auto& i : items) b.add(pool, i, scratch);
    return b.Bytes();
  };
  // The filter holds the raw address bytes, not the base58 text that the event carries.
  std::string addrBytes(addr.Bytes().begin(), addr.Bytes().end());
  protos::ContractEventInfo one;
  one.ContractAddress = addr.B58String();
  one.Topic = "Transfer";
  one.EventData = {"only"};
  // The last entry of EventData is left out: "only" adds nothing, and of d1, d2 and d3 the first
  // two go in.
  EXPECT_EQ(CreateBloom(pool, {one}).Bytes(), expect({addrBytes, "Transfer"}));
  protos::ContractEventInfo three = one;
  three.EventData = {"d1", "d2", "d3"};
  EXPECT_EQ(CreateBloom(pool, {one, three}).Bytes(),
            expect({addrBytes, "Transfer", addrBytes, "Transfer", "d1", "d2"}));
  // Shows that d3 would have changed the filter, so the equality above really proves that it was
  // left out.
  EXPECT_NE(CreateBloom(pool, {three}).Bytes(), expect({addrBytes, "Transfer", "d1", "d2", "d3"}));
}

TEST(BlockStore, HeadsTransactionsAndTheirState) {
  ManualClock clock;
  auto made = testing::TestNode::Make(clock, clock);
  ASSERT_TRUE(made);
  testing::TestNode& n = **made;
  Bundle b;
  const BlockHead& h = *b.vo.BH;
  // The store is still empty: loading gives an error, while the existence check gives a plain
  // false.
  EXPECT_TRUE(platform::error::Is(LoadBlockHeadByHash(n.LevelDB(), h.Hash).error(),
                                  config::ERROR_db_not_exist));
  EXPECT_FALSE(*h.CheckHashExist(n.LevelDB()));
  std::string key = std::string(config::DBKEY_BlockHead) + h.Hash;
  ASSERT_TRUE(n.LevelDB().Save(key, *h.Proto()).ok());
  EXPECT_TRUE(*h.CheckHashExist(n.LevelDB()));  // pending writes count
  auto loaded = LoadBlockHeadByHash(n.LevelDB(), h.Hash);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*(*loaded)->Proto(), *h.Proto());

  const std::string& id = h.Tx[0];
  EXPECT_TRUE(
      platform::error::Is(LoadTxBase(n.Env(), n.State(), id).error(), config::ERROR_db_not_exist));
  // An id too short to be real is answered like an unknown one.
  EXPECT_TRUE(platform::error::Is(LoadTxBase(n.Env(), n.State(), "short").error(),
                                  config::ERROR_db_not_exist));
  // An unknown transaction and a pending one share this state, so the state alone does not prove
  // that the transaction is stored.
  EXPECT_EQ(FindTx(n.Env(), n.State(), id).state, kTxPendingOrMissing);
  ASSERT_TRUE(
      n.LevelDB().Save(std::string(config::DBKEY_Block_tx) + id, *b.vo.Txs[0]->Proto()).ok());
  auto tx = LoadTxBase(n.Env(), n.State(), id);
  ASSERT_TRUE(tx);
  EXPECT_EQ((*tx)->GetHash(), id);

  // Lock height 0 against current height 0: pending; once the chain passed it: expired.
  EXPECT_EQ(FindTx(n.Env(), n.State(), id).state, kTxPendingOrMissing);
  n.LongChain().SetCurrentBlock(1, "h");
  EXPECT_EQ(FindTx(n.Env(), n.State(), id).state, kTxExpired);
  // The link to the block lives in the temporary store, apart from the transaction itself. Once it
  // is there it outranks expiry, though the chain has passed the lock height.
  ASSERT_TRUE(n.LevelTempDB().Save(std::string(config::DBKEY_tx_blockhash) + id, h.Hash).ok());
  auto found = FindTx(n.Env(), n.State(), id);
  EXPECT_EQ(found.state, kTxInBlock);
  EXPECT_EQ(found.blockHash, h.Hash);

  // The cache answers first while the setting is on.
  auto cached = std::make_shared<TxBaseItr>();
  n.State().TxCache.AddTxInCache(std::string(config::DBKEY_Block_tx) + id, cached);
  EXPECT_EQ(*LoadTxBase(n.Env(), n.State(), id), cached);
  // The entry stays in the cache; with the setting off it is passed over and the stored bytes are
  // parsed again.
  n.Context().Settings().EnableCache = false;
  EXPECT_NE(*LoadTxBase(n.Env(), n.State(), id), cached);
}

}  // namespace
}  // namespace wuzo_chain::mining
