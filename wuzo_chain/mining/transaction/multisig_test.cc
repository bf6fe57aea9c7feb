#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_addr.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"
#include "wuzo_chain/mining/transaction/transaction_multsign_pay.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using namespace testing;

// Reads pairs of a name and a hex string split by white space. A file that cannot be opened gives
// an empty map, and a name that is not there reads as an empty string through operator[], so a
// comparison with real bytes fails instead of passing.
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/control_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

const AddressCoin kA = Addr(Range(1, 27));
const AddressCoin kB = Addr(Range(101, 127));
const AddressCoin kGoldenMult = Addr(Range(201, 227));
const uint8_t kMembers[] = {0x41, 0x42, 0x43};

std::vector<std::string> Puks(std::initializer_list<uint8_t> seeds) {
  std::vector<std::string> p;
  for (uint8_t s : seeds) p.push_back(Key(s).Puk());
  return p;
}

// Gives an unsigned transaction from creator key 0x40, who is not a member. Member i has seed 0x41
// + i, so even the 101st, with 65 + 100 = 165, fits a byte and no two seeds are alike.
std::shared_ptr<Tx_Multsign_Addr> Creation(const TxEnv& env, size_t members, uint32_t majority,
                                           uint64_t randNum = 258) {
  auto t = Make<Tx_Multsign_Addr>(cfg::Wallet_tx_type_multsign_addr, Key(0x40), 5, {Out(100, kA)});
  t->SetComment("team");
  t->RandNum = BigInt::FromUint64(randNum);
  for (size_t i = 0; i < members; i++) {
    t->MultVins.emplace_back().Puk = Key(static_cast<uint8_t>(0x41 + i)).Puk();
  }
  t->Majority = majority;
  t->MultAddress = MultsignAddress(env, t->RandNum, t->MemberKeys());
  return t;
}

TEST(MultsignKey, MatchesTheGeneratorsVectors) {
  auto g = Golden();
  ASSERT_FALSE(g.empty());
  std::string k1 = Key(0x41).Puk(), k2 = Key(0x42).Puk();
  EXPECT_EQ(k1, g["multsign_key.k1"]);
  EXPECT_EQ(Hex(mergePublicKeys(BigInt(), {k1, k2})), Hex(g["multsign_key.rand0"]));
  EXPECT_EQ(Hex(mergePublicKeys(BigInt::FromUint64(1), {k1, k2})), Hex(g["multsign_key.rand1"]));
  EXPECT_EQ(Hex(mergePublicKeys(BigInt(), {k2, k1})), Hex(g["multsign_key.rand0_swapped"]));
  Node node;
  EXPECT_NE(MultsignAddress(node.env, BigInt(), {k1, k2}),
            MultsignAddress(node.env, BigInt(), {k2, k1}));
}

TEST(MultsignAddr, BytesSignatureAndIdMatchTheGenerator) {
  auto g = Golden();
  Node node;
  auto t = Creation(node.env, 3, 2);
  // The fixed address takes the place of the derived one to match the golden bytes; CheckSign
  // would refuse this transaction, but only bytes are compared here.
  t->MultAddress = kGoldenMult;
  EXPECT_EQ(Hex(*t->GetWaitSign(0)), Hex(g["multsign_addr.sign_bytes"]));
  // Whatever index is asked for, the common part is that of input 0.
  EXPECT_EQ(t->GetWaitSign(7)->substr(0, t->GetWaitSign(0)->size() - 8),
            t->GetWaitSign(0)->substr(0, t->GetWaitSign(0)->size() - 8));
  auto sig = t->GetSign(Key(0x40).Prk(), 0);
  EXPECT_EQ(Hex(*sig), Hex(g["multsign_addr.sign"]));
  t->SetSign(0, *sig);
  EXPECT_EQ(Hex(t->Serialize()), Hex(g["multsign_addr.tx_bytes"]));
  t->BuildHash();
  EXPECT_EQ(Hex(t->GetHash()), Hex(g["multsign_addr.id"]));
}

TEST(MultsignAddr, CheckSignTable) {
  Node node;
  struct Case {
    std::string name;
    size_t members;
    uint32_t majority;
    std::function<void(Tx_Multsign_Addr&)> change;
    std::string want;  // empty: passes
  };
  auto none = [](Tx_Multsign_Addr&) {};
  // Both ends of each range are tried: 2 and 100 members pass while 1 and 101 do not, and of three
  // members a majority of 1 or 3 passes while 0 and 4 do not. The case with two inputs has no
  // members and majority 0 as well, so its text also shows that the inputs are counted before the
  // members are.
  std::vector<Case> cases = {
      {"one member", 1, 1, none, "limit puk count 2~100"},
      {"101 members", 101, 1, none, "limit puk count 2~100"},
      {"two members", 2, 1, none, ""},
      {"100 members", 100, 67, none, ""},
      {"majority 0", 3, 0, none, "limit majority 1~3"},
      {"majority 4", 3, 4, none, "limit majority 1~3"},
      {"majority 1", 3, 1, none, ""},
      {"majority 3", 3, 3, none, ""},
      {"two inputs", 0, 0, [](Tx_Multsign_Addr& t) { t.Base().Vin.push_back(t.Base().Vin[0]); },
       "vin too much"},
      {"no nonce", 3, 2, [](Tx_Multsign_Addr& t) { t.Base().Vin[0].Nonce = BigInt(); },
       "nonce is nil"},
      {"another address", 3, 2, [](Tx_Multsign_Addr& t) { t.MultAddress = kA; }, "tx check fail"},
      {"output above the coin total", 3, 2,
       [](Tx_Multsign_Addr& t) { t.Base().Vout[0].Value = cfg::Mining_coin_total + 1; },
       "params fail"},
      {"signed by another key", 3, 2,
       [](Tx_Multsign_Addr& t) { t.Base().Vin[0].Puk = Key(0x44).Puk(); }, "Signature error"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Creation(node.env, c.members, c.majority);
    // The change is made before signing, so the signature covers it and the refusal comes from the
    // rule under test. Only the last case wants a bad signature: key 0x44 is named in the input
    // and 0x40 signs.
    c.change(*t);
    t = Signed(t, Key(0x40));
    Error e = t->CheckSign(node.env);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Text();
    } else {
      EXPECT_EQ(e.Text(), c.want == "params fail" ? cfg::ERROR_params_fail.Text() : c.want);
    }
  }
}

TEST(MultsignAddr, StoredSetRefusesASecondCreationAndIsFoundAgain) {
  Node node;
  auto t = Signed(Creation(node.env, 3, 2), Key(0x40));
  ASSERT_FALSE(t->CheckSign(node.env));
  EXPECT_FALSE(IsMultAddrParter(node.env, t->MultAddress));
  SaveMultsignAddrSet(*node.env.LevelDB, t->ToSet());
  EXPECT_EQ(t->CheckSign(node.env).Text(), "tx check fail");
  auto [set, found] = db::GetMultsignAddrSet(*node.env.LevelDB, t->MultAddress);
  ASSERT_TRUE(found);
  EXPECT_EQ(set.Puks, t->MemberKeys());
  EXPECT_EQ(set.GetName(), "team");
  EXPECT_EQ(set.Majority, 2u);
  EXPECT_TRUE(ExistMultsignAddrSet(*node.env.LevelDB, t->MultAddress));
  EXPECT_FALSE(IsMultAddrParter(node.env, t->MultAddress));
  // Knowing the set does not make the node a member; holding one of the member keys does, here the
  // third.
  node.keystore.AddPuk(Key(0x43).Puk());
  EXPECT_TRUE(IsMultAddrParter(node.env, t->MultAddress));
}

TEST(MultsignAddr, IdFormsBalanceAndRecord) {
  Node node;
  auto t = Signed(Creation(node.env, 3, 2), Key(0x40));
  std::string id = t->GetHash();
  // The id opens with the transaction type in eight little-endian bytes: 0x2c is 44.
  EXPECT_EQ(Hex(id.substr(0, 8)), "2c00000000000000");
  // Member signatures are no part of the id.
  t->MultVins[1].Sign = "member";
  t->Base().Hash.clear();
  t->BuildHash();
  EXPECT_EQ(t->GetHash(), id);
  t->Majority = 3;
  t->Base().Hash.clear();
  t->BuildHash();
  EXPECT_NE(t->GetHash(), id);

  auto items = t->CountTxItemsNew(node.env, 10);
  std::string creator = AddrBytes(node.keystore.Addr(Key(0x40).Puk()));
  EXPECT_EQ(items.AddItems[creator][0], -500);
  EXPECT_EQ(items.AddItems.count(AddrBytes(kA)), 0u);
  EXPECT_EQ(items.Nonce[creator], BigInt::FromUint64(5));

  TxCtrlRegistry reg;
  RegisterMultsignMakers(reg, node.env.LevelDB);
  auto bytes = t->Proto();
  ASSERT_TRUE(bytes);
  auto parsed = ParseTxBaseProto(0, &*bytes, &reg);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto* back = dynamic_cast<Tx_Multsign_Addr*>(parsed->get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->MultAddress, t->MultAddress);
  EXPECT_EQ(back->RandNum, t->RandNum);
  EXPECT_EQ(back->MultVins[1].Sign, "member");
  EXPECT_EQ(back->MultVins[1].Nonce, BigInt());
  EXPECT_EQ(back->Majority, 3u);
  EXPECT_EQ(back->Serialize(), t->Serialize());
  protos::TxMultsignPay other;
  other.TxBase.emplace().Type = cfg::Wallet_tx_type_multsign_pay;
  EXPECT_EQ(back->ConvertFrom(other), ErrTxTypeError);
  EXPECT_EQ(back->Majority, 3u);
}

// A node with a stored set of the three members, majority 2, and requests for payments from it.
struct MultFixture : ::testing::Test {
  Node node;
  TxCtrlRegistry reg;
  std::vector<std::string> members = Puks({0x41, 0x42, 0x43});
  AddressCoin multAddr;
  std::string multKey;

  void SetUp() override {
    RegisterMultsignMakers(reg, node.env.LevelDB);
    node.env.Registry = &reg;
    // The members are merged in the order in which the set lists them, and the result serves
    // twice: as the source of the address and as the public key in the input of each request.
    multKey = mergePublicKeys(BigInt::FromUint64(258), members);
    multAddr = node.keystore.Addr(multKey);
    protos::MultsignSet set;
    set.MultAddress = AddrBytes(multAddr);
    set.Puks = members;
    set.Majority = 2;
    SaveMultsignAddrSet(*node.env.LevelDB, set);
  }

  // An unsigned request with one input and an id already built. It costs the paying address 1700:
  // outputs of 1000 and 200 plus 500 gas. Without cosigners the set's members are listed in the
  // set's order; cls must be the type that T stands for.
  template <class T>
  std::shared_ptr<T> Request(uint64_t cls, std::vector<std::string> cosigners = {}) {
    auto t = std::make_shared<T>();
    // CheckLockHeight gets only a height, so the database it removes a lapsed request from has to
    // be handed over here.
    t->RequestStore = node.env.LevelDB;
    TxBase& b = t->Base();
    b.Type = cls;
    b.Vin_total = 1;
    Vin& in = b.Vin.emplace_back();
    in.Puk = multKey;
    in.Nonce = BigInt::FromUint64(3);
    b.Vout = {Out(1000, kA), Out(200, kB)};
    b.Vout_total = 2;
    b.Gas = 500;
    b.LockHeight = 1300;
    t->GetMultAddress() = multAddr;
    if (cosigners.empty()) cosigners = members;
    for (auto& p : cosigners) t->GetMultVins().emplace_back().Puk = p;
    t->BuildHash();
    return t;
  }
  // Member seed signs position i.
  void SignAt(MultsignTx& t, size_t i, uint8_t seed) {
    // The position is part of the signed bytes, so the signature verifies only at i, and only if
    // the key listed there is the one of seed. Some tests break one of the two on purpose.
    t.GetMultVins()[i].Sign = *t.GetSign(Key(seed).Prk(), i);
  }
};

TEST_F(MultFixture, PaymentBytesMatchTheGenerator) {
  auto g = Golden();
  for (uint64_t cls : {cfg::Wallet_tx_type_multsign_pay, cfg::Wallet_tx_type_multsign_name}) {
    std::string sec = cls == 45 ? "multsign_pay." : "multsign_name.";
    SCOPED_TRACE(sec);
    std::shared_ptr<MultsignTx> t;
    if (cls == 45) {
      t = Request<Tx_Multsign_Pay>(cls);
    } else {
      auto n = Request<Tx_Multsign_Name>(cls);
      n->Account = "team.wz";
      n->NetIds = {std::string(32, 'N')};
      n->NetIdsMerkleHash = std::string(4, '\x07');
      n->AddrCoins = {kB};
      n->AddrCoinsMerkleHash = std::string(4, '\x09');
      n->NameActionType = 1;
      t = n;
    }
    t->GetMultAddress() = kGoldenMult;
    t->Base().Hash.clear();
    t->BuildHash();
    EXPECT_EQ(Hex(t->Serialize()), Hex(g[sec + "tx_bytes"]));
    EXPECT_EQ(Hex(t->GetHash()), Hex(g[sec + "id"]));
    std::string id = t->GetHash();
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(Hex(*t->GetMultSignSerialize(i)), Hex(g[sec + "sign_bytes_" + std::to_string(i)]));
      SignAt(*t, i, kMembers[i]);
      EXPECT_EQ(Hex(t->GetMultVins()[i].Sign), Hex(g[sec + "sign_" + std::to_string(i)]));
    }
    EXPECT_FALSE(t->GetMultSignSerialize(3));
    // The members' signatures are now in place, and the id must come out the same: copies signed
    // by different members have to share one id to find each other in the store.
    t->Base().Hash.clear();
    t->BuildHash();
    EXPECT_EQ(t->GetHash(), id);
    EXPECT_EQ(Hex(id.substr(0, 8)), cls == 45 ? "2d00000000000000" : "2e00000000000000");
  }
}

TEST_F(MultFixture, PaymentCountsDistinctMembersAtTheirPositions) {
  struct Case {
    std::string name;
    std::vector<std::string> cosigners;
    std::vector<std::pair<size_t, uint8_t>> signs;  // position, signer seed
    std::string want;
  };
  // The set asks for two. A key 0x43 signature under the listed key 0x42 fails without ending the
  // count, so positions 0 and 2 still suffice. Key 0x50 signs correctly at its place but is not in
  // the set, and key 0x41 listed twice gives two good signatures of one member; both cases count
  // one.
  std::vector<Case> cases = {
      {"one member", {}, {{0, 0x41}}, "check signature not pass"},
      {"two members", {}, {{0, 0x41}, {2, 0x43}}, ""},
      {"invalid third does not stop the count", {}, {{0, 0x41}, {1, 0x43}, {2, 0x43}}, ""},
      {"outsider adds nothing",
       Puks({0x41, 0x50, 0x43}),
       {{0, 0x41}, {1, 0x50}},
       "check signature not pass"},
      {"a member listed twice counts once",
       Puks({0x41, 0x41, 0x43}),
       {{0, 0x41}, {1, 0x41}},
       "check signature not pass"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Request<Tx_Multsign_Pay>(45, c.cosigners);
    for (auto [i, seed] : c.signs) SignAt(*t, i, seed);
    Error e = t->CheckSign(node.env);
    EXPECT_EQ(e.Text(), c.want);
  }

  // A signature made for position 0 and placed at position 1 does not verify.
  auto moved = Request<Tx_Multsign_Pay>(45, Puks({0x41, 0x41, 0x43}));
  moved->GetMultVins()[1].Sign = *moved->GetSign(Key(0x41).Prk(), 0);
  SignAt(*moved, 2, 0x43);
  EXPECT_EQ(moved->CheckSign(node.env), cfg::ERROR_check_sign_not_pass);
  // Position 0 now holds a good signature of 0x41, which with 0x43 makes two; the bad one at
  // position 1 does no harm.
  SignAt(*moved, 0, 0x41);
  EXPECT_FALSE(moved->CheckSign(node.env));
}

TEST_F(MultFixture, PaymentRefusals) {
  auto memberInput = Request<Tx_Multsign_Pay>(45);
  // All three member signatures are good, but the input must carry the merged key, not the key of
  // a member.
  memberInput->Base().Vin[0].Puk = members[0];
  for (size_t i = 0; i < 3; i++) SignAt(*memberInput, i, kMembers[i]);
  EXPECT_EQ(memberInput->CheckSign(node.env), cfg::ERROR_check_sign_not_pass);

  // This request and those below carry no member signatures, yet get errors of their own, so these
  // checks come before the signatures are counted.
  auto noSet = Request<Tx_Multsign_Pay>(45);
  noSet->GetMultAddress() = kA;
  EXPECT_EQ(noSet->CheckSign(node.env), cfg::ERROR_tx_multaddr_not_found);

  auto big = Request<Tx_Multsign_Pay>(45);
  // No single output is above the coin total; the 1000 of the first output takes the sum above it.
  big->Base().Vout[1].Value = cfg::Mining_coin_total;
  EXPECT_EQ(big->CheckSign(node.env), cfg::ERROR_params_fail);
  auto timed = Request<Tx_Multsign_Pay>(45);
  timed->Base().Vout[1].FrozenHeight = cfg::Wallet_frozen_time_min;
  EXPECT_EQ(timed->CheckSign(node.env), ErrFrozenHeightOutOfRange);

  auto two = Request<Tx_Multsign_Pay>(45);
  two->Base().Vin.push_back(two->Base().Vin[0]);
  EXPECT_EQ(two->CheckSign(node.env), cfg::ERROR_pay_vin_too_much);
}

TEST_F(MultFixture, LapsedLockHeightRemovesThePendingRequest) {
  auto t = Request<Tx_Multsign_Pay>(45);
  t->Base().LockHeight = 1000;
  t->Base().Hash.clear();
  t->BuildHash();
  SignAt(*t, 0, 0x41);
  // One signature of two is too few, but the request is stored all the same to wait for the
  // others.
  EXPECT_EQ(t->HandleMultTx(node.env), cfg::ERROR_check_sign_not_pass);
  std::string key = std::string(cfg::DBKEY_multsign_request_tx) + t->GetHash();
  ASSERT_TRUE(node.env.LevelDB->Get(key).value().has_value());
  // A request is still good at its lock height of 1000 and lapses at 1001. The call that finds it
  // lapsed also deletes the stored copy.
  EXPECT_FALSE(t->CheckLockHeight(1000));
  EXPECT_FALSE(t->CheckLockHeight(0));
  EXPECT_EQ(t->CheckLockHeight(1001), cfg::ERROR_tx_lockheight);
  EXPECT_FALSE(node.env.LevelDB->Get(key).value().has_value());
}

TEST_F(MultFixture, MembersSigningApartAreMergedByTheRequestExchange) {
  auto first = Request<Tx_Multsign_Pay>(45);
  SignAt(*first, 0, 0x41);
  EXPECT_EQ(first->HandleMultTx(node.env), cfg::ERROR_check_sign_not_pass);
  // Both requests have the same fields and so the same id, under which the second finds the
  // signature the first left.
  auto second = Request<Tx_Multsign_Pay>(45);
  SignAt(*second, 2, 0x43);
  EXPECT_FALSE(second->HandleMultTx(node.env));
  EXPECT_FALSE(second->GetMultVins()[0].Sign.empty());

  auto items = second->CountTxItemsNew(node.env, 5);
  EXPECT_EQ(items.AddItems[AddrBytes(multAddr)][0], -1700);
  EXPECT_EQ(items.AddItems[AddrBytes(kA)][0], 1000);
}

TEST(MultsignName, MajorityPrinciple) {
  // The values follow 2n/3 in whole numbers plus one: for 4 members 8/3 gives 2, so 3 must sign;
  // for 100, 200/3 gives 66, so 67.
  std::map<uint64_t, uint64_t> want = {{2, 2}, {3, 3}, {4, 3}, {100, 67}};
  for (auto [n, m] : want) EXPECT_EQ(MultsignMajorityPrinciple(n), m) << n;
}

TEST_F(MultFixture, NameActionNeedsTwoThirdsAndTheNamesOwner) {
  auto name = [&](int64_t action, std::vector<uint8_t> signers = {0x41, 0x42, 0x43}) {
    auto t = Request<Tx_Multsign_Name>(46);
    t->Account = "team.wz";
    t->NameActionType = action;
    t->Base().Hash.clear();
    t->BuildHash();
    for (size_t i = 0; i < signers.size(); i++) SignAt(*t, i, signers[i]);
    return t;
  };
  // The set's majority of 2 plays no part: three members need all three.
  EXPECT_EQ(name(1, {0x41, 0x42})->CheckSign(node.env), cfg::ERROR_check_sign_not_pass);
  EXPECT_FALSE(name(1)->CheckSign(node.env));
  for (int64_t action : {2, 3, 4, 5}) {
    EXPECT_EQ(name(action)->CheckSign(node.env), cfg::ERROR_tx_check_fail) << action;
  }
  EXPECT_FALSE(name(9)->CheckSign(node.env));

  auto store = [&](const AddressCoin& owner, uint64_t height) {
    name::Nameinfo n;
    n.Name = "team.wz";
    n.Owner = owner;
    n.Height = height;
    ASSERT_FALSE(node.env.LevelTempDB->Set(std::string(cfg::Name) + "team.wz", *name::Proto(n)));
  };
  store(kA, 1);
  node.chain.height = 2;
  EXPECT_EQ(name(2)->CheckSign(node.env), cfg::ERROR_tx_check_fail);
  // A live name is not registered over; an expired one may be.
  EXPECT_EQ(name(1)->CheckSign(node.env), cfg::ERROR_tx_check_fail);
  // The name was stored at height 1, so by this height its validity has run out and it no longer
  // blocks a registration.
  node.chain.height = 1 + name::NameOfValidity;
  EXPECT_FALSE(name(1)->CheckSign(node.env));
  store(multAddr, 1);
  for (int64_t action : {2, 3, 4, 5}) EXPECT_FALSE(name(action)->CheckSign(node.env)) << action;

  auto reg1 = name(1);
  auto items = reg1->CountTxItemsNew(node.env, 5);
  EXPECT_EQ(items.AddItems[AddrBytes(multAddr)][0], -1700);
  // Registration takes 1000 + 200 + 500 from the paying address, and the outputs' receivers get no
  // entry; the action below costs the gas of 500 alone.
  EXPECT_EQ(items.AddItems.size(), 1u);
  EXPECT_EQ(name(3)->CountTxItemsNew(node.env, 5).AddItems[AddrBytes(multAddr)][0], -500);
}

TEST_F(MultFixture, NameActionBytesAndRecord) {
  auto t = Request<Tx_Multsign_Name>(46);
  t->NameActionType = 4;
  std::string s = t->Serialize();
  // The action is the last field, in eight little-endian bytes; a negative one is written in two's
  // complement, so -1 below becomes eight ff bytes.
  EXPECT_EQ(Hex(s.substr(s.size() - 8)), "0400000000000000");
  t->NameActionType = -1;
  s = t->Serialize();
  EXPECT_EQ(Hex(s.substr(s.size() - 8)), "ffffffffffffffff");
  std::string before = t->Serialize();
  t->NetIds = {std::string(32, 'M')};
  EXPECT_NE(t->Serialize(), before);
  t->Base().Hash.clear();
  t->BuildHash();
  SignAt(*t, 1, 0x42);
  auto bytes = t->Proto();
  ASSERT_TRUE(bytes);
  auto parsed = ParseTxBaseProto(0, &*bytes, &reg);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  auto* back = dynamic_cast<Tx_Multsign_Name*>(parsed->get());
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->NameActionType, -1);
  EXPECT_EQ(back->NetIds, t->NetIds);
  EXPECT_EQ(back->GetMultVins()[1].Sign, t->GetMultVins()[1].Sign);
  EXPECT_EQ(back->Serialize(), t->Serialize());
  EXPECT_EQ(back->GetHash(), t->GetHash());
  EXPECT_EQ(back->RequestStore, node.env.LevelDB);
  auto vo = back->GetVOJSON(node.env);
  EXPECT_EQ(vo["mult_address"], multAddr.B58String());
  EXPECT_EQ(vo["name_action_type"], -1);
  EXPECT_EQ(vo["mult_vins"].size(), 3u);
}

TEST_F(MultFixture, HistoryListsHeldOutputs) {
  auto t = Request<Tx_Multsign_Pay>(45);
  t->CountTxHistory(node.env, 9);
  EXPECT_TRUE(node.history.items.empty());
  node.keystore.AddPuk(Key(0x60).Puk());
  AddressCoin mine = node.keystore.Addr(Key(0x60).Puk());
  t->Base().Vout = {Out(1, mine), Out(2, kA), Out(3, mine)};
  t->CountTxHistory(node.env, 9);
  // One entry covers the whole transaction. It lists the held address once per output, so twice
  // here, and leaves out kA; the amounts 1 and 3 are not added up.
  ASSERT_EQ(node.history.items.size(), 1u);
  auto& h = node.history.items[0];
  EXPECT_TRUE(h.IsIn);
  EXPECT_EQ(h.Type, 45u);
  EXPECT_EQ(h.Value, 0u);
  EXPECT_EQ(h.Height, 9u);
  EXPECT_TRUE(h.InAddr.empty());
  EXPECT_EQ(h.OutAddr, (std::vector<AddressCoin>{mine, mine}));
}

}  // namespace
}  // namespace wuzo_chain::mining
