// What the chain's users rely on beyond single byte forms: every transaction record read as a pay
// record, map keys and values, the records that hold each other and a full chain snapshot.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/runtime/registry.h"
#include "record/runtime/wire.h"
#include "record/test/wire_case.h"
#include "wuzo_chain/protos/register.h"
#include "wuzo_chain/protos/sample.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"
#include "wuzo_chain/protos/state_object.rec.h"
#include "wuzo_chain/protos/tx_depos.rec.h"
#include "wuzo_chain/protos/tx_pay.rec.h"

namespace wuzo_chain::protos {
namespace {

using record::test::Hex;
using record::test::Unhex;

std::string Encode(const record::runtime::Record& r) {
  auto out = r.Marshal();
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(static_cast<int64_t>(out->size()), r.Size());
  return *out;
}

TxBase SampleBase() {
  TxBase t;
  t.Hash = std::string("\x14\0\0\0\0\0\0\0\xaa", 9);
  t.Type = 20;
  t.VinTotal = 1;
  t.Vin.emplace_back().Puk = "pk";
  t.VoutTotal = 1;
  t.Vout.emplace_back().Value = 5;
  t.Gas = 7;
  t.Comment = "c";
  return t;
}

// Each transaction record's own fields (numbered from 2), canonical and of the right kinds.
TEST(ChainRecordsTest, EveryTransactionReadsAsAPayRecord) {
  RegisterRecords();
  const std::pair<const char*, const char*> kOwn[] = {
      {"protos.TxAddressBind", "10 01 1A 01 AA"},
      {"protos.TxAddressFrozen", "10 01 1A 01 AA"},
      {"protos.TxAddressTransfer", "12 01 AA"},
      {"protos.TxContract", "12 04 63 61 6C 6C 1A 01 01 20 02 28 01 32 01 02"},
      {"protos.TxDepositIn", "12 01 AA 18 1E"},
      {"protos.TxDepositOut", ""},
      {"protos.TxRevokeDepositOut", "12 01 AA 18 1E 22 01 BB"},
      {"protos.TxDepositFreeGas", "10 80 E4 97 D0 12 1A 01 AA"},
      {"protos.TxMultsignAddr", "12 01 AA 1A 01 01 22 03 0A 01 01 22 00 28 02"},
      {"protos.TxMultsignPay", "12 01 AA 1A 03 12 01 05"},
      {"protos.TxMultsignName",
       "12 01 AA 1A 00 22 01 61 2A 00 32 01 01 3A 01 02 42 01 03 48 " NEG1},
      {"protos.TxNameIn", "12 01 61 1A 01 01 22 01 02 2A 01 03 32 01 04"},
      {"protos.TxNameOut", "12 02 61 62"},
      {"protos.TxNFT", "12 01 01 1A 01 02 22 01 03 2A 01 04 32 01 05"},
      {"protos.TxNFTDestroy", "12 01 01"},
      {"protos.TxNFTExchange", "12 01 01 1A 01 02 22 01 03 2A 01 04 32 01 05"},
      {"protos.TxPay", ""},
      {"protos.TxReward", "10 E8 07"},
      {"protos.TxSwap",
       "12 01 01 1A 01 02 22 01 03 2A 01 04 30 AC 02 3A 01 05 42 01 06 4A 01 07 52 00 5A 02 08 01"},
      {"protos.TxTokenNewOrder",
       "12 01 01 1A 01 02 22 01 03 2A 01 04 32 00 39 00 00 00 00 00 00 F8 3F 40 01"},
      {"protos.TxTokenSwapOrder", "12 01 01 1A 01 02 22 01 03 2A 01 04"},
      {"protos.TxTokenCancelOrder", "12 03 0A 01 01 1A 00 1A 01 01"},
      {"protos.TxTokenPay", "12 01 01 18 01 22 03 0A 01 01 28 01 32 02 08 05"},
      {"protos.TxTokenPublish", "12 01 61 1A 01 62 22 01 0F 28 08 30 01 3A 02 08 05"},
      {"protos.TxVoteIn", "12 01 AA 18 02 22 01 BB 28 AC 02"},
      {"protos.TxVoteOut", "12 01 AA 18 02 22 01 BB"},
      {"protos.TxRevokeVoteIn", "12 01 AA 18 02 22 01 BB 28 AC 02 32 01 CC"},
      {"protos.TxVoteReward", "10 01 18 02"},
  };
  EXPECT_EQ(std::size(kOwn), 28u);
  const std::string base = Encode(SampleBase());
  for (const auto& [type, own] : kOwn) {
    SCOPED_TRACE(type);
    const std::string bytes =
        "\x0a" + std::string(1, static_cast<char>(base.size())) + base + Unhex(own);
    auto rec = record::runtime::NewRecord(type);
    ASSERT_NE(rec, nullptr);
    ASSERT_FALSE(rec->HookUnmarshal(record::runtime::AsBytes(bytes)));
    ASSERT_EQ(Hex(Encode(*rec)), Hex(bytes));
    EXPECT_FALSE(rec->String().empty());

    TxPay pay;
    ASSERT_FALSE(record::runtime::Unmarshal(bytes, pay));
    EXPECT_EQ(Hex(Encode(pay.GetTxBase())), Hex(base));
    EXPECT_EQ(Hex(pay.unrecognized.value_or("")), Hex(Unhex(own)));
    EXPECT_EQ(Hex(Encode(pay)), Hex(bytes));
  }

  TxDepositOut out;
  out.TxBase = record::runtime::Box<TxBase>(SampleBase());
  TxPay pay;
  pay.TxBase = record::runtime::Box<TxBase>(SampleBase());
  EXPECT_EQ(Encode(out), Encode(pay));
}

// Map entries come out in ascending key order whatever the order of filling, keys holding 00 and
// FF come back byte for byte, and an absent record value stays apart from an empty one.
TEST(ChainRecordsTest, MapKeysValuesAndOrder) {
  const std::string odd("\x00\xff", 2), odd2("\xff\x00\x01", 3);
  SnapshotBalanceManager a, b;
  a.WitnessVote[odd2] = 2;
  a.WitnessVote[odd] = 1;
  a.WitnessVote["b"] = 3;
  b.WitnessVote["b"] = 3;
  b.WitnessVote[odd] = 1;
  b.WitnessVote[odd2] = 2;
  a.OtherDeposit[5] = "{}";
  a.OtherDeposit[-1] = "";
  a.OtherDeposit[0] = "x";
  b.OtherDeposit[0] = "x";
  b.OtherDeposit[5] = "{}";
  b.OtherDeposit[-1] = "";
  a.DepositFreeGas[odd] = nullptr;
  a.DepositFreeGas[odd2].emplace();
  b.DepositFreeGas[odd2].emplace();
  b.DepositFreeGas[odd] = nullptr;
  EXPECT_EQ(Hex(Encode(a)), Hex(Encode(b)));
  EXPECT_EQ(Hex(Encode(a)),
            "1A 06 0A 02 00 FF 10 01 1A 05 0A 01 62 10 03 1A 07 0A 03 FF 00 01 10 02 "
            "C2 01 0B 08 " NEG1
            " C2 01 05 08 00 12 01 78 C2 01 06 08 05 12 02 7B 7D "
            "CA 01 04 0A 02 00 FF CA 01 07 0A 03 FF 00 01 12 00");

  SnapshotBalanceManager back;
  ASSERT_FALSE(back.Unmarshal(Encode(a)));
  EXPECT_EQ(back.GetWitnessVote(), a.WitnessVote);
  EXPECT_FALSE(back.GetDepositFreeGas().at(odd));
  ASSERT_TRUE(back.GetDepositFreeGas().at(odd2));
  EXPECT_EQ(back.GetOtherDeposit().at(-1), "");

  // Entries that arrive in any order decode alike and are written back sorted.
  SnapshotBalanceManager unsorted;
  ASSERT_FALSE(unsorted.Unmarshal(Unhex("1A 05 0A 01 62 10 03 1A 06 0A 02 00 FF 10 01")));
  EXPECT_EQ(Hex(Encode(unsorted)), "1A 06 0A 02 00 FF 10 01 1A 05 0A 01 62 10 03");

  // Every address-keyed map of the full snapshot keeps its keys byte for byte.
  SnapshotChain c = SampleSnapshot(9);
  SnapshotChain c2;
  ASSERT_FALSE(c2.Unmarshal(Encode(c)));
  for (const auto& [k, v] : c.GetBalance().GetDepositWitness()) {
    ASSERT_TRUE(c2.GetBalance().GetDepositWitness().contains(k));
    EXPECT_EQ(c2.GetBalance().GetDepositWitness().at(k)->GetSelfAddr(), v->GetSelfAddr());
  }
  EXPECT_EQ(c2.GetWitnessBackup().GetBlacklist(), c.GetWitnessBackup().GetBlacklist());
  StateObject so;
  so.CacheStorage[odd] = odd2;
  StateObject so2;
  ASSERT_FALSE(so2.Unmarshal(Encode(so)));
  EXPECT_EQ(so2.GetCacheStorage(), so.CacheStorage);
}

// A witness may hold a round whose members are witnesses again: written levels come back whole,
// crafted input nested past the limit fails without exhausting the stack.
TEST(ChainRecordsTest, WitnessesAndRoundsNestedInEachOther) {
  SnapshotWitness top;
  top.Addr = "a";
  auto& round = top.WitnessBigGroup.emplace();
  round.Keys = {"k"};
  auto& member = round.Witnesses.emplace_back();
  member.Addr = "b";
  auto& inner = member.WitnessBigGroup.emplace();
  inner.WitnessBackup.emplace_back().SleepTime = 1;
  const std::string wire = Encode(top);
  EXPECT_EQ(Hex(wire), "0A 01 61 52 0E 0A 09 0A 01 62 52 04 12 02 70 01 1A 01 6B");
  SnapshotWitness back;
  ASSERT_FALSE(back.Unmarshal(wire));
  EXPECT_EQ(
      back.GetWitnessBigGroup().GetWitnesses().at(0).GetWitnessBigGroup().GetWitnessBackup().size(),
      1u);
  EXPECT_EQ(Encode(back), wire);

  // 52 <len> (field 10) inside 0A <len> (field 1), 300 records deep.
  std::string deep;
  for (int i = 0; i < 300; ++i) {
    std::string len;
    for (uint64_t v = deep.size();; v >>= 7) {
      len.push_back(static_cast<char>(v < 0x80 ? v : (v & 0x7f) | 0x80));
      if (v < 0x80) break;
    }
    deep = (i % 2 == 0 ? "\x0a" : "\x52") + len + deep;
  }
  // The outermost key is 52: the input is a witness.
  SnapshotWitness w;
  EXPECT_TRUE(w.Unmarshal(deep) == record::runtime::ErrNestingTooDeep);
}

TEST(ChainRecordsTest, FullChainSnapshotRoundTrips) {
  SnapshotChain c = SampleSnapshot(781);
  ASSERT_EQ(c.GetWitnessChain().GetWitness().size(), 781u);
  const std::string wire = Encode(c);
  SnapshotChain back;
  ASSERT_FALSE(record::runtime::Unmarshal(wire, back));
  EXPECT_EQ(back.GetWitnessChain().GetWitness().size(), 781u);
  EXPECT_EQ(back.GetBalance().GetDepositFreeGas().size(), 781u);
  EXPECT_EQ(back.GetBalance().GetTxAveGas().GetAllGas().size(), 100u);
  EXPECT_TRUE(Encode(back) == wire);
  EXPECT_EQ(back.String(), c.String());
}

// Errors are the values of the file whose record met them.
TEST(ChainRecordsTest, ErrorValuesOfTheRecordsOwnFile) {
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  const std::string neg = Unhex(NEG1);
  EXPECT_TRUE(TxPay().Unmarshal("\x0a\x0b\x0a" + neg) == ErrInvalidLengthTxbase);
  EXPECT_TRUE(TxPay().Unmarshal("\x0a" + neg) == ErrInvalidLengthTxPay);
  EXPECT_TRUE(TxDepositIn().Unmarshal("\x18" + over) == ErrIntOverflowTxDepos);
  EXPECT_TRUE(SnapshotChain().Unmarshal("\x52\x0c\x08" + over) == ErrIntOverflowSnapshotchain);
  EXPECT_FALSE(ErrIntOverflowSnapshotchain == ErrIntOverflowTxDepos);
  EXPECT_TRUE(skipSnapshotchain(record::runtime::AsBytes(Unhex("0C"))).error() ==
              ErrUnexpectedEndOfGroupSnapshotchain);
  EXPECT_EQ(*skipTxbase(record::runtime::AsBytes(Unhex("0B 08 01 0C 05"))), 4);
}

// HookMarshal appends to the buffer it is given.
TEST(ChainRecordsTest, HookMarshalAppends) {
  TxPay pay;
  pay.TxBase.emplace().Type = 4;
  std::string buf = "ab";
  buf.reserve(100);
  auto out = pay.HookMarshal(buf, true);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(Hex(*out), "61 62 0A 02 10 04");
  EXPECT_EQ(*pay.HookMarshal("", false), *pay.Marshal());
}

}  // namespace
}  // namespace wuzo_chain::protos
