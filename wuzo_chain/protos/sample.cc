/*
 * Builds sample records for the chain's tests: addresses, a block with pay transactions and a full
 * chain snapshot. All bytes that look random come from a seeded generator and no clock or global
 * state is read, so the same arguments give the same record each time. Small builders for votes,
 * blocks, witnesses and deposits supply the parts, and the snapshot assembles them so that its
 * lists, groups and maps refer to the same addresses and heights. Changing a seed or a formula
 * changes the encoded bytes of everything built on it.
 */
#include "wuzo_chain/protos/sample.h"

#include "wuzo_chain/protos/tx_pay.rec.h"

namespace wuzo_chain::protos {
namespace {

// Steps a linear congruential generator once per byte; the unsigned arithmetic wraps modulo 2^64
// by design. The top byte is taken because the low bits of such a generator repeat after short
// periods. A shorter result is a prefix of a longer one from the same seed.
std::string Fill(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    seed = seed * 6364136223846793005u + 1442695040888963407u;
    s[i] = static_cast<char>(seed >> 56);
  }
  return s;
}

VoteScore Vote(uint64_t i, uint64_t j, bool u) {
  VoteScore v;
  v.Witness = SampleAddress(i, u);
  // Each i owns eight voter seeds, and callers keep j below 6, so voters do not overlap: i = 2, j
  // = 3 gives 100019.
  v.Addr = SampleAddress(100000 + i * 8 + j, u);
  v.Scores = 1000000000 + j;
  v.Vote = 50000000 * j;
  return v;
}

SnapshotBlock Block(uint64_t height) {
  SnapshotBlock b;
  b.Id = Fill(height, 32);
  // Equals the Id of the block one lower, which links the samples into a chain. Height 0 wraps to
  // the largest seed and still gives a fixed value.
  b.PreBlockID = Fill(height - 1, 32);
  b.Height = height;
  b.IsCount = true;
  return b;
}

SnapshotWitness Witness(uint64_t i, uint64_t height, bool u) {
  SnapshotWitness w;
  w.Addr = SampleAddress(i, u);
  w.Puk = Fill(i + 7, 32);
  w.Block = record::runtime::Box<SnapshotBlock>(Block(height));
  w.Score = 100000000000 + i;
  for (uint64_t j = 0; j < 3; ++j) w.CommunityVotes.push_back(Vote(i, j, u));
  // Continues at j = 3 so that these voters differ from the three community voters above.
  for (uint64_t j = 3; j < 6; ++j) w.Votes.push_back(Vote(i, j, u));
  w.VoteNum = 3000 + i;
  w.BlockHeight = height;
  w.CreateBlockTime = 1700000000 + static_cast<int64_t>(i) * 5;
  w.CheckIsMining = i % 2 == 0;
  w.SignExist = i % 3 == 0;
  // The only negative number in the samples, so that a signed field is exercised too.
  w.CreateTime = -62135596800;
  w.SleepTime = 1000000000;
  // Three witnesses in a row share a height: 0 to 2 get 1, and 3 to 5 get 2.
  w.SmallGroupHeight = i / 3 + 1;
  w.PtrAddr = "0xc000" + std::to_string(100000 + i);
  return w;
}

SnapshotWitnessBackup Backup(int n, bool u) {
  SnapshotWitnessBackup b;
  for (int i = 0; i < n; ++i) {
    BackupWitness w;
    w.Addr = SampleAddress(i, u);
    w.Puk = Fill(i + 7, 32);
    w.Score = 100000000000 + i;
    w.VoteNum = 3000 + i;
    b.Witnesses.push_back(w);
    // The same address keys every map below, so list and maps describe the same witnesses.
    const std::string a = *w.Addr;
    b.WitnessesMap[a] = record::runtime::Box<BackupWitness>(w);
    VoteScoreArr arr;
    arr.VoteScoreArr_ = {Vote(i, 0, u), Vote(i, 1, u)};
    b.VoteCommunity[a] = record::runtime::Box<VoteScoreArr>(arr);
    b.Vote[a] = record::runtime::Box<VoteScoreArr>(arr);
    b.VoteCommunityList[a] = record::runtime::Box<VoteScore>(Vote(i, 2, u));
    b.VoteList[a] = record::runtime::Box<VoteScore>(Vote(i, 3, u));
    b.LightNode[a] = record::runtime::Box<VoteScore>(Vote(i, 4, u));
    // Cycles through 0 to 3, so some entries hold a zero value and must still survive encoding.
    b.Blacklist[a] = static_cast<uint64_t>(i % 4);
  }
  return b;
}

DepositInfo Deposit(uint64_t i, bool u) {
  DepositInfo d;
  d.WitnessAddr = SampleAddress(i + 1, u);
  d.SelfAddr = SampleAddress(i, u);
  d.Value = 1000000000000 + i;
  d.Name = "node-" + std::to_string(i);
  d.Height = 10 + i;
  return d;
}

}  // namespace

std::string SampleAddress(uint64_t i, bool utf8) {
  // Gives 26 bytes: 1 + 20 + 2 + 2 + 1. The explicit length 2 keeps the 00 byte, which a plain C
  // string would end at.
  std::string a = "\x01" + Fill(i * 31 + 3, 20) + std::string("\x00\xff", 2) + Fill(i, 2);
  a.push_back('\x01');
  if (utf8) {
    // Folds each byte into printable ASCII, 0x21 to 0x7E, keeping the length: 00 becomes '!' and
    // FF becomes 'd' (255 % 94 = 67). Without the unsigned cast, a negative char could fall below
    // that range.
    for (char& c : a) c = static_cast<char>(0x21 + static_cast<unsigned char>(c) % 94);
  }
  return a;
}

BlockHeadAndTxs SampleBlock(int txs) {
  BlockHeadAndTxs b;
  b.StaretBlockHash = Fill(1, 32);
  auto& h = b.Bh.emplace();
  h.Hash = Fill(2, 32);
  h.Height = 123456;
  h.GroupHeight = 41152;
  h.Previousblockhash = Fill(3, 32);
  h.NTx = static_cast<uint64_t>(txs);
  h.MerkleRoot = Fill(4, 32);
  h.Time = 1700000000;
  h.Witness = SampleAddress(1);
  h.Sign = Fill(5, 64);
  for (int i = 0; i < 3; ++i) h.ExtSign.push_back(Fill(6 + i, 64));
  for (int i = 0; i < txs; ++i) {
    TxPay pay;
    auto& t = pay.TxBase.emplace();
    t.Hash = std::string("\x04\0\0\0\0\0\0\0", 8) + Fill(100 + i, 32);
    t.Type = 4;
    t.VinTotal = 1;
    auto& in = t.Vin.emplace_back();
    in.Puk = Fill(200 + i, 32);
    in.Sign = Fill(300 + i, 64);
    // A single byte from 1 to 200, never zero; i = 200 starts again at 1.
    in.Nonce = std::string(1, static_cast<char>(1 + i % 200));
    t.VoutTotal = 2;
    for (int j = 0; j < 2; ++j) {
      auto& out = t.Vout.emplace_back();
      out.Value = 100000000ull * (1 + j) + static_cast<uint64_t>(i);
      out.Address = SampleAddress(1000 + i * 2 + j);
    }
    t.Gas = 100000;
    t.LockHeight = 123456 + 1000;
    t.Comment = "pay " + std::to_string(i);
    // Hash and encoded transaction are appended in the same pass, so entry i of both lists belongs
    // to the same transaction.
    h.Tx.push_back(*t.Hash);
    b.TxBs.push_back(*pay.Marshal());
  }
  return b;
}

// For 781 witnesses this makes 195 backup witnesses, 38 rounds of 21 and 260 small groups. The
// utf8 flag reaches the addresses only; hashes, keys and pool amounts stay raw bytes.
SnapshotChain SampleSnapshot(int witnesses, bool utf8) {
  const bool u = utf8;
  SnapshotChain c;
  c.No = 1;
  c.StartingBlock = 1;
  c.StartBlockTime = 1690000000;
  c.CurrentBlock = 500000;
  c.PulledStates = 500000;
  c.HighestBlock = 500010;
  c.SyncBlockFinish = true;
  c.WitnessBackup = record::runtime::Box<SnapshotWitnessBackup>(Backup(witnesses / 4, u));
  auto& wc = c.WitnessChain.emplace();
  const uint64_t top = 500000 + static_cast<uint64_t>(witnesses);
  for (int i = 0; i < 3; ++i) wc.WitnessNotGroup.push_back(Witness(i, 0, u));
  wc.BigGroupNotGroup.emplace();
  // The + 1 gives at least one round, even for fewer than 21 witnesses.
  for (int r = 0; r < witnesses / 21 + 1; ++r) {
    auto& g = wc.BigGroup.emplace_back();
    for (int i = 0; i < 21; ++i) {
      SnapshotWitness m = Witness(r * 21 + i, 0, u);
      // Round members carry no block, so the height 0 block that the builder attached is removed
      // again.
      m.Block.reset();
      m.SleepTime = 0;
      m.SmallGroupHeight = 0;
      g.Witnesses.push_back(std::move(m));
      g.Keys.push_back("MVL" + std::to_string(r * 21 + i) + "_1700000000");
    }
    SnapshotWitness backup;
    backup.Addr = SampleAddress(9000 + r, u);
    backup.SleepTime = 1;
    g.WitnessBackup.push_back(std::move(backup));
  }
  for (int i = 0; i < witnesses; ++i) {
    // Heights fall from top, and entry i of both lists holds the same block.
    wc.Witness.push_back(Witness(i, top - i, u));
    wc.Block.push_back(Block(top - i));
  }
  // The small groups copy from the two lists just filled, so this loop must follow. Division drops
  // the remainder: of 781 witnesses the last is in no group.
  for (int s = 0; s < witnesses / 3; ++s) {
    auto& sg = wc.SmallGroup.emplace_back();
    sg.Task = true;
    sg.Height = static_cast<uint64_t>(witnesses / 3 - s);
    for (int i = 0; i < 3; ++i) sg.Witness.push_back(wc.Witness[s * 3 + i]);
    auto& bg = sg.BlockGroup.emplace();
    bg.Height = sg.Height;
    for (int i = 0; i < 3; ++i) bg.Blocks.push_back(wc.Block[s * 3 + i]);
    sg.IsBuildGroup = true;
    sg.Tag = s % 2 == 1;
    wc.Group.push_back(bg);
  }
  wc.CurrentSmallGroupIndex = 1;

  auto& m = c.Balance.emplace();
  m.CountTotal = 500000;
  auto& nw = m.NodeWitness.emplace();
  nw.Addr = SampleAddress(0, u);
  nw.Value = 1000000000000;
  nw.Name = "node-0";
  for (int i = 0; i < witnesses; ++i) {
    const std::string a = SampleAddress(i, u);
    const std::string text = "MVL" + std::to_string(i);
    m.WitnessVote[a] = 3000 + i;
    m.DepositCommunity[a] = record::runtime::Box<DepositInfo>(Deposit(i, u));
    // Here and in DepositVote the deposit's own address differs from its key, being one or two
    // seeds further on.
    m.DepositLight[a] = record::runtime::Box<DepositInfo>(Deposit(i + 1, u));
    m.DepositVote[a] = record::runtime::Box<DepositInfo>(Deposit(i + 2, u));
    m.CommunityVote[a] = 200 + i;
    m.AddBlockNum[text] = 10 + i;
    m.AddBlockReward[text] = 5000000000ull + i;
    m.BlockIndex[text] = 10 + i;
    m.WitnessRatio[a] = 30;
    m.WitnessRewardPool[a] = Fill(i, 5);
    m.CommunityRewardPool[a] = Fill(i + 1, 5);
    m.NameNetRewardPool[a] = Fill(i + 2, 5);
    Addresses list;
    list.Addresses_ = {SampleAddress(i + 1, u), SampleAddress(i + 2, u)};
    m.WitnessMapCommunitys[a] = record::runtime::Box<Addresses>(list);
    m.CommunityMapLights[a] = record::runtime::Box<Addresses>(list);
    m.LastVoteOp[a] = 400000 + i;
    m.DepositWitness[a] = record::runtime::Box<DepositInfo>(Deposit(i, u));
    m.AddrReward[a] = Fill(i + 3, 6);
    DepositFreeGas fg;
    fg.Owner = a;
    fg.Deposit = 5000000000;
    fg.DepositHeight = 1000 + i;
    fg.LimitCount = 5;
    m.DepositFreeGas[a] = record::runtime::Box<DepositFreeGas>(fg);
  }
  m.WitnessBackup = record::runtime::Box<SnapshotWitnessBackup>(Backup(witnesses / 4, u));
  m.LastDistributeHeight = 499800;
  auto& gas = m.TxAveGas.emplace();
  for (int i = 0; i < 100; ++i) gas.AllGas.push_back(100000 + i);
  gas.Index = 37;
  m.OtherDeposit[5] =
      "{\"name\":{\"Addr\":\"AQI=\",\"Value\":1,\"Name\":\"\",\"VoteType\":0,"
      "\"LockupHeight\":0}}";
  c.StopSyncBlock = 0;
  // Matches the Id of block 500000, the CurrentBlock above, and so the predecessor of the lowest
  // block in the witness chain.
  c.CurrentBlockHash = Fill(500000, 32);
  return c;
}

}  // namespace wuzo_chain::protos
