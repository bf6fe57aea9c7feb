/*
 * Pins the byte forms, checks and views of the transaction base with Tx_Pay as the usual concrete
 * class. The golden test compares signing bytes, signature, id and stored record with a data file,
 * then parses the record back. The other tests build small transactions by hand and probe one rule
 * at a time, often at its exact limit. Node supplies the environment, with a keystore, stores and
 * a history that the tests can fill or read.
 */
#include "wuzo_chain/mining/transaction/transaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "platform/testenv/testenv.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/testing/standins_testing.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using testing::Key;
using testing::Node;
using testing::Span;

std::string Unhex(std::string_view h) {
  std::string out;
  // Two digits make one byte, so "01ab" gives 01 and ab; a last odd digit is dropped.
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
// The upper end is excluded: Range(1, 27) holds the 26 bytes 1 to 26.
std::string Range(int from, int to) {
  std::string s;
  for (int i = from; i < to; i++) s.push_back(static_cast<char>(i));
  return s;
}
AddressCoin Addr(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}
Vout Out(uint64_t value, const std::string& addr, uint64_t frozen = 0, std::string domain = {},
         uint64_t domainType = 0) {
  Vout v;
  v.Value = value;
  v.Address = Addr(addr);
  v.FrozenHeight = frozen;
  v.Domain = std::move(domain);
  v.DomainType = domainType;
  return v;
}

// The file holds pairs of a name and a hex string. If it cannot be opened the map is empty, which
// the size assertion in the golden test catches.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/pay_tx.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

// The transaction of the golden file, signed with the key of RFC 8032 section 7.1 test 1.
TxBase GoldenTx(const std::string& puk) {
  TxBase t;
  t.Type = cfg::Wallet_tx_type_pay;
  t.Vin_total = 1;
  Vin& in = t.Vin.emplace_back();
  in.Puk = puk;
  // 256 needs two bytes, 01 00, so a wrong byte order or a stripped zero would show in the golden
  // bytes.
  in.Nonce = BigInt(256);
  t.Vout_total = 2;
  t.Vout.push_back(Out(1000, Range(1, 27)));
  t.Vout.push_back(Out(2500, Range(101, 127), 7, "alice.wz", 1));
  t.Gas = 1000;
  t.LockHeight = 123456;
  t.Payload = "hello";
  t.Comment = "note";
  return t;
}

TEST(TxBase, GoldenPayTransaction) {
  auto g = Golden();
  ASSERT_EQ(g.size(), 6u);
  // The private key is given in its 64-byte form, the 32-byte seed followed by the public key.
  std::string prk =
      Unhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60") + g["puk"];
  Tx_Pay pay(GoldenTx(g["puk"]));
  TxBase& t = pay.Base();
  EXPECT_EQ(utils::Hex(*t.GetWaitSign(0)), utils::Hex(g["sign_bytes"]));
  auto sig = pay.GetSign(Span(prk), 0);
  ASSERT_TRUE(sig);
  EXPECT_EQ(utils::Hex(*sig), utils::Hex(g["sign"]));
  // The order matters from here on: Serialize includes the signature and the id is built over
  // those bytes, so both are compared only after SetSign.
  ASSERT_TRUE(pay.SetSign(0, *sig));
  EXPECT_EQ(utils::Hex(pay.Serialize()), utils::Hex(g["tx_bytes"]));
  pay.BuildHash();
  EXPECT_EQ(utils::Hex(pay.GetHash()), utils::Hex(g["id"]));
  auto rec = pay.Proto();
  ASSERT_TRUE(rec);
  EXPECT_EQ(utils::Hex(*rec), utils::Hex(g["txpay"]));
  Node node;
  EXPECT_TRUE(pay.CheckSign(node.env).ok());

  // Class 0 names no class, so the parser must find the pay class from the record itself; naming
  // it must give the same transaction.
  for (uint64_t cls : {uint64_t{0}, cfg::Wallet_tx_type_pay}) {
    auto back = ParseTxBaseProto(cls, &g["txpay"]);
    ASSERT_TRUE(back && *back) << cls;
    EXPECT_NE(dynamic_cast<Tx_Pay*>(back->get()), nullptr);
    EXPECT_EQ(utils::Hex(*(*back)->Proto()), utils::Hex(g["txpay"]));
    EXPECT_EQ((*back)->GetHash(), g["id"]);
    EXPECT_EQ((*back)->GetVin()[0].Nonce, BigInt(256));
    EXPECT_EQ(utils::Hex((*back)->Serialize()), utils::Hex(g["tx_bytes"]));
  }
}

TEST(TxBase, ByteForms) {
  TxBase empty;
  EXPECT_EQ(empty.Serialize(), std::string(40, '\0'));

  Vin in;
  in.Puk = "PK";
  in.Sign = "SG";
  // A zero nonce adds no bytes. Once it is 256, its big-endian bytes follow the signature without
  // padding.
  EXPECT_EQ(in.SerializeVin(), "PKSG");
  in.Nonce = BigInt(256);
  // The explicit length keeps the final zero byte, which a plain C string would lose.
  EXPECT_EQ(in.SerializeVin(), std::string("PKSG\x01\x00", 6));

  Vout out = Out(1, "AD", 2, "dom", 3);
  EXPECT_EQ(out.Serialize(), utils::Uint64ToBytes(1) + "AD" + utils::Uint64ToBytes(2) +
                                 utils::Uint64ToBytes(3) + "dom");
  // Value, the two address bytes and the frozen height take 8 + 2 + 8 = 18 bytes, so what remains
  // is the domain type alone and an empty domain adds nothing.
  EXPECT_EQ(Out(1, "AD", 2).Serialize().substr(18), utils::Uint64ToBytes(0));

  TxBase t;
  t.Type = 4;
  t.Vin = {in};
  t.Vin_total = 1;
  t.Vout = {out};
  t.Vout_total = 1;
  // Each case uses a transaction with one input and one output. For inputs, index 1 is still
  // accepted by GetSignSerialize while 2 is not; for outputs, index 1 is already out of range.
  struct Case {
    std::optional<std::string> got;
    bool present;
  };
  Case cases[] = {
      {t.GetSignSerialize(std::nullopt, 1), true},  // the input count itself
      {t.GetSignSerialize(std::nullopt, 2), false},
      {t.GetWaitSign(2), false},
      {t.GetSign(Key(1).Prk(), 2), false},
      {t.GetSign({}, 0), false},
      {t.GetVoutSignSerialize(0), true},
      {t.GetVoutSignSerialize(1), false},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(cases[i].got.has_value(), cases[i].present) << i;
  }
  // The input index sits at bytes 16 to 23 of the signing bytes, so signatures for different
  // inputs cover different messages.
  EXPECT_EQ(t.GetSignSerialize(std::nullopt, 1)->substr(16, 8), utils::Uint64ToBytes(1));
  EXPECT_EQ(*t.GetSignSerialize("LEAD", 0), "LEAD" + *t.GetWaitSign(0));
  EXPECT_EQ(*t.GetVoutSignSerialize(0), utils::Uint64ToBytes(0) + out.Serialize());
  EXPECT_FALSE(t.SetSign(1, "x"));
  EXPECT_TRUE(t.SetSign(0, "x"));

  // Key and nonce are outside the signing bytes, inside the id.
  Tx_Pay a(t), b(t);
  b.GetVin()[0].Puk = "PL";
  Tx_Pay c(t);
  c.GetVin()[0].Nonce = BigInt(257);
  EXPECT_EQ(*a.Base().GetWaitSign(0), *b.Base().GetWaitSign(0));
  EXPECT_EQ(*a.Base().GetWaitSign(0), *c.Base().GetWaitSign(0));
  a.BuildHash();
  b.BuildHash();
  c.BuildHash();
  // The id is the class as eight bytes followed by 32 more, 40 in all.
  EXPECT_EQ(a.GetHash().size(), 40u);
  EXPECT_EQ(a.GetHash().substr(0, 8), utils::Uint64ToBytes(4));
  EXPECT_NE(a.GetHash(), b.GetHash());
  EXPECT_NE(a.GetHash(), c.GetHash());
  // An id once built is kept.
  std::string id = a.GetHash();
  // Gas is part of the hashed bytes, so a rebuilt id would differ from the saved one.
  a.Base().Gas = 99;
  a.BuildHash();
  EXPECT_EQ(a.GetHash(), id);
}

// A signature whose S has L added: the same point equation, another byte string.
std::string Malleate(const std::string& sig) {
  // The second half of a signature is S in little-endian order; it is reversed because BigInt
  // reads big-endian bytes, and reversed back at the end.
  std::string s = sig.substr(32);
  std::reverse(s.begin(), s.end());
  // L, the order of the Ed25519 base point, is 2^252 plus the decimal tail below.
  BigInt L = BigInt::Pow2(252);
  BigInt tail;
  (void)BigInt::Parse("27742317777372353535851937790883648493", 10, &tail);
  BigInt big = BigInt::FromBytes(Span(s)) + L + tail;
  auto be = big.Bytes();
  std::string out(be.begin(), be.end());
  // S is below L and L is below 2^253, so the sum stays below 2^254 and fits 32 bytes; the padding
  // length cannot go negative.
  out.insert(0, 32 - out.size(), '\0');
  std::reverse(out.begin(), out.end());
  return sig.substr(0, 32) + out;
}

TEST(TxBase, CheckBaseRefusals) {
  Node node;
  Key key(7);
  // Builds a transaction with the given number of inputs and output values. Only the one-input
  // form is signed; with no inputs there is no signature to check, so the amount rules can be
  // tested alone.
  auto make = [&](int vins, std::vector<uint64_t> values, uint64_t gas = 1) {
    TxBase t;
    t.Type = 4;
    for (int i = 0; i < vins; i++) t.Vin.emplace_back().Puk = key.Puk();
    t.Vin_total = t.Vin.size();
    for (uint64_t v : values) t.Vout.push_back(Out(v, "addr"));
    t.Vout_total = t.Vout.size();
    t.Gas = gas;
    // Signing comes last because the signing bytes cover the outputs, the counts and the gas set
    // above.
    if (vins == 1) t.Vin[0].Sign = key.Sign(*t.GetWaitSign(0));
    return t;
  };
  const uint64_t total = cfg::Mining_coin_total;
  TxBase malleated = make(1, {5});
  malleated.Vin[0].Sign = Malleate(malleated.Vin[0].Sign);
  // The key encodes the neutral point, and the signature is that same point with S = 0. The
  // verification equation then holds for every message, so only a check on the key or on R can
  // refuse it.
  TxBase smallOrder = make(1, {5});
  smallOrder.Vin[0].Puk = std::string("\x01", 1) + std::string(31, '\0');
  smallOrder.Vin[0].Sign = std::string("\x01", 1) + std::string(63, '\0');
  TxBase shortKey = make(1, {5});
  shortKey.Vin[0].Puk.pop_back();
  // Signed with gas 1 and then changed to 2, so the signature no longer matches the bytes.
  TxBase stale = make(1, {5});
  stale.Gas = 2;

  // Several cases fix the order of the checks: with two inputs the zero output is not reached, and
  // a zero second output is reported before the oversized third. The limit applies to outputs plus
  // gas: total - 1 with gas 1 passes, one more unit fails. In the wrapping case the true sum is
  // 2^64 + 1, which 64-bit addition would turn into 1.
  struct Case {
    const char* name;
    TxBase tx;
    Error want;
  } cases[] = {
      {"two inputs before any output", make(2, {1, 0}), cfg::ERROR_pay_vin_too_much},
      {"first output zero", make(0, {0, 1}), Error()},
      {"second output zero", make(0, {1, 0}), cfg::ERROR_amount_zero},
      {"zero before a bad amount", make(0, {1, 0, total + 1}), cfg::ERROR_amount_zero},
      {"output above the coin total", make(0, {total + 1}), cfg::ERROR_params_fail},
      {"outputs at the coin total", make(0, {total - 1}, 1), Error()},
      {"outputs and gas above it", make(0, {total - 1, 1}, 1), cfg::ERROR_params_fail},
      {"gas near 2^64", make(0, {5}, UINT64_MAX), cfg::ERROR_params_fail},
      {"outputs that would wrap", make(0, {total, UINT64_MAX - total + 2}, 0),
       cfg::ERROR_params_fail},
      {"signed", make(1, {5}), Error()},
      {"no inputs, no signature", make(0, {5}), Error()},
      {"changed after signing", stale, cfg::ERROR_sign_fail},
      {"S + L", malleated, cfg::ERROR_sign_fail},
      {"small-order key", smallOrder, cfg::ERROR_sign_fail},
      {"31-byte key", shortKey, cfg::ERROR_sign_fail},
  };
  for (auto& c : cases) EXPECT_EQ(c.tx.CheckBase(node.env), c.want) << c.name;
  // Printing the signing bytes is a side effect and must not change the verdict.
  node.settings.Wallet_print_serialize_hex = true;
  EXPECT_TRUE(make(1, {5}).CheckBase(node.env).ok());
}

TEST(TxBase, LockHeights) {
  TxBase t;
  t.LockHeight = 10;
  // A lock height equal to the current height still passes, 9 at height 10 is too late, and height
  // 0 accepts even a lock height of 0.
  struct {
    uint64_t lock, height;
    bool ok;
  } cases[] = {{10, 0, true}, {0, 0, true}, {10, 10, true}, {9, 10, false}, {11, 10, true}};
  for (auto c : cases) {
    t.LockHeight = c.lock;
    Error e = t.CheckLockHeight(c.height);
    EXPECT_EQ(e.ok(), c.ok) << c.lock << " " << c.height;
    if (!c.ok) {
      EXPECT_EQ(e, cfg::ERROR_tx_lockheight);
    }
  }
}

TEST(TxBase, MergeAndCleanOutputs) {
  // Outputs merge only when both address and frozen height agree: 5 and 7 become 12 at height 0,
  // the 1 at height 9 stays apart, and the zero output to B disappears.
  std::vector<Vout> in = {Out(5, "A"), Out(7, "A"), Out(1, "A", 9), Out(0, "B")};
  // Both input orders must give the same sums; the order of the merged list is deliberately left
  // out of the comparison.
  for (bool reversed : {false, true}) {
    auto list = in;
    if (reversed) std::reverse(list.begin(), list.end());
    auto merged = MergeVouts(list);
    ASSERT_TRUE(merged);
    std::map<uint64_t, uint64_t> byFrozen;
    for (const auto& v : *merged) {
      EXPECT_EQ(v.Address, Addr("A"));
      byFrozen[v.FrozenHeight] += v.Value;
    }
    EXPECT_EQ(merged->size(), 2u);
    EXPECT_EQ(byFrozen, (std::map<uint64_t, uint64_t>{{0, 12}, {9, 1}}));
  }
  TxBase t;
  // UINT64_MAX + 1 does not fit, so merging fails and must leave the list as it was.
  t.Vout = {Out(UINT64_MAX, "A"), Out(1, "A")};
  t.Vout_total = 2;
  EXPECT_EQ(t.MergeVout(), cfg::ERROR_params_fail);
  EXPECT_EQ(t.Vout.size(), 2u);  // unchanged
  t.Vout = in;
  ASSERT_TRUE(t.MergeVout().ok());
  EXPECT_EQ(t.Vout_total, 2u);
  t.Vout = in;
  // Cleaning only drops the zero output: four become three, the two mergeable ones stay separate
  // and the order is kept.
  t.CleanZeroVout();
  ASSERT_EQ(t.Vout_total, 3u);
  EXPECT_EQ(t.Vout[2].FrozenHeight, 9u);
}

TEST(TxBase, CountTxHistory) {
  Node node;
  Key own(1), foreign(2);
  // Only this key is in the keystore; the other two addresses are unknown to the node.
  node.keystore.AddPuk(own.Puk());
  AddressCoin ownAddr = node.keystore.Addr(own.Puk());
  AddressCoin other = node.keystore.Addr(Key(3).Puk());
  // Outputs of 3 and 5 go to the node's own address and 4 goes to a stranger, so the value in the
  // history tells which outputs were counted.
  auto make = [&](const Key& from) {
    TxBase t;
    t.Type = cfg::Wallet_tx_type_pay;
    t.Hash = "id";
    t.Payload = "pl";
    t.Vin.emplace_back().Puk = from.Puk();
    t.Vout.push_back(Out(3, ""));
    t.Vout.back().Address = ownAddr;
    t.Vout.push_back(Out(4, ""));
    t.Vout.back().Address = other;
    t.Vout.push_back(Out(5, ""));
    t.Vout.back().Address = ownAddr;
    return t;
  };
  // Received from a stranger, only the node's own outputs count, 3 + 5 = 8, and the repeated
  // address is listed once.
  make(foreign).CountTxHistory(node.env, 8);
  ASSERT_EQ(node.history.items.size(), 1u);
  const auto& in = node.history.items[0];
  EXPECT_TRUE(in.IsIn);
  EXPECT_EQ(in.Value, 8u);
  EXPECT_EQ(in.OutAddr, std::vector<AddressCoin>{ownAddr});
  EXPECT_EQ(in.InAddr.size(), 1u);
  EXPECT_EQ(in.Height, 8u);
  EXPECT_EQ(in.Payload, "pl");
  EXPECT_EQ(in.Txid, "id");

  // Sent by the node itself, all outputs count, 3 + 4 + 5 = 12.
  make(own).CountTxHistory(node.env, 9);
  ASSERT_EQ(node.history.items.size(), 2u);
  const auto& out = node.history.items[1];
  EXPECT_FALSE(out.IsIn);
  EXPECT_EQ(out.Value, 12u);
  EXPECT_EQ(out.InAddr, std::vector<AddressCoin>{ownAddr});
  EXPECT_EQ(out.OutAddr.size(), 3u);  // repeats kept

  TxBase none = make(foreign);
  none.Type = cfg::Wallet_tx_type_deposit_out;
  // Dropping the first and last outputs leaves just the 4 to the stranger, with a foreign sender
  // as well.
  none.Vout.erase(none.Vout.begin());
  none.Vout.pop_back();
  none.CountTxHistory(node.env, 10);
  EXPECT_EQ(node.history.items.size(), 2u);  // nothing of the node's own
}

TEST(TxBase, JsonView) {
  Node node;
  TxBase t;
  t.Hash = "\x01\xab";
  // Neither ff nor a lone c3 is valid UTF-8, so each becomes the replacement character, ef bf bd.
  t.Payload = "ok \xff\xc3";
  // The euro sign survives, while the three bytes of the surrogate are replaced one by one.
  t.Comment = "\xe2\x82\xac \xed\xa0\x80";  // a euro sign, then an encoded surrogate
  nlohmann::json j = t.ConversionVO(node.env);
  EXPECT_EQ(j["hash"], "01ab");
  EXPECT_TRUE(j["vin"].is_array() && j["vin"].empty());
  EXPECT_TRUE(j["vout"].is_array() && j["vout"].empty());
  EXPECT_EQ(j["payload"], "ok \xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(j["comment"], "\xe2\x82\xac \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  // The JSON library throws on invalid UTF-8 when dumping, which is why the strings must be
  // repaired before they enter the view.
  EXPECT_NO_THROW((void)j.dump());
  for (const char* key : {"type", "vin_total", "vout_total", "gas", "lock_height", "blockhash",
                          "timestamp", "reward"}) {
    EXPECT_TRUE(j.contains(key)) << key;
  }

  Key k(4);
  Vin in;
  in.Puk = k.Puk();
  VinVO vo = in.ConversionVO(node.env);
  EXPECT_EQ(vo.Nonce, "0");
  EXPECT_EQ(vo.Addr, node.keystore.Addr(k.Puk()).B58String());
  t.Vout.push_back(Out(6, "xyz", 2));
  nlohmann::json withOut = t.ConversionVO(node.env);
  EXPECT_EQ(withOut["vout"][0]["value"], 6);
  EXPECT_EQ(withOut["vout"][0]["frozen_height"], 2);
}

// Stands in for the contract engine with a name table and one fixed transfer recipient; an unknown
// name does not resolve, and any payload other than "transfer" yields an empty address.
class TableCvm : public services::Cvm {
 public:
  bool CheckDomainResolve(std::string_view, std::string_view domain, std::string_view expected,
                          const BigInt&) override {
    auto it = names.find(std::string(domain));
    return it != names.end() && it->second == expected;
  }
  std::pair<AddressCoin, BigInt> UnpackErc20Payload(std::string_view payload) override {
    return {payload == "transfer" ? recipient : AddressCoin(), BigInt()};
  }
  std::map<std::string, std::string> names;
  AddressCoin recipient;
};

TEST(TxBase, DomainFrozenAndGas) {
  Node node;
  TableCvm cvm;
  node.env.Cvm = &cvm;
  Key k(5);
  TxBase t;
  t.Vin.emplace_back().Puk = k.Puk();
  t.Vout.push_back(Out(1, "plain"));
  EXPECT_TRUE(t.CheckDomain(node.env));  // no domain outputs
  AddressCoin named = node.keystore.Addr(Key(6).Puk());
  AddressCoin someone = node.keystore.Addr(Key(8).Puk());
  t.Vout.push_back(Out(1, "", 0, "bob.wz"));
  t.Vout.back().Address = named;
  // The table is still empty, so the domain output is refused until bob.wz points to the output's
  // address.
  EXPECT_FALSE(t.CheckDomain(node.env));
  cvm.names["bob.wz"] = named.B58String();
  EXPECT_TRUE(t.CheckDomain(node.env));
  // To a token contract, the domain names the transfer's recipient.
  db::Erc20Info info;
  info.Address = named.B58String();
  ASSERT_TRUE(db::SaveErc20Info(*node.env.LevelDB, info).ok());
  cvm.recipient = someone;
  t.Payload = "transfer";
  // The output address is now a known token contract, so the name has to lead to the recipient in
  // the payload; it still leads to the contract and is refused.
  EXPECT_FALSE(t.CheckDomain(node.env));
  cvm.names["bob.wz"] = someone.B58String();
  EXPECT_TRUE(t.CheckDomain(node.env));

  // The mark is looked up for the sender, the address of the input's key, in the temporary store.
  EXPECT_FALSE(t.CheckAddressFrozen(node.env));
  AddressCoin sender = node.keystore.Addr(k.Puk());
  std::string mark(cfg::DBKEY_address_tx_frozen);
  mark.append(sender.Bytes().begin(), sender.Bytes().end());
  ASSERT_TRUE(node.env.LevelTempDB->Set(mark, "\x01").ok());
  EXPECT_TRUE(t.CheckAddressFrozen(node.env));

  // A payment gets the default gas figure with no executor set, while a contract's figure comes
  // from the executor's trial run.
  Tx_Pay pay(t);
  EXPECT_EQ(*GetTxGasUsed(node.env, pay), cfg::DefaultTxToken);
  struct Exec : services::ContractExec {
    Result<uint64_t> PreExecNew(TxItr&) override { return 4321; }
  } exec;
  node.env.Exec = &exec;
  Tx_Contract contract(t);
  contract.SetClass(cfg::Wallet_tx_type_contract);
  EXPECT_EQ(*GetTxGasUsed(node.env, contract), 4321u);
}

}  // namespace
}  // namespace wuzo_chain::mining
