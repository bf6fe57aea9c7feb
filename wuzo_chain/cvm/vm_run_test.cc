/*
 * Runs assembled contracts through VmRun on real stores in a temporary directory and checks what a
 * run leaves in them: slots, balances, gas records, event lists and the node's object cache. The
 * fixture opens the stores, builds one node on them with a fixed clock, and gives the sender a
 * balance. A test deploys code through a separate committed state, makes a runner, calls
 * SetStorage before using the free Run function, and calls SetTxContext before moving the runner
 * to another transaction. Results are read back through new states or straight from the stores, so
 * pending changes held by the runner are not mistaken for committed ones.
 */
#include "wuzo_chain/cvm/vm_run.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/db/db.h"

namespace wuzo_chain::cvm {
namespace {

namespace cu = common::cvmutils;
namespace cfg = wuzo_chain::config;
using vm::testing::Asm;

// The first word is the lowest, so U64(3) equals the 3 that a contract stores with PUSH 3.
Int U64(uint64_t v) { return Int::FromWords({v, 0, 0, 0}); }

// Keeps the hash bytes as they are; store keys and fields take them raw, not as hex text.
std::string Raw(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Stock protoc's text form of a stored event list, decoded against the chain's schema file.
std::string ProtocDecode(const std::string& dir, const std::string& bytes) {
  const std::string in = dir + "/events.bin";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before protoc opens it.
  std::ofstream(in, std::ios::binary) << bytes;
  // Standard error is merged into the output, so a decoding message shows up in the failed
  // comparison.
  const std::string cmd =
      std::string(MORVELA_PROTOC) + " --decode=protos.ContractEventInfoList --proto_path=" +
      platform::testenv::SourcePath("wuzo_chain/protos") + " subscribe.proto < " + in + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The suffix makes the text differ from the expected one even when protoc printed a full message
  // before failing.
  if (pclose(p) != 0) out += "\n(protoc failed)";
  return out;
}

// Members are destroyed in reverse order, so the node goes before the stores and settings whose
// raw pointers its Env holds.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::testenv::TempDir("cvm_run");
    std::filesystem::create_directories(std::filesystem::path(dir_) / "wallet");
    auto opened = db::ChainStores::Open(dir_, 8);
    ASSERT_TRUE(opened) << opened.error().Text();
    stores_ = std::move(*opened);
    node_ = std::make_unique<CvmNode>(
        storage::Env{stores_->LevelDB.get(), stores_->LevelTempDB.get(), &settings_});
    // Fixes the node's time at 1000 seconds after the epoch, so runs do not depend on the real
    // clock.
    node_->Clock = [] { return std::chrono::system_clock::time_point{std::chrono::seconds(1000)}; };
    // An Error converts to true when it holds a failure, hence ASSERT_FALSE for a successful
    // write.
    ASSERT_FALSE(db::SetNotSpendBalance(Temp(), sender_, 1'000'000));
  }
  // The stores are closed before their directory is removed, so no open file is deleted under
  // them.
  void TearDown() override {
    stores_->Close();
    std::filesystem::remove_all(dir_);
  }

  // The address is made from twenty equal bytes, so different fill values give different accounts.
  AddressCoin Addr(uint8_t fill) {
    return cu::AddressToAddressCoin(settings_, std::vector<uint8_t>(20, fill));
  }
  LevelDB& Temp() { return *stores_->LevelTempDB; }
  LevelDB& Main() { return *stores_->LevelDB; }
  // Installs code through a committed state, as an earlier block would have.
  void Deploy(const AddressCoin& at, std::string_view text) {
    // This state gets only the Env, not the node's caches, so a runner finds the code through the
    // stores.
    auto s = storage::Storage::NewStorage(node_->Env());
    s->SetCode(at, Asm(text));
    s->Commit();
  }
  // The number becomes part of the keys that Field reads, and the hash appears as the text "beef"
  // in stored events.
  Block At(uint64_t height) {
    Block b;
    b.Number = U64(height);
    b.Hash = U64(0xbeef);
    return b;
  }
  // Loads through a new state, so only committed values are seen. The key is the slot number in
  // hex text, "01" for slot 1, and an unset slot reads as zero.
  Int Slot(const AddressCoin& a, const std::string& key) {
    auto s = storage::Storage::NewStorage(node_->Env());
    return *s->Load(a, key);
  }
  // A failed read gives false just like a missing record.
  bool HasGasRecord(const std::vector<uint8_t>& tx) {
    auto v = Main().Get(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + Raw(tx));
    return v && v->has_value();
  }
  // Per-block records are hashes named by prefix and height, with the raw transaction hash as
  // field. A missing field and a failed read both give nullopt.
  std::optional<std::string> Field(std::string_view prefix, uint64_t height,
                                   const std::vector<uint8_t>& tx) {
    auto v = Main().HGet(std::string(prefix) + U64(height).AsStringKey(), Raw(tx));
    if (!v) return std::nullopt;
    return *v;
  }

  common::ChainSettings settings_{"IM"};
  std::string dir_;
  std::unique_ptr<db::ChainStores> stores_;
  std::unique_ptr<CvmNode> node_;
  // The initializer calls Addr, which reads settings_, so settings_ has to stay declared above
  // this member.
  AddressCoin sender_ = Addr(0x01);
};

// One runner carries three transactions of the same block, so a write left over from the reverted
// or the failed one would be committed by the successful last one.
TEST_F(RunnerTest, FailedAndRevertedRunsOfABlockLeaveNoTrace) {
  const AddressCoin reverts = Addr(0xa1), spins = Addr(0xa2), succeeds = Addr(0xa3);
  // The store comes before the REVERT, so there is a write to undo.
  Deploy(reverts, "PUSH 1 PUSH 1 SSTORE PUSH 0 PUSH 0 REVERT");
  // The loop has no exit, so the run ends by using up its 100,000 gas after the store has been
  // made.
  Deploy(spins, "PUSH 2 PUSH 2 SSTORE loop: PUSH @loop JUMP");
  Deploy(succeeds, "PUSH 3 PUSH 3 SSTORE STOP");

  auto r = VmRun::NewVmRun(*node_, sender_, reverts, {0x01}, At(7));
  r->SetStorage();
  const std::vector<uint8_t> data;
  struct Tx {
    AddressCoin to;
    std::vector<uint8_t> hash;
    uint64_t value;
    bool failed, reverted;
  } txs[] = {{reverts, {0x01}, 10, false, true},
             {spins, {0x02}, 20, true, false},
             {succeeds, {0x03}, 30, false, false}};
  for (const Tx& tx : txs) {
    // The runner is reused, so its recipient and hash must be switched before each run, or records
    // would land under the previous transaction.
    r->SetTxContext(sender_, tx.to, tx.hash, 0, 7, 0, 0);
    RunOutput out = cvm::Run(data, 100'000, 1, tx.value, false, *r);
    EXPECT_EQ(bool(out.err), tx.failed) << out.err.Text();
    // A revert is reported by the exit opcode 0xFD with an empty error, so it has to be told apart
    // from success here and not by err.
    EXPECT_EQ(out.result.ExitOpCode == 0xFD, tx.reverted);
    EXPECT_EQ(HasGasRecord(tx.hash), !tx.failed && !tx.reverted);
  }
  EXPECT_TRUE(Slot(reverts, "01").IsZero());
  EXPECT_TRUE(Slot(spins, "02").IsZero());
  EXPECT_TRUE(Slot(succeeds, "03").EQ(U64(3)));
  // Only the last transfer counts: 1,000,000 - 30 = 999,970, with the 10 and the 20 undone. The
  // gas price of 1 takes nothing from this balance.
  EXPECT_EQ(db::GetNotSpendBalance(Temp(), sender_).second, 1'000'000u - 30);
  EXPECT_EQ(db::GetNotSpendBalance(Temp(), reverts).second, 0u);
  // A successful run without internal transfers still gets a record, holding the text null; the
  // top-level value of 30 is not listed as one.
  EXPECT_EQ(Field(cfg::DBKEY_INTERNAL_TX, 7, {0x03}), "null");
}

TEST_F(RunnerTest, CreationStoresRuntimeCodeOnlyWhenThereIsABody) {
  const AddressCoin made = Addr(0xb1), empty = Addr(0xb2);
  // The init code copies the three bytes behind the runtime label to memory offset 0 and returns
  // them; those bytes, not the init code, become the contract.
  const std::vector<uint8_t> init =
      Asm("PUSH 3 PUSH @runtime PUSH 0 CODECOPY PUSH 3 PUSH 0 RETURN #runtime DATA 0x600000");
  auto r = VmRun::NewVmRun(*node_, sender_, made, {0x11}, At(8));
  r->SetStorage();
  RunOutput out = cvm::Run(init, 100'000, 1, 0, true, *r);
  ASSERT_FALSE(out.err) << out.err.Text();
  r->SetTxContext(sender_, empty, {0x12}, 0, 8, 0, 0);
  // Returns zero bytes, so the creation succeeds but leaves no code at the address.
  out = cvm::Run(Asm("PUSH 0 PUSH 0 RETURN"), 100'000, 1, 0, true, *r);
  ASSERT_FALSE(out.err) << out.err.Text();

  auto s = storage::Storage::NewStorage(node_->Env());
  EXPECT_EQ(*s->GetCode(made), (std::vector<uint8_t>{0x60, 0x00, 0x00}));
  EXPECT_TRUE(s->GetCode(empty)->empty());
  EXPECT_TRUE(HasGasRecord({0x11}));

  // A second creation at the same address collides.
  r->SetTxContext(sender_, made, {0x13}, 0, 8, 0, 0);
  EXPECT_TRUE(
      platform::error::Is(cvm::Run(init, 100'000, 1, 0, true, *r).err, ErrAddressCollision));
}

TEST_F(RunnerTest, EventsThatCannotBeRecordedAreLeftOutAlone) {
  // Event data is recorded as hex, two characters a byte: 32767 bytes give 65534 characters and
  // are kept, while 32768 would give 65536 and are left out.
  const AddressCoin c = Addr(0xc1);
  Deploy(c,
         "PUSH 0xaa PUSH 32767 PUSH 0 LOG1 "  // kept: the largest data
         "PUSH 0xbb PUSH 32768 PUSH 0 LOG1 "  // too long
         "PUSH 4 PUSH 0 LOG0 "                // no topic
         "PUSH 0xdd PUSH 0xcc PUSH 1 PUSH 0 LOG2 STOP");
  auto r = VmRun::NewVmRun(*node_, sender_, c, {0x21}, At(9));
  r->SetStorage();
  // The large gas limit pays for more than 32 KiB of memory and log data; the dropped events do
  // not make the run fail.
  RunOutput out = cvm::Run({}, 10'000'000, 1, 0, false, *r);
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.events.size(), 2u);

  auto stored = Field(cfg::DBKEY_BLOCK_EVENT, 9, {0x21});
  ASSERT_TRUE(stored.has_value());
  protos::ContractEventInfoList list;
  ASSERT_FALSE(list.Unmarshal(std::string_view(*stored)));
  ASSERT_EQ(list.ContractEvents.size(), 2u);
  // Index 1 is the LOG2 event, since the two between it and the first were left out.
  const protos::ContractEventInfo& small = list.ContractEvents[1];
  EXPECT_EQ(small.BlockHeight, 9);
  EXPECT_EQ(small.BlockHash, "beef");
  EXPECT_EQ(small.TxId, "21");
  EXPECT_EQ(small.ContractAddress, c.B58String());
  // A topic is a 32-byte word written as 64 hex digits, so 0xcc has 62 zeros before it.
  EXPECT_EQ(small.Topic, std::string(62, '0') + "cc");
  // Topics after the first come ahead of the data: 0xdd as a full word, then the single zero byte
  // of memory.
  EXPECT_EQ(small.EventData, (std::vector<std::string>{std::string(62, '0') + "dd", "00"}));
  EXPECT_EQ(list.ContractEvents[0].EventData[0].size(), 65534u);

  // A stock decoder reads the same records: the runner's events, with the block's height and
  // hash and no chain id.
  std::string want;
  // The text follows protoc's layout, one field a line with a two-space indent, and is compared
  // character for character.
  for (const protos::ContractEvent& ev : out.events) {
    want += "contract_events {\n  block_height: 9\n  block_hash: \"beef\"\n";
    want += "  topic: \"" + ev.Topic + "\"\n  tx_id: \"" + ev.TxId + "\"\n";
    want += "  contract_address: \"" + ev.ContractAddress + "\"\n";
    for (const std::string& d : ev.EventData) want += "  event_data: \"" + d + "\"\n";
    want += "}\n";
  }
  EXPECT_EQ(ProtocDecode(dir_, *stored), want);

  // The next transaction of the runner has no events of its own.
  r->SetTxContext(sender_, c, {0x22}, 0, 9, 0, 0);
  Deploy(Addr(0xc2), "STOP");
  r->SetTxContext(sender_, Addr(0xc2), {0x22}, 0, 9, 0, 0);
  EXPECT_TRUE(cvm::Run({}, 100'000, 1, 0, false, *r).events.empty());
}

TEST_F(RunnerTest, RewardGuard) {
  const AddressCoin reward = Addr(0xd1);
  Deploy(reward, "STOP");
  // The four selector bytes plus one more byte; the guard looks at the start of the payload.
  const std::vector<uint8_t> distribute = {0xd0, 0x55, 0x8c, 0x34, 0x00};
  // One byte short of a selector, so it must not be taken for the distribution call.
  const std::vector<uint8_t> shortPayload = {0xd0, 0x55, 0x8c};
  struct Case {
    std::string setting;
    bool isReward;
    std::vector<uint8_t> payload;
    bool refused;
  } cases[] = {{reward.B58String(), false, distribute, true},
               {reward.B58String(), true, distribute, false},
               {reward.B58String(), false, shortPayload, false},
               {"", false, distribute, false}};
  for (const Case& c : cases) {
    node_->SetRewardContract(c.setting);
    // No block and no SetStorage are needed, because the member Run makes a fresh state for its
    // call.
    auto r = VmRun::NewVmRun(*node_, sender_, reward, {0x31}, std::nullopt);
    r->SetReward(c.isReward);
    RunOutput out = r->Run(c.payload, 100'000, 1, 0, false);
    EXPECT_EQ(platform::error::Is(out.err, ErrMiningRewardTx), c.refused) << out.err.Text();
  }
}

// Code that passes its call data on to target with op, then stores the call's result in slot 1.
std::string Proxy(const std::string& op, uint8_t target) {
  // CALL and CALLCODE pop a value operand between the address and the input; the other two have
  // none, and an extra push would shift their arguments.
  const std::string value = op == "CALL" || op == "CALLCODE" ? "PUSH 0 " : "";
  std::string to = "0x";
  for (int i = 0; i < 20; ++i) to += fmt::format("{:02x}", target);
  // Operands are pushed last first: output size and offset, input size and offset, value, address,
  // gas. The opcode leaves 1 for success and 0 for failure, so slot 1 becomes nonzero only when
  // the inner call worked.
  return "CALLDATASIZE PUSH 0 PUSH 0 CALLDATACOPY PUSH 0 PUSH 0 CALLDATASIZE PUSH 0 " + value +
         "PUSH20 " + to + " GAS " + op + " PUSH 1 SSTORE STOP";
}

TEST_F(RunnerTest, RewardGuardCoversEveryFrame) {
  const uint8_t reward = 0xd2, outer = 0xd8;
  // Slot 7 marks that this code ran, in whichever account's storage it ran.
  Deploy(Addr(reward), "PUSH 1 PUSH 7 SSTORE STOP");
  node_->SetRewardContract(Addr(reward).B58String());
  const std::vector<uint8_t> distribute = {0xd0, 0x55, 0x8c, 0x34, 0x00};
  uint8_t fill = 0xd3;
  std::map<std::string, AddressCoin> proxies;
  for (const char* op : {"CALL", "CALLCODE", "DELEGATECALL", "STATICCALL"}) {
    proxies[op] = Addr(fill);
    Deploy(proxies[op], Proxy(op, reward));
    ++fill;
  }
  // Makes the path outer, then 0xd3, then the reward contract, with the call data handed on
  // unchanged.
  Deploy(Addr(outer), Proxy("CALL", 0xd3));  // a proxy of the CALL proxy

  struct Case {
    const char* name;
    AddressCoin target;
    bool isReward;
    std::vector<uint8_t> payload;
    bool refused;
  } cases[] = {
      // Before, each of these ran the distribution and committed.
      {"CALL through one proxy", proxies["CALL"], false, distribute, true},
      {"CALLCODE through one proxy", proxies["CALLCODE"], false, distribute, true},
      {"DELEGATECALL through one proxy", proxies["DELEGATECALL"], false, distribute, true},
      {"STATICCALL through one proxy", proxies["STATICCALL"], false, distribute, true},
      {"through two proxies", Addr(outer), false, distribute, true},
      {"another method through two proxies", Addr(outer), false, {0x12, 0x34, 0x56, 0x78}, false},
      {"a reward run through two proxies", Addr(outer), true, distribute, false},
  };
  // Each case gets its own hash, so a gas record found below belongs to that case alone.
  uint8_t tx = 0x50;
  bool reached = false;  // a run that went through has called the reward contract
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VmRun::NewVmRun(*node_, sender_, c.target, {tx}, At(12));
    r->SetStorage();
    r->SetReward(c.isReward);
    RunOutput out = cvm::Run(c.payload, 200'000, 1, 0, false, *r);
    EXPECT_EQ(platform::error::Is(out.err, ErrMiningRewardTx), c.refused) << out.err.Text();
    // A refused run writes nothing; one that goes through records the whole chain of calls.
    EXPECT_EQ(HasGasRecord({tx}), !c.refused);
    EXPECT_EQ(Slot(c.target, "01").IsZero(), c.refused);
    // The stores are shared by the cases, so slot 7 stays set once one run has gone through; the
    // flag carries that over to later cases.
    reached = reached || !c.refused;
    EXPECT_EQ(Slot(Addr(reward), "07").IsZero(), !reached);
    ++tx;
  }
  // CALLCODE and DELEGATECALL run the target's code on the proxy's own storage, so a distribution
  // that slipped through would show in the proxy's slot 7.
  for (const auto& [op, at] : proxies) EXPECT_TRUE(Slot(at, "07").IsZero()) << op;
}

TEST_F(RunnerTest, RunnerWithoutBlockStaysReadOnly) {
  const AddressCoin c = Addr(0xe1);
  Deploy(c, "PUSH 5 PUSH 5 SSTORE PUSH 0xaa PUSH 0 PUSH 0 LOG1 STOP");
  auto r = VmRun::NewVmRun(*node_, sender_, c, {0x41}, std::nullopt);
  // Preloading puts the contract's object in the node's cache, which the last two checks look
  // into.
  r->SetStorage(std::vector<AddressCoin>{c});
  const size_t cached = node_->globalCacheObj().Size();
  // The second pass shows that a read-only run does not spoil the runner for another one.
  for (int i = 0; i < 2; ++i) {
    RunOutput out = cvm::Run({}, 100'000, 1, 0, false, *r);
    ASSERT_FALSE(out.err) << out.err.Text();
    EXPECT_TRUE(out.events.empty());
  }
  EXPECT_FALSE(r->BlockContext().has_value());
  EXPECT_FALSE(HasGasRecord({0x41}));
  EXPECT_TRUE(Slot(c, "05").IsZero());
  EXPECT_EQ(node_->globalCacheObj().Size(), cached);
  // The shared cached object must not hold slot 5 either, or later runners would read a value that
  // was never committed.
  EXPECT_EQ(node_->globalCacheObj().Get(c.B58String())->CacheStorage.count("05"), 0u);
}

TEST_F(RunnerTest, CreditBetweenBlocksSurvivesTheNextCommit) {
  // A block's runner preloads the configured reward contract first, so its object sits in the
  // node's cache from one block to the next, while balance passes credit it in the stores.
  const std::vector<uint8_t> distribute = {0xd0, 0x55, 0x8c, 0x34, 0x00};
  struct Case {
    uint8_t fill;
    bool configured;
  } cases[] = {{0xf1, false}, {0xf2, true}};
  uint64_t height = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.configured);
    // Fill plus 8 keeps the second account apart: 0xf1 pairs with 0xf9 and 0xf2 with 0xfa.
    const AddressCoin reward = Addr(c.fill), other = Addr(c.fill + 8);
    Deploy(reward, "PUSH 1 PUSH 1 SSTORE STOP");
    Deploy(other, "STOP");
    node_->SetRewardContract(c.configured ? reward.B58String() : "");
    uint64_t paid = 0;
    for (int block = 0; block < 2; ++block, ++height) {
      auto r = VmRun::NewVmRun(*node_, sender_, reward, {static_cast<uint8_t>(height)}, At(height));
      r->SetStorage(std::vector<AddressCoin>{reward, other});
      ASSERT_FALSE(cvm::Run({}, 100'000, 1, 1, false, *r).err);
      // Counts only value that really moved; the refused distribution below also offers 1 but adds
      // nothing.
      ++paid;
      if (c.configured) {
        // The distribution call is refused on an ordinary runner and runs on a reward runner.
        EXPECT_TRUE(platform::error::Is(cvm::Run(distribute, 100'000, 1, 1, false, *r).err,
                                        ErrMiningRewardTx));
        r->SetReward(true);
        ASSERT_FALSE(cvm::Run(distribute, 100'000, 1, 1, false, *r).err);
        ++paid;
      }
      // Another pass credits the contract under its balance key.
      const uint64_t now = db::GetNotSpendBalance(Temp(), reward).second;
      // Writes the store directly, behind the cached object, so the next commit must start from
      // this amount and not from the cached one.
      ASSERT_FALSE(db::SetNotSpendBalance(Temp(), reward, now + 100));
    }
    // Two credits of 100 plus the payments: 2 + 200 = 202 without the setting, and 4 + 200 = 204
    // with it, where each block pays twice.
    EXPECT_EQ(db::GetNotSpendBalance(Temp(), reward).second, paid + 200);
    // The next block sees the credits too.
    auto r = VmRun::NewVmRun(*node_, sender_, other, {0xff}, At(height++));
    r->SetStorage(std::vector<AddressCoin>{reward, other});
    EXPECT_TRUE(r->State()->GetBalance(reward)->EQ(U64(paid + 200)));
  }
}

}  // namespace
}  // namespace wuzo_chain::cvm
