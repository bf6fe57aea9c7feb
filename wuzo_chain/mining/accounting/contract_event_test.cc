/*
 * Feeds small hand-assembled blocks to CountContract and checks what they leave in the main store,
 * on the event bus, in the engine log and in the account state; the last test drives
 * SetCacheContract alone. Each test owns a Fixture, whose node, chain and CountEnv carry state
 * from one block to the next, so a contract created in one block can be called in a later one. Asm
 * and Deploying make the bytecode, Contract wraps it as a transaction of the fixture's sender, and
 * Block gathers those under a height. Results are then read back through Get and BlockBloom.
 */
#include "wuzo_chain/mining/accounting/contract_event.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "platform/clock/testing/manual_clock.h"
#include "platform/testenv/testenv.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/event/event.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/protos/subscribe.rec.h"

namespace wuzo_chain::mining {
namespace contract_event_test {

namespace cfg = wuzo_chain::config;
using cvm::vm::testing::Asm;
using platform::clock::testing::ManualClock;

// The raw address bytes, which is how the records keyed by address are looked up here; the token
// records use the Base58 text instead.
std::string K(const AddressCoin& a) { return std::string(utils::Bytes2string(a.Bytes())); }

std::string Raw(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Creation code that installs runtime as the contract's code.
std::vector<uint8_t> Deploying(const std::vector<uint8_t>& runtime) {
  const std::string n = std::to_string(runtime.size());
  // The label closes the assembled text, so @runtime is the length of the creation code and the
  // bytes appended below start exactly there. CODECOPY moves them to memory 0 and RETURN hands
  // them over as the installed code.
  auto init =
      Asm("PUSH " + n + " PUSH @runtime PUSH 0 CODECOPY PUSH " + n + " PUSH 0 RETURN #runtime");
  init.insert(init.end(), runtime.begin(), runtime.end());
  return init;
}

// Revert data carrying the reason "no" in the standard error form.
std::string RevertWithReason() {
  // The data is 100 bytes: a 4-byte selector, then three 32-byte words holding the offset 0x20,
  // the length 2 and the text 6e6f padded with zeros on the right. The sizes given to CODECOPY and
  // REVERT must match that sum.
  std::string data = "0x08c379a0";
  data += std::string(62, '0') + "20";
  data += std::string(62, '0') + "02";
  data += "6e6f" + std::string(60, '0');
  return "PUSH 100 PUSH @data PUSH 0 CODECOPY PUSH 100 PUSH 0 REVERT #data DATA " + data;
}

// Hands the first published list to a waiting test. A promise takes one value only, so a second
// event on the topic would throw in OnListen; subscribe just before the one block under test.
class Collector final : public event::Subscriber {
 public:
  void OnExit() override {}
  void OnListen(const std::shared_ptr<const event::Event>& e) override {
    got.set_value(std::any_cast<protos::ContractEventInfoList>(e->Payload));
  }
  std::promise<protos::ContractEventInfoList> got;
};

// Member order matters: the node takes the clock, the chain takes the node's environment and the
// raw bus pointer, and count refers to several of them. Destruction runs the other way, so the
// chain goes before the bus it points to.
struct Fixture {
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node = std::move(*testing::TestNode::Make(clock, clock));
  std::unique_ptr<event::EventBus> bus = event::NewEventBus(1);
  std::shared_ptr<Chain> chain = Chain::Make(node->Env(), bus.get());
  CountEnv count{node->Env(), chain->Balance, clock, clock, nullptr, &node->State()};
  // Must be the address of the key that Contract takes from seed 1, since the tests look up sender
  // records under it.
  AddressCoin sender = node->Keystore().Addr(1);

  Fixture() { EXPECT_FALSE(db::SetNotSpendBalance(node->LevelTempDB(), sender, 1'000'000)); }
  ~Fixture() { bus->Close(); }

  cvm::CvmNode& cvm() { return node->Context().Cvm(); }
  LevelDB& main() { return node->LevelDB(); }
  AddressCoin Addr(uint8_t fill) {
    return cvm::common::cvmutils::AddressToAddressCoin(node->Context().Settings().chain,
                                                       std::vector<uint8_t>(20, fill));
  }
  // Gives nullopt both for a missing key and for a failed read. A present but empty value still
  // comes back as a string.
  std::optional<std::string> Get(std::string_view prefix, std::string_view rest) {
    std::string key(prefix);
    key.append(rest);
    auto v = main().Get(key);
    if (!v || !*v) return std::nullopt;
    return **v;
  }
  std::optional<std::string> BlockBloom(uint64_t height) {
    return Get(cfg::DBKEY_blockhead_bloom, Uint64ToBytesByBigEndian(height));
  }
};

// The tests fill this by position, so a new field belongs at the end, with a default.
struct ContractCase {
  std::string id;
  std::string action = "create";
  AddressCoin to;
  std::vector<uint8_t> code;
  uint64_t cls = 0;
  std::string source = {}, abi = {};
};

// The id goes straight into Hash, so a test finds a transaction's bloom under that same short
// text.
TxRef Contract(const ContractCase& s) {
  TxBase b;
  b.Type = cfg::Wallet_tx_type_contract;
  b.Hash = s.id;
  b.Gas = 1'000'000;
  auto kp = testing::KeyFromSeed(1);
  b.Vin.emplace_back().Puk = std::string(utils::Bytes2string(kp.publicKey));
  Vout& out = b.Vout.emplace_back();
  out.Address = s.to;
  // Creation code for a create, call data for a call.
  b.Payload = Raw(s.code);
  auto t = std::make_shared<Tx_Contract>(std::move(b));
  t->Action = s.action;
  t->ContractClass = s.cls;
  t->GasPrice = 1;
  t->GzipSource = s.source;
  t->GzipAbi = s.abi;
  return t;
}

BlockHeadVO Block(uint64_t height, std::vector<TxRef> txs) {
  BlockHeadVO vo;
  vo.BH = std::make_shared<BlockHead>();
  vo.BH->Height = height;
  vo.BH->Hash = "block-" + std::to_string(height);
  vo.BH->Time = 1'700'000'000;
  vo.Txs = std::move(txs);
  return vo;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(CountContract, BlockWithoutContractsStoresAnEmptyBloom) {
  Fixture f;
  CountContract(f.count, f.cvm(), Block(3, {}));
  // A bloom is 256 bytes; a block without events still stores one, all zero, rather than no
  // record.
  EXPECT_EQ(f.BlockBloom(3), std::string(256, '\0'));
  EXPECT_EQ(db::GetContractCount(f.main()), BigInt(0));
}

TEST(CountContract, CreationsKeepTheirRecordsAndAreCounted) {
  Fixture f;
  const AddressCoin full = f.Addr(0xa1), bare = f.Addr(0xa2), failed = f.Addr(0xa3);
  const auto code = Deploying(Asm("STOP"));
  // This runs as the creation code itself, so the creation fails and no contract is installed.
  const auto reverting = Asm("PUSH 0 PUSH 0 REVERT");
  CountContract(f.count, f.cvm(),
                Block(4, {Contract({"c1", "create", full, code, 1, "src", "abi"}),
                          Contract({"c2", "create", bare, code}),
                          Contract({"c3", "create", failed, reverting})}));
  EXPECT_EQ(db::GetContractCount(f.main()), BigInt(2));
  EXPECT_EQ(f.Get(cfg::DBKEY_contract_source, K(full)), "src");
  EXPECT_EQ(f.Get(cfg::DBKEY_contract_abi, K(full)), "abi");
  // The stored code is the whole creation payload, not just the runtime part it returns.
  EXPECT_EQ(f.Get(cfg::DBKEY_contract_bin, K(full)), Raw(code));
  // The sender's hash holds the contract address under its class as the field, here class 1.
  auto special = f.main().HGet(std::string(cfg::DBKEY_SPECIAL_CONTRACT) + K(f.sender),
                               utils::Uint64ToBytes(1));
  ASSERT_TRUE(special && *special);
  EXPECT_EQ(**special, K(full));
  // Without source, ABI and class only the code is kept.
  EXPECT_FALSE(f.Get(cfg::DBKEY_contract_source, K(bare)));
  EXPECT_FALSE(f.Get(cfg::DBKEY_contract_abi, K(bare)));
  EXPECT_EQ(f.Get(cfg::DBKEY_contract_bin, K(bare)), Raw(code));
  auto bareSpecial = f.main().HGet(std::string(cfg::DBKEY_SPECIAL_CONTRACT) + K(f.sender),
                                   utils::Uint64ToBytes(0));
  EXPECT_TRUE(!bareSpecial || !*bareSpecial);
  EXPECT_FALSE(f.Get(cfg::DBKEY_contract_bin, K(failed)));
  EXPECT_EQ(f.BlockBloom(4), std::string(256, '\0'));

  // The count adds up over blocks; a failed creation alone adds nothing.
  CountContract(f.count, f.cvm(), Block(5, {Contract({"c4", "create", f.Addr(0xa4), reverting})}));
  // Still 2 from the block before: one failed creation adds 0.
  EXPECT_EQ(db::GetContractCount(f.main()), BigInt(2));
}

TEST(CountContract, ContractsAnsweringAsTokensAreRecorded) {
  Fixture f;
  // Answers true to every call: a supportsInterface of both kinds, but no readable token name.
  const AddressCoin yes = f.Addr(0xa5);
  // The answer is a single 32-byte word holding 1. That reads as true, but is too short for a
  // returned string, which needs an offset, a length and the text.
  CountContract(
      f.count, f.cvm(),
      Block(4, {Contract({"t1", "create", yes,
                          Deploying(Asm("PUSH 1 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN"))})}));
  auto has = [&](std::string_view prefix) {
    auto v = f.main().HGet(prefix, yes.B58String());
    return v && *v && !(*v)->empty();
  };
  EXPECT_TRUE(has(cfg::DBKEY_ERC721_CONTRACT));
  EXPECT_TRUE(has(cfg::DBKEY_ERC1155_CONTRACT));
  EXPECT_FALSE(has(cfg::DBKEY_ERC20_CONTRACT));
}

TEST(CountContract, CallsPublishTheirEventsAndKeepTheirBlooms) {
  Fixture f;
  const AddressCoin emits = f.Addr(0xb1), reverts = f.Addr(0xb2), reasons = f.Addr(0xb3);
  // The first block only deploys. The emitter logs one 32-byte word under topic 0x77; the other
  // two install normally and revert only when called, so the count reaches 3.
  CountContract(
      f.count, f.cvm(),
      Block(6, {Contract({"d1", "create", emits,
                          Deploying(Asm("PUSH 0xaa PUSH 0 MSTORE PUSH 0x77 PUSH 32 PUSH 0 LOG1 "
                                        "STOP"))}),
                Contract({"d2", "create", reverts, Deploying(Asm("PUSH 0 PUSH 0 REVERT"))}),
                Contract({"d3", "create", reasons, Deploying(Asm(RevertWithReason()))})}));
  ASSERT_EQ(db::GetContractCount(f.main()), BigInt(3));

  auto collector = std::make_shared<Collector>();
  auto got = collector->got.get_future();
  // Subscribed after the deploying block, so the collector's single value comes from the calls in
  // block 7.
  f.bus->Subscriber(kEventContractTopic, collector);
  const std::string log = platform::testenv::TempDir("contract-pass") + "/engine.log";
  ASSERT_FALSE(quellnet::engine::GlobalInit("file", log, "error", 1));
  CountContract(
      f.count, f.cvm(),
      Block(7, {Contract({"e1", "call", emits, {}}), Contract({"e2", "call", reverts, {}}),
                Contract({"e3", "call", reasons, {}})}));

  // Blocks until the bus has delivered the list. One event is expected from three calls, as the
  // two that revert contribute none.
  protos::ContractEventInfoList published = got.get();
  ASSERT_EQ(published.ContractEvents.size(), 1u);
  const protos::ContractEventInfo& ev = published.ContractEvents[0];
  EXPECT_EQ(ev.BlockHeight, 7);
  EXPECT_EQ(ev.TxId, utils::Hex("e1"));
  EXPECT_EQ(ev.ContractAddress, emits.B58String());
  EXPECT_TRUE(ev.ChainId.empty());
  EXPECT_TRUE(ev.BlockHash.empty());
  auto txBloom = f.Get(cfg::DBKEY_tx_bloom, "e1");
  ASSERT_TRUE(txBloom);
  EXPECT_NE(*txBloom, std::string(256, '\0'));
  // The block's bloom covers the only transaction with events.
  EXPECT_EQ(f.BlockBloom(7), txBloom);
  EXPECT_FALSE(f.Get(cfg::DBKEY_tx_bloom, "e2"));
  EXPECT_FALSE(f.Get(cfg::DBKEY_tx_bloom, "e3"));

  const std::string lines = ReadFile(log);
  // The call e2 reverts with no data, so unpacking a reason fails and this line is logged; its
  // reason line further down then ends right after the colon. The call e3 supplies the reason
  // "no".
  EXPECT_NE(lines.find("合约调用失败,错误信息：invalid data for unpacking,退出码REVERT"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("合约调用失败,退出码:REVERT,解析出的失败原因:no"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("合约调用失败,退出码:REVERT,解析出的失败原因:\n"), std::string::npos)
      << lines;
  size_t last = 0, count = 0;
  while ((last = lines.find("执行合约调用失败，退出码REVERT", last)) != std::string::npos) {
    ++count;
    // Steps past the start of this match, or find would return the same one forever. The total of
    // 2 is one line for each reverting call.
    ++last;
  }
  EXPECT_EQ(count, 2u);
}

TEST(CountContract, GasFreeCallsRunWithTheFreeGasLimit) {
  Fixture f;
  const AddressCoin spender = f.Addr(0xd1);
  // About 78000 gas, then an event.
  CountContract(
      f.count, f.cvm(),
      Block(10, {Contract({"g0", "create", spender,
                           Deploying(Asm("PUSH 3000 loop: PUSH 1 SWAP1 SUB DUP1 PUSH @loop "
                                         "JUMPI PUSH 0x77 PUSH 0 PUSH 0 LOG1 STOP"))})}));
  // The contract's address is the value here, stored under one fixed key.
  ASSERT_FALSE(f.main().Set(cfg::DBKEY_address_free_gas_deposit, K(spender)));
  const std::vector<uint8_t> transfer = {0xa9, 0x05, 0x9c, 0xbb, 0, 0, 0, 0};
  auto call = [&](std::string id) {
    auto tx = Contract({id, "call", spender, transfer});
    // Far below the 78000 the loop needs, so the call can reach its event only if it runs under a
    // larger limit than its own.
    tx->Base().Gas = 30'000;
    return tx;
  };
  CountContract(f.count, f.cvm(), Block(11, {call("g1")}));
  // With no free-gas entry for the sender, g1 stops before LOG1 and leaves no bloom. The entry
  // stored below is all that changes before g2, whose bloom shows that it ran to the end.
  EXPECT_FALSE(f.Get(cfg::DBKEY_tx_bloom, "g1"));
  auto item = std::make_shared<DepositFreeGasItem>();
  item->Owner = f.sender;
  item->LimitCount = 3;
  f.chain->Balance->freeGasAddrSet.Store(K(f.sender), item);
  CountContract(f.count, f.cvm(), Block(12, {call("g2")}));
  EXPECT_TRUE(f.Get(cfg::DBKEY_tx_bloom, "g2"));
}

TEST(CountContract, SetRateCallsOfTheBlockSetRates) {
  Fixture f;
  const AddressCoin reward = f.Addr(0xc1);
  f.cvm().SetRewardContract(reward.B58String());
  auto setRate = [](uint8_t rate) {
    std::vector<uint8_t> p = {0x4a, 0xfe, 0x2f, 0x80};
    // Four selector bytes and 31 zeros make 35; the rate pushed next is the last byte of a 32-byte
    // big-endian argument, 36 bytes in all.
    p.resize(35, 0);
    p.push_back(rate);
    return p;
  };
  // The contract has no code here: the calls fail and still set the rate.
  CountContract(f.count, f.cvm(), Block(8, {Contract({"r1", "call", reward, setRate(30)})}));
  EXPECT_EQ(f.chain->Balance->witnessRatio.Load(K(f.sender)), 30);
  CountContract(f.count, f.cvm(), Block(9, {Contract({"r2", "call", reward, setRate(101)})}));
  // 101 is above the limit of 100, so the 30 from block 8 stays.
  EXPECT_EQ(f.chain->Balance->witnessRatio.Load(K(f.sender)), 30);
}

TEST(SetCacheContract, AddsThenRemoves) {
  Fixture f;
  const AddressCoin a = f.Addr(1), b = f.Addr(2), c = f.Addr(3);
  // The set lives in the balance manager and carries over between these calls. Here b and a go in
  // and come back in byte order.
  EXPECT_EQ(SetCacheContract(*f.chain->Balance, {b, a}, {}), (std::vector<AddressCoin>{a, b}));
  // c is in both lists and ends up absent, which shows that additions come before removals; a goes
  // too, leaving b. Removing an address that was never added, as the next call does, changes
  // nothing.
  EXPECT_EQ(SetCacheContract(*f.chain->Balance, {c}, {c, a}), (std::vector<AddressCoin>{b}));
  EXPECT_EQ(SetCacheContract(*f.chain->Balance, {}, {f.Addr(9)}), (std::vector<AddressCoin>{b}));
}

}  // namespace contract_event_test
}  // namespace wuzo_chain::mining
