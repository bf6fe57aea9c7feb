/*
 * Tests contract transactions against a test node: their encoding against golden bytes, the
 * signature and field rules, fees, pre-execution, conflicts within a transaction list, and the
 * builder. Each test makes its own Fixture, writes small assembled contracts into the node's
 * storage and gets signed transactions from Tx. A field changed after that needs Resign before
 * CheckSign can judge it, because the signature was made over the earlier content. Expected errors
 * are compared as exact text, with an empty text for success, and the table tests name the running
 * case through SCOPED_TRACE.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "platform/clock/testing/manual_clock.h"
#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/common/cvmutils/tools.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/cvm/storage/storage.h"
#include "wuzo_chain/cvm/vm/testing/assembler.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/signed_digest.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
namespace cu = cvm::common::cvmutils;
using cvm::vm::testing::Asm;
using platform::clock::testing::ManualClock;

// Takes two digits at a time, so an odd last digit is dropped. std::stoi throws on a pair such as
// "zz", which fails the test at once.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The upper end is left out: Range(1, 27) gives the 26 bytes 0x01 to 0x1a.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s.push_back(static_cast<char>(i));
  return s;
}

AddressCoin RawAddr(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

std::string Raw(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Turns "no error" into an empty text, so one EXPECT_EQ covers both success and the exact failure
// message.
std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

// Reads pairs of a name and a hex value split by whitespace. If the file cannot be opened the map
// stays empty, and the lookups then give empty strings that fail the comparisons.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/control_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

// Big-endian 32-byte word as contract ABI data uses it: the value sits in the last 8 bytes and the
// rest is zero. Word(1000) ends in 03 e8.
std::string Word(uint64_t v) {
  std::string w(32, '\0');
  for (int i = 0; i < 8; i++) w[31 - i] = static_cast<char>(v >> (8 * i));
  return w;
}

// Error(string) revert data with the reason "boom".
const std::string kBoom = Unhex("08c379a0") + Word(32) + Word(4) + "boom" + std::string(28, '\0');

// Code that reverts with data: the bytes are copied from behind the code.
std::string RevertWith(const std::string& data) {
  // The size is needed twice: CODECOPY copies that many bytes from label d to memory 0, and REVERT
  // hands back the same range. For kBoom it is 100: 4 selector bytes and three 32-byte words.
  const std::string n = std::to_string(data.size());
  return "PUSH " + n + " PUSH @d PUSH 0 CODECOPY PUSH " + n + " PUSH 0 REVERT #d DATA 0x" +
         utils::Hex(data);
}

// Creation code whose contract returns the word 42.
const char* const kCreation =
    "PUSH 10 PUSH @rt PUSH 0 CODECOPY PUSH 10 PUSH 0 RETURN #rt DATA 0x602a60005260206000f3";

// A node with the keys of seeds 1 and 2, a reward contract address and contracts it deploys.
struct Fixture {
  // Declared before the node, which is built on it: members are destroyed in reverse order, so the
  // clock outlives the node.
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  CacheTxLock locks;

  Fixture() {
    testing::TestNodeOptions o;
    // Only these two seeds get keys up front. The builder test relies on that when it uses seed 9
    // as an address whose public key is not found.
    o.seeds = {1, 2};
    node = std::move(*testing::TestNode::Make(clock, clock, o));
  }
  const TxEnv& env() { return node->Env(); }
  cvm::CvmNode& cvm() { return node->Context().Cvm(); }
  config::NodeSettings& settings() { return node->Context().Settings(); }
  AddressCoin addr(uint8_t seed) { return node->Keystore().Addr(seed); }
  // Repeats one byte 20 times and converts the result to the chain's address form, so different
  // fill values give different contracts.
  AddressCoin contract(uint8_t fill) {
    return cu::AddressToAddressCoin(settings().chain, std::vector<uint8_t>(20, fill));
  }
  // Puts the runtime code straight into the state, without a creation transaction. Commit has to
  // follow SetCode, so that later executions find the code in the store.
  void Deploy(const AddressCoin& at, std::string_view text) {
    auto s = cvm::storage::Storage::NewStorage(cvm().Env());
    s->SetCode(at, Asm(text));
    s->Commit();
  }
  // A contract transaction of the node from seed's key, signed, with its id.
  std::shared_ptr<Tx_Contract> Tx(uint8_t seed, uint64_t nonce, const AddressCoin& to,
                                  std::string action, std::string payload = {},
                                  uint64_t gas = 1'000'000, uint64_t value = 0) {
    // Made through NewTxContract so that the transaction carries the node it is pre-executed on;
    // one constructed directly from a base fails with "no contract machine".
    auto t = NewTxContract(env());
    TxBase& b = t->Base();
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = node->Keystore().Puk(seed);
    in.Nonce = BigInt::FromUint64(nonce);
    b.Vout_total = 1;
    Vout& out = b.Vout.emplace_back();
    out.Value = value;
    out.Address = to;
    b.Gas = gas;
    b.LockHeight = 400;
    b.Payload = std::move(payload);
    t->Action = std::move(action);
    // At price 1 the fee equals the gas limit, which lets a case set a fee through Gas alone.
    t->GasPrice = 1;
    return Resign(t, seed);
  }
  // Signs input 0 over the present content and then builds the id, with the old id cleared first
  // so that it cannot survive the change. Works on t in place and returns the same object. The
  // input's public key is left alone, so signing with a seed that does not match it gives a
  // signature CheckSign refuses.
  std::shared_ptr<Tx_Contract> Resign(std::shared_ptr<Tx_Contract> t, uint8_t seed) {
    t->Base().Hash.clear();
    std::string prk = node->Keystore().Prk(seed);
    t->SetSign(0, *t->GetSign(utils::String2bytes(prk), 0));
    t->BuildHash();
    return t;
  }
  // Binds the fixture's lock list, so transactions built one after another through it see each
  // other's nonces and spending.
  TxBuilder builder() { return TxBuilder{env(), locks, nullptr}; }
};

// Compares signed bytes, signature, serialised form and id one by one, so a mismatch shows at
// which stage the encoding changed. The transaction is filled by hand with a key of its own; the
// fixture serves for parsing, checking and the JSON view.
TEST(ContractTx, BytesMatchTheGenerator) {
  Fixture f;
  auto g = Golden();
  testing::FakeKeystore ks("WZ", "pwd");
  ks.Add(0x61);
  Tx_Contract t;
  TxBase& b = t.Base();
  b.Type = cfg::Wallet_tx_type_contract;
  b.Vin_total = 1;
  Vin& in = b.Vin.emplace_back();
  in.Puk = ks.Puk(0x61);
  in.Nonce = BigInt::FromUint64(4);
  b.Vout_total = 1;
  Vout& out = b.Vout.emplace_back();
  out.Value = 10;
  out.Address = RawAddr(Range(1, 27));
  b.Gas = 2000;
  b.LockHeight = 1300;
  b.Payload = g["contract.payload"];
  t.Action = "call";
  t.GzipSource = "\x1f\x8bsrc";
  // The literal is split because a hex escape swallows all hex digits after it: joined up, \x8b
  // would go on into the "ab" of "abi". The source string above needs no split, since "s" is not a
  // hex digit.
  t.GzipAbi =
      "\x1f\x8b"
      "abi";
  t.ContractClass = 1;
  t.GasPrice = 3;
  // Stops here if the key differs, since each later comparison depends on it and would only repeat
  // the failure.
  ASSERT_EQ(in.Puk, g["contract.puk"]);
  EXPECT_EQ(utils::Hex(*t.GetWaitSign(0)), utils::Hex(g["contract.sign_bytes"]));
  auto sig = t.GetSign(utils::String2bytes(ks.Prk(0x61)), 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(utils::Hex(*sig), utils::Hex(g["contract.sign"]));
  t.SetSign(0, *sig);
  EXPECT_EQ(utils::Hex(t.Serialize()), utils::Hex(g["contract.tx_bytes"]));
  t.BuildHash();
  EXPECT_EQ(utils::Hex(t.GetHash()), utils::Hex(g["contract.id"]));

  // The record and back, through the node's parser, which hands over the node.
  auto bytes = t.Proto();
  ASSERT_TRUE(bytes);
  auto parsed = ParseTxBaseProto(0, &*bytes, f.env().Registry);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The cast gives null if the parser chose another transaction type for the record.
  auto* c = dynamic_cast<Tx_Contract*>(parsed->get());
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c->Node, nullptr);
  EXPECT_EQ(c->Action, "call");
  EXPECT_EQ(c->GzipSource, t.GzipSource);
  EXPECT_EQ(c->GzipAbi, t.GzipAbi);
  EXPECT_EQ(c->ContractClass, 1u);
  EXPECT_EQ(c->GasPrice, 3u);
  // Rebuilding the id from the parsed fields shows that the fields themselves survived the round
  // trip, not just a stored id.
  c->Base().Hash.clear();
  c->BuildHash();
  EXPECT_EQ(c->GetHash(), t.GetHash());
  EXPECT_EQ(Text(c->CheckSign(f.env())), "");

  // The ABI is signed but not serialised.
  c->GzipAbi = "other";
  c->Base().Hash.clear();
  c->BuildHash();
  EXPECT_EQ(c->GetHash(), t.GetHash());
  EXPECT_EQ(Text(c->CheckSign(f.env())), "Signature error");

  auto vo = t.GetVOJSON(f.env());
  EXPECT_EQ(vo["payload"], utils::Hex(g["contract.payload"]));
  EXPECT_EQ(vo["action"], "call");
  EXPECT_EQ(vo["gas_price"], 3u);
  EXPECT_EQ(vo["gas_used"], 0u);
  // The used gas is not part of the transaction: GetVOJSON looks it up in the main store under
  // this prefix and the id, and shows 0 while no entry exists.
  ASSERT_FALSE(f.node->LevelDB().Set(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + t.GetHash(),
                                     utils::Uint64ToBytes(777)));
  EXPECT_EQ(t.GetVOJSON(f.env())["gas_used"], 777u);
}

// Every case starts from the same valid call by seed 1 with nonce 1 and alters it, so the expected
// text belongs to the rule under test.
TEST(ContractTx, CheckSign) {
  Fixture f;
  const AddressCoin to = f.contract(0xc1), proxy = f.contract(0xc2);
  const uint64_t total = cfg::Mining_coin_total;
  struct Case {
    std::string name;
    // Runs after the transaction is built and before it is signed again; null leaves the valid
    // call as it is.
    std::function<void(Tx_Contract&)> change;
    // Applied for every case, also when empty, so that no case inherits the contract configured by
    // the one before.
    std::string proxySetting;
    std::string err;
  };
  std::vector<Case> cases = {
      {"a call", nullptr, "", ""},
      {"a creation with an output of value 0", [](Tx_Contract& t) { t.Action = "create"; }, "", ""},
      {"two inputs", [](Tx_Contract& t) { t.GetVin().push_back(t.GetVin()[0]); }, "",
       "vin too much"},
      {"no nonce", [](Tx_Contract& t) { t.GetVin()[0].Nonce = BigInt(); }, "", "nonce is nil"},
      {"declared outputs above the bound",
       [](Tx_Contract& t) { t.Base().Vout_total = cfg::Mining_pay_vout_max + 1; }, "",
       "vout too much"},
      {"another key's signature",
       [&](Tx_Contract& t) { t.GetVin()[0].Puk = f.node->Keystore().Puk(2); }, "",
       "Signature error"},
      {"an action cut short", [](Tx_Contract& t) { t.Action = "c"; }, "", "tx check fail"},
      {"an empty action", [](Tx_Contract& t) { t.Action.clear(); }, "", "tx check fail"},
      {"no output",
       [](Tx_Contract& t) {
         t.GetVout().clear();
         t.Base().Vout_total = 0;
       },
       "", "tx check fail"},
      {"gas times price wraps",
       [](Tx_Contract& t) {
         // 2^33 times 2^31 is 2^64, which wraps to 0 in 64 bits. A check on the wrapped product
         // would take this for a fee of nothing.
         t.Base().Gas = uint64_t{1} << 33;
         t.GasPrice = uint64_t{1} << 31;
       },
       "", "params fail"},
      {"the fee at the coins' total", [&](Tx_Contract& t) { t.Base().Gas = total; }, "", ""},
      {"the fee and the output above the total",
       [&](Tx_Contract& t) {
         // The fee alone equals the total, which the case before shows to be allowed. One unit of
         // output goes past it, so the bound is inclusive and covers fee and output together.
         t.Base().Gas = total;
         t.GetVout()[0].Value = 1;
       },
       "", "params fail"},
      {"contract class 3", [](Tx_Contract& t) { t.ContractClass = 3; }, "", "tx check fail"},
      {"storage proxy without a configured contract",
       [](Tx_Contract& t) {
         t.ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
         // An ordinary call without a nonce gives "nonce is nil". The other text here shows that
         // this class is not held to the nonce rule and fails on the contract address instead.
         t.GetVin()[0].Nonce = BigInt();
       },
       "", "tx check fail"},
      {"storage proxy of another contract",
       [](Tx_Contract& t) {
         // The output still goes to the contract of fill 0xc1, while the setting names the one of
         // fill 0xc2.
         t.ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
         t.GetVin()[0].Nonce = BigInt();
       },
       proxy.B58String(), "tx check fail"},
      {"storage proxy of the configured contract, no nonce",
       [&](Tx_Contract& t) {
         t.ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
         t.GetVin()[0].Nonce = BigInt();
         // The one difference from the case before: the output now goes to the configured
         // contract, and the call passes.
         t.GetVout()[0].Address = proxy;
       },
       proxy.B58String(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    f.settings().SetCloudStorageProxyContract(c.proxySetting);
    auto t = f.Tx(1, 1, to, "call");
    if (c.change) c.change(*t);
    // Re-signed with seed 1, so that only the changed field is wrong.
    f.Resign(t, 1);
    EXPECT_EQ(Text(t->CheckSign(f.env())), c.err);
  }
}

// Comment and action are joined in the signed bytes without a mark between them: an empty comment
// with "create" reads the same as "c" with "reate". CheckSign therefore has to accept whole known
// actions only; loosening that rule would let both forms through under one id.
TEST(ContractTx, ActionMovedIntoTheCommentKeepsTheIdAndIsRefused) {
  Fixture f;
  auto create = f.Tx(1, 1, f.contract(0xc1), "create");
  auto moved = f.Tx(1, 1, f.contract(0xc1), "reate");
  moved->SetComment("c");
  f.Resign(moved, 1);
  // The same signed bytes, the same id: only the action rule tells them apart.
  EXPECT_EQ(moved->GetVin()[0].Sign, create->GetVin()[0].Sign);
  EXPECT_EQ(moved->GetHash(), create->GetHash());
  EXPECT_EQ(Text(create->CheckSign(f.env())), "");
  EXPECT_EQ(Text(moved->CheckSign(f.env())), "tx check fail");
}

TEST(ContractTx, FeeAndBalanceEffect) {
  Fixture f;
  auto t = f.Tx(1, 5, f.contract(0xc1), "call", {}, 2000, 10);
  // Set after signing, which is fine here because nothing below calls CheckSign.
  t->GasPrice = 3;
  // The fee is limit times price, 2000 * 3 = 6000, while GetGasLimit stays the bare 2000. The
  // spend adds the output of 10 and gives 6010.
  EXPECT_EQ(t->GetGas(), 6000u);
  EXPECT_EQ(t->GetGasLimit(), 2000u);
  EXPECT_EQ(t->GetSpend(), 6010u);
  const std::string sender = AddrKey(f.addr(1));
  auto m = t->CountTxItemsNew(f.env(), 9);
  // Only the fee is booked at this point, so the sender's entry is -6000 and not -6010.
  EXPECT_EQ(m.AddItems,
            (std::map<std::string, std::map<uint64_t, int64_t>>{{sender, {{0, -6000}}}}));
  EXPECT_EQ(m.Nonce[sender], BigInt(5));

  auto [in, out] = t->GetContractInfo();
  ASSERT_TRUE(in && out);
  EXPECT_EQ(in->Puk, f.node->Keystore().Puk(1));
  EXPECT_EQ(out->Address, f.contract(0xc1));

  // A storage-proxy call moves neither the balance nor the nonce.
  t->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
  m = t->CountTxItemsNew(f.env(), 9);
  EXPECT_TRUE(m.AddItems.empty());
  EXPECT_TRUE(m.Nonce.empty());

  // A product past 2^64 stays there rather than wrapping to a small fee.
  t->Base().Gas = uint64_t{1} << 40;
  t->GasPrice = uint64_t{1} << 30;
  // 2^40 times 2^30 is 2^70, far past 64 bits. The spend must stay at the maximum as well,
  // although it adds the output's 10 on top.
  EXPECT_EQ(t->GetGas(), UINT64_MAX);
  EXPECT_EQ(t->GetSpend(), UINT64_MAX);

  Tx_Contract bare;
  EXPECT_EQ(bare.GetContractInfo(), (std::pair<Vin*, Vout*>{nullptr, nullptr}));

  // The bloom lives in the main store under the id.
  EXPECT_EQ(t->GetBloom(), "");
  t->SetBloom(std::string(256, '\x05'));
  EXPECT_EQ(t->GetBloom(), std::string(256, '\x05'));
  // A transaction constructed without a node answers with an empty bloom instead of failing.
  EXPECT_EQ(bare.GetBloom(), "");
}

// Runs each case through PreExec, PreExecNew and the gas-used hook, which must agree on the
// outcome. The messages are compared byte for byte, including their mix of full-width and ASCII
// commas and the missing separator before "invalid data for unpacking", so tidying a message
// breaks the test.
TEST(ContractTx, PreExecutionTexts) {
  Fixture f;
  const AddressCoin returns = f.contract(0xa1), boom = f.contract(0xa2), mute = f.contract(0xa3),
                    costly = f.contract(0xa4), none = f.contract(0xa5), fresh = f.contract(0xa6);
  f.Deploy(returns, "PUSH 42 PUSH 0 MSTORE PUSH 32 PUSH 0 RETURN");
  f.Deploy(boom, RevertWith(kBoom));
  // Reverts with zero bytes of data, so there is no Error(string) to decode and the message falls
  // back to the decoder's own error.
  f.Deploy(mute, "PUSH 0 PUSH 0 REVERT");
  // Hashes one MiB (6 gas a byte) until less than 40,000,000 of its gas is left.
  f.Deploy(costly, "loop: PUSH 1048576 PUSH 0 SHA3 POP PUSH 40000000 GAS GT PUSH @loop JUMPI STOP");
  struct Case {
    std::string name;
    AddressCoin to;
    std::string action;
    std::string payload;
    uint64_t gas;
    std::string err;
  };
  std::vector<Case> cases = {
      {"a creation", fresh, "create", Raw(Asm(kCreation)), 1'000'000, ""},
      {"a creation over code", returns, "create", Raw(Asm(kCreation)), 1'000'000,
       "预执行合约创建失败，退出码STOP,失败原因:contract address collision"},
      {"a creation that reverts", fresh, "create", Raw(Asm(RevertWith(kBoom))), 1'000'000,
       "预执行合约创建失败,退出码:REVERT,失败原因:boom"},
      {"a creation whose revert does not decode", fresh, "create", Raw(Asm("PUSH 0 PUSH 0 REVERT")),
       1'000'000, "预执行合约创建失败,退出码:REVERTinvalid data for unpacking"},
      {"a call that returns", returns, "call", "", 1'000'000, ""},
      {"a call that reverts with a reason", boom, "call", "", 1'000'000,
       "预执行合约失败,退出码:REVERT,失败原因:boom"},
      {"a call whose revert does not decode", mute, "call", "", 1'000'000,
       "预执行合约失败,退出码:REVERTinvalid data for unpacking"},
      {"a call of an address without code", none, "call", "", 1'000'000,
       "预执行合约调用失败，退出码STOP,失败原因:contract code is null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = f.Tx(1, 1, c.to, c.action, c.payload, c.gas);
    EXPECT_EQ(Text(t->PreExec()), c.err);
    // This form returns the gas spent on success, which must be above zero and within the
    // transaction's limit.
    auto spent = t->PreExecNew();
    EXPECT_EQ(spent ? "" : spent.error().Text(), c.err);
    if (spent) {
      EXPECT_GT(*spent, 0u);
      EXPECT_LE(*spent, c.gas);
    }
    // Through the node's gas-used hook.
    auto used = GetTxGasUsed(f.env(), *t);
    EXPECT_EQ(used ? "" : used.error().Text(), c.err);
  }
  // Pre-executions store nothing: the created contract has no code afterwards.
  auto call = f.Tx(1, 1, fresh, "call");
  EXPECT_EQ(Text(call->PreExec()), "预执行合约调用失败，退出码STOP,失败原因:contract code is null");

  // Beyond the cap only the reward contract may spend (each run hashes some 200 MB).
  auto heavy = f.Tx(1, 1, costly, "call", "", 1'250'000'000);
  EXPECT_EQ(Text(heavy->PreExec()), "gas spend too many");
  // Naming this address as the reward contract is the only change: the same code with the same gas
  // passes afterwards.
  f.cvm().SetRewardContract(costly.B58String());
  EXPECT_EQ(Text(f.Tx(1, 1, costly, "call", "", 1'250'000'000)->PreExec()), "");

  // A transaction parsed without a node has nothing to run on.
  Tx_Contract bare(f.Tx(1, 1, returns, "call")->Base());
  EXPECT_EQ(Text(bare.PreExec()), "no contract machine");
  auto noOut = f.Tx(1, 1, returns, "call");
  // Without an output there is no contract address to run, and PreExec must report that rather
  // than read a missing element.
  noOut->GetVout().clear();
  EXPECT_EQ(Text(noOut->PreExec()), "contract transaction without input or output");
}

// Runs one and the same transaction before and after the free-gas entries are stored, so the
// different outcome comes from those entries alone.
TEST(ContractTx, GasFreeCallRunsWithTheMachineCap) {
  Fixture f;
  const AddressCoin token = f.contract(0xb1);
  f.Deploy(token, "PUSH 1 PUSH 0 SSTORE STOP");
  // The selector of the ERC-20 transfer(address,uint256), followed by two zero words as its
  // arguments.
  const std::string transfer = Unhex("a9059cbb") + std::string(64, '\0');
  auto t = f.Tx(1, 1, token, "call", transfer, 100);
  EXPECT_NE(Text(t->PreExec()), "");  // 100 gas does not pay for a store

  // The exemption is set up on both sides: the token is registered in the main store, and the
  // sender gets a deposit entry with a count in the balance manager's set.
  ASSERT_FALSE(f.node->LevelDB().Set(cfg::DBKEY_address_free_gas_deposit, AddrKey(token)));
  auto entry = std::make_shared<DepositFreeGasItem>();
  entry->Owner = f.addr(1);
  entry->LimitCount = 3;
  f.node->LongChain().Balance->freeGasAddrSet.Store(AddrKey(f.addr(1)), entry);
  auto spent = t->PreExecNew();
  ASSERT_TRUE(spent) << spent.error().Text();
  // More than the transaction's own limit of 100 was spent, so that limit did not apply to the
  // run.
  EXPECT_GT(*spent, 100u);
}

// PreExecV1 works on a run handed in by the caller, so transactions executed on it one after
// another see each other's writes. PreExec starts from the stored state each time.
TEST(ContractTx, BlockPreExecutionSharesOneStateAndStoresNothing) {
  Fixture f;
  const AddressCoin once = f.contract(0xd1), proxy = f.contract(0xd2);
  // Succeeds while its slot is empty and fills it.
  f.Deploy(once,
           "PUSH 0 SLOAD PUSH @taken JUMPI PUSH 1 PUSH 0 SSTORE STOP "
           "taken: PUSH 0 PUSH 0 REVERT");
  // Succeeds only for the storage-proxy value.
  f.Deploy(proxy, "CALLVALUE PUSH 100000000000000 EQ PUSH @ok JUMPI PUSH 0 PUSH 0 REVERT ok: STOP");

  auto first = f.Tx(1, 1, once, "call");
  auto second = f.Tx(1, 2, once, "call");
  cvm::Block block;
  auto run = cvm::VmRun::NewVmRun(f.cvm(), f.addr(1), once, {}, block);
  // Gives the run the state that both PreExecV1 calls below work on.
  run->SetStorage();
  run->SetTxContext(f.addr(1), once,
                    std::vector<uint8_t>(first->GetHash().begin(), first->GetHash().end()), 0, 0, 0,
                    0);
  // Fills the slot in the run's state only. The second call on the same run then finds it taken
  // and reverts without data.
  EXPECT_EQ(Text(first->PreExecV1(*run)), "");
  EXPECT_FALSE(run->BlockContext().has_value());
  run->SetTxContext(f.addr(1), once,
                    std::vector<uint8_t>(second->GetHash().begin(), second->GetHash().end()), 0, 0,
                    0, 0);
  EXPECT_EQ(Text(second->PreExecV1(*run)),
            "预执行合约失败,退出码:REVERTinvalid data for unpacking");
  // Each on its own state, and nothing stored by either form.
  EXPECT_EQ(Text(second->PreExec()), "");
  // The gas-used entry must be missing too: pre-execution leaves no trace in the main store,
  // neither in contract state nor in this record.
  auto gas = f.node->LevelDB().Get(std::string(cfg::DBKEY_TxCONTRACT_GASUSED) + first->GetHash());
  EXPECT_FALSE(gas && gas->has_value());
  EXPECT_EQ(Text(first->PreExec()), "");

  // A storage-proxy call runs with the fixed value, which the sender must hold.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), f.addr(1), 200'000'000'000'000));
  f.settings().SetCloudStorageProxyContract(proxy.B58String());
  // Value and gas limit are both 0 here, so a successful run cannot come from the transaction's
  // own figures.
  auto p = f.Tx(1, 0, proxy, "call", "", 0);
  p->ContractClass = cfg::CLOUD_STORAGE_PROXY_CONTRACT;
  // Signed again because the class was changed after Tx had signed.
  f.Resign(p, 1);
  EXPECT_EQ(Text(p->CheckSign(f.env())), "");
  run->SetTxContext(f.addr(1), proxy, {}, 0, 0, 0, 0);
  // The contract reverts unless it receives 100,000,000,000,000, so success shows that PreExecV1
  // puts in the fixed value itself. The balance stored above is twice that amount.
  EXPECT_EQ(Text(p->PreExecV1(*run)), "");
  // The pool's form runs it with its own value and limit.
  EXPECT_NE(Text(p->PreExec()), "");
}

// Payloads of the reward contract, by name.
struct RewardCalls {
  std::map<std::string, std::string> p;
  // Each entry is the call data of one role call. "other" carries a selector that the repeat rules
  // do not count as a role call.
  explicit RewardCalls(Fixture& f) {
    auto& s = f.settings().chain;
    p["addCommunity"] = Raw(cvm::precompiled::BuildAddCommunityInput(s, f.addr(2), 5, "c"));
    p["addVote"] = Raw(cvm::precompiled::BuildAddVoteInput(s, f.addr(2)));
    p["addLight"] = Raw(cvm::precompiled::BuildAddLightInput("l"));
    p["delCommunity"] = Raw(cvm::precompiled::BuildDelCommunity());
    p["delLight"] = Raw(cvm::precompiled::BuildDelLight());
    p["other"] = Unhex("12345678");
  }
  // Kept apart from the map because the amount varies: the repeat rule adds these amounts up.
  std::string delVote(uint64_t v) {
    return Raw(cvm::precompiled::BuildDelVote(BigInt::FromUint64(v)));
  }
};

TEST(ContractTx, RepeatRules) {
  Fixture f;
  const AddressCoin reward = f.contract(0xee), other = f.contract(0xef);
  f.cvm().SetRewardContract(reward.B58String());
  // The reward contract answers every call with one light-node record of seed 1 with vote 1000.
  const std::string sender = Raw([&] {
    // The bare address bytes, since the record holds the address as an ABI word with 12 zero bytes
    // in front.
    auto a = cu::AddressCoinToAddress(f.settings().chain, f.addr(1));
    return std::vector<uint8_t>(a.b.begin(), a.b.end());
  }());
  // ABI form of an array with one tuple: offset 32, length 1, tuple offset 32, then a head of
  // seven words. The offsets 224 and 256 count from the start of the tuple: 7 * 32 = 224 is the
  // first word behind the head, the length 0 of one dynamic field, and 256 the length 0 of the
  // next. Another head field would shift both.
  const std::string record = Word(32) + Word(1) + Word(32) + std::string(12, '\0') + sender +
                             Word(0) + Word(1000) + Word(0) + Word(224) + Word(0) + Word(256) +
                             Word(0) + Word(0);
  f.Deploy(reward, "PUSH " + std::to_string(record.size()) + " PUSH @d PUSH 0 CODECOPY PUSH " +
                       std::to_string(record.size()) + " PUSH 0 RETURN #d DATA 0x" +
                       utils::Hex(record));
  RewardCalls calls(f);
  auto& p = calls.p;
  struct Other {
    uint8_t seed;
    uint64_t nonce;
    AddressCoin to;
    std::string payload;
  };
  struct Case {
    std::string name;
    std::string mine;
    std::vector<Other> others;
    bool repeated;
  };
  // The checked transaction is always seed 1, nonce 1, to the reward contract, so nonces 2 and 3
  // keep the nonce rule out of the role cases. For delVote the amounts of the others are summed:
  // 600 + 400 = 1000 equals the vote and passes, 600 + 401 = 1001 does not.
  std::vector<Case> cases = {
      {"same sender and nonce", p["other"], {{1, 1, other, ""}}, true},
      {"same nonce of another sender", p["other"], {{2, 1, other, ""}}, false},
      {"an add beside any role call", p["addVote"], {{1, 2, reward, p["delLight"]}}, true},
      {"an add beside an unknown call", p["addLight"], {{1, 2, reward, p["other"]}}, false},
      {"an add beside a role call of another sender",
       p["addLight"],
       {{2, 2, reward, p["addLight"]}},
       false},
      {"an add beside a role call of another contract",
       p["addLight"],
       {{1, 2, other, p["addLight"]}},
       false},
      {"delCommunity beside addCommunity",
       p["delCommunity"],
       {{1, 2, reward, p["addCommunity"]}},
       true},
      {"delCommunity beside delCommunity",
       p["delCommunity"],
       {{1, 2, reward, p["delCommunity"]}},
       true},
      {"delCommunity beside addVote", p["delCommunity"], {{1, 2, reward, p["addVote"]}}, false},
      {"delLight beside addLight", p["delLight"], {{1, 2, reward, p["addLight"]}}, true},
      {"delLight beside delCommunity", p["delLight"], {{1, 2, reward, p["delCommunity"]}}, false},
      {"delVote within the vote",
       calls.delVote(10),
       {{1, 2, reward, calls.delVote(600)}, {1, 3, reward, calls.delVote(400)}},
       false},
      {"delVote beyond the vote",
       calls.delVote(10),
       {{1, 2, reward, calls.delVote(600)}, {1, 3, reward, calls.delVote(401)}},
       true},
      // addCommunity counts its fixed deposit towards the total.
      {"delVote beside addCommunity", calls.delVote(10), {{1, 2, reward, p["addCommunity"]}}, true},
      {"no role call of mine", p["other"], {{1, 2, reward, p["addLight"]}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mine = f.Tx(1, 1, reward, "call", c.mine);
    // The list contains the checked transaction itself, as its first entry. The check has to pass
    // over it, or every transaction would clash with its own nonce.
    std::vector<TxRef> list = {mine};
    for (const auto& o : c.others) list.push_back(f.Tx(o.seed, o.nonce, o.to, "call", o.payload));
    // CheckRepeatedTx returns true when there is no conflict, hence the negation.
    EXPECT_EQ(!mine->CheckRepeatedTx(list), c.repeated);
  }
  // Without an input or output there is nothing to compare.
  auto lone = f.Tx(1, 1, reward, "call");
  lone->GetVout().clear();
  EXPECT_FALSE(lone->CheckRepeatedTx({}));
}

// With no code at the reward address no record can be read, and the vote counts as 0: a listed
// amount of 0 stays within it, an amount of 1 exceeds it.
TEST(ContractTx, RepeatedDelVoteWithoutLightRecordCountsVoteZero) {
  Fixture f;
  const AddressCoin reward = f.contract(0xee);
  f.cvm().SetRewardContract(reward.B58String());  // no code: no record
  RewardCalls calls(f);
  auto mine = f.Tx(1, 1, reward, "call", calls.delVote(1));
  EXPECT_TRUE(mine->CheckRepeatedTx({mine, f.Tx(1, 2, reward, "call", calls.delVote(0))}));
  EXPECT_FALSE(mine->CheckRepeatedTx({mine, f.Tx(1, 2, reward, "call", calls.delVote(1))}));
}

// Follows the builder from balance check to locked transaction, first for creations and then for
// calls. A null target address asks for a creation, a given one for a call.
TEST(ContractTx, BuilderCreatesAndCalls) {
  Fixture f;
  // The lock height is counted from here: the builder starts 300 above the current block, which
  // gives the 350 expected below.
  f.node->LongChain().SetCurrentBlock(50, "h");
  const AddressCoin payer = f.addr(1);
  auto b = f.builder();
  const std::string code = utils::Hex(Raw(Asm(kCreation)));
  auto create = [&] {
    return CreateTxContractNew(b, &payer, nullptr, 0, 1'000'000, 0, testing::kTestPassword,
                               "0x" + code, "source", cfg::NORMAL_CONTRACT, 2, "[]");
  };
  EXPECT_EQ(Text(create().error()), "balance is not enough");
  // Enough for the gas at price 1, not for its fee at price 2.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), payer, 1'500'000));
  // 1,500,000 lies between the 1,000,000 gas at price 1 and the fee of 2,000,000 at price 2.
  EXPECT_EQ(Text(create().error()), "balance is not enough");
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), payer, 10'000'000));
  auto first = create();
  ASSERT_TRUE(first) << first.error().Text();
  Tx_Contract& t = **first;
  EXPECT_EQ(t.Action, "create");
  EXPECT_EQ(t.Base().Payload, Raw(Asm(kCreation)));
  EXPECT_EQ(t.Base().LockHeight, 350u);
  EXPECT_EQ(t.GasPrice, 2u);
  EXPECT_FALSE(t.GzipSource.empty());
  EXPECT_FALSE(t.GzipAbi.empty());
  EXPECT_GT((*first)->GetGasUsed(), 0u);
  EXPECT_NE(t.Node, nullptr);
  EXPECT_EQ(Text((*first)->CheckSign(f.env())), "");
  // The contract's address: the payer's bytes and the new nonce under the prefix.
  std::string seed = AddrKey(payer) + "\x01";
  EXPECT_EQ(t.Base().Vout[0].Address,
            keystore::adapter::crypto::BuildAddr("WZ", utils::String2bytes(seed)));
  // The built transaction is locked with its whole spend, here the fee of 2,000,000 and an output
  // of 0.
  EXPECT_EQ(f.locks.FindLockTotalByAddr(payer).first, (*first)->GetSpend() - 0);

  // No block has counted the first transaction, so nonce 2 can only come from the lock list. As
  // the address derives from payer and nonce, the second contract also lands elsewhere.
  auto second = create();
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->GetVin()[0].Nonce, BigInt(2));
  EXPECT_NE((*second)->Base().Vout[0].Address, t.Base().Vout[0].Address);

  // A call of a contract without code fails its pre-execution and locks nothing.
  const AddressCoin none = f.contract(0x77);
  // A lock list of its own, so that its size counts only what this builder locks: 0 after the
  // failed call, 1 after the good one.
  CacheTxLock fresh;
  TxBuilder other{f.env(), fresh, nullptr};
  auto call = CreateTxContractNew(other, &payer, &none, 5, 1'000'000, 0, testing::kTestPassword, "",
                                  "", cfg::NORMAL_CONTRACT, 1, "");
  EXPECT_EQ(Text(call.error()), "预执行合约调用失败，退出码STOP,失败原因:contract code is null");
  EXPECT_EQ(fresh.Size(), 0u);
  f.Deploy(none, "STOP");
  call = CreateTxContractNew(other, &payer, &none, 5, 1'000'000, 7, testing::kTestPassword, "", "",
                             cfg::NORMAL_CONTRACT, 1, "");
  ASSERT_TRUE(call) << call.error().Text();
  EXPECT_EQ((*call)->Action, "call");
  EXPECT_EQ((*call)->Base().Vout[0].Value, 5u);
  EXPECT_EQ((*call)->Base().Vout[0].FrozenHeight, 7u);
  // An empty source stays empty instead of becoming the compressed form of nothing.
  EXPECT_TRUE((*call)->GzipSource.empty());
  EXPECT_EQ(fresh.Size(), 1u);

  const AddressCoin stranger = f.node->Keystore().Addr(9);
  // Funded, so that a lack of balance cannot be the reason for the refusal.
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), stranger, 10'000'000));
  EXPECT_EQ(Text(CreateTxContractNew(b, &stranger, &none, 0, 1000, 0, testing::kTestPassword, "",
                                     "", 0, 1, "")
                     .error()),
            "not find public key");
  EXPECT_FALSE(CreateTxContractNew(b, &payer, &none, 0, 1000, 0, "wrong", "", "", 0, 1, ""));
}

TEST(ContractTx, BuilderSkipsTakenLockHeightsAndFailsWhenAllAreTaken) {
  Fixture f;
  f.node->LongChain().SetCurrentBlock(50, "h");
  const AddressCoin payer = f.addr(1), target = f.contract(0x55);
  f.Deploy(target, "STOP");
  ASSERT_FALSE(db::SetNotSpendBalance(f.node->LevelTempDB(), payer, 10'000'000));
  // Each build gets an empty lock list, so all of them use the same nonce and differ only in the
  // lock height chosen.
  auto build = [&](CacheTxLock& locks) {
    TxBuilder b{f.env(), locks, nullptr};
    return CreateTxContractNew(b, &payer, &target, 0, 1000, 0, testing::kTestPassword, "", "", 0, 1,
                               "");
  };
  CacheTxLock l1;
  auto first = build(l1);
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->GetLockHeight(), 350u);
  // Its signed bytes are a recorded replay: the next height.
  ASSERT_FALSE(SaveSignedDigest(f.node->LevelTempDB(), payer, SignedDigestOf(**first), 100000));
  // A new list again: with l1 the first transaction would raise the nonce, its bytes would differ
  // anyway, and height 350 would be free.
  CacheTxLock l2;
  auto second = build(l2);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->GetLockHeight(), 351u);

  // Every one of the 10,000 ids stored.
  auto t = *second;
  std::string prk = f.node->Keystore().Prk(1);
  // Recreates the transaction for the heights 350 to 10349, the whole range the builder tries, and
  // stores each id as taken. This works because signing the same content with the same key gives
  // the same id as in the builder.
  for (uint64_t i = 0; i < 10000; i++) {
    t->Base().LockHeight = 350 + i;
    t->Base().Hash.clear();
    t->SetSign(0, *t->GetSign(utils::String2bytes(prk), 0));
    t->BuildHash();
    ASSERT_FALSE(f.node->LevelDB().Set(std::string(cfg::DBKEY_Block_tx) + t->GetHash(), "x"));
  }
  CacheTxLock l3;
  EXPECT_EQ(Text(build(l3).error()), "every lock height is taken");
  // A build that finds no free height must leave no lock behind.
  EXPECT_EQ(l3.Size(), 0u);
}

}  // namespace
}  // namespace wuzo_chain::mining
