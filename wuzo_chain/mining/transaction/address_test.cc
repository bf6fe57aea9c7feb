/*
 * Tests the three control transactions by which one address hands itself to another: binding,
 * freezing and paying from the bound address. Encodings are compared with a golden file, and the
 * remaining tests follow one pattern: CheckAddressBind judges a transaction against the stored
 * state, Count then applies it, and later checks see the result. CheckRepeatedTx covers conflicts
 * between transactions of one list, which the stored state cannot show yet. A skipped Count
 * therefore changes the outcome of the steps after it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "platform/testenv/testenv.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/testing/ledger_testing.h"
#include "wuzo_chain/mining/transaction/transaction_address_bind.h"
#include "wuzo_chain/mining/transaction/transaction_address_frozen.h"
#include "wuzo_chain/mining/transaction/transaction_address_transfer.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using namespace testing;

// Reads pairs of a name and a hex string. A file that cannot be opened gives an empty map, which
// the caller asserts against before looking names up with operator[].
std::map<std::string, std::string> Golden() {
  std::ifstream in(platform::testenv::SourcePath("wuzo_chain/mining/testdata/control_txs.golden"));
  std::map<std::string, std::string> g;
  std::string name, hex;
  while (in >> name >> hex) g[name] = Unhex(hex);
  return g;
}

const AddressCoin kA = Addr(Range(1, 27));
const AddressCoin kB = Addr(Range(101, 127));

// A node whose controllers are registered; A (seed 1) and B (seed 2) are its addresses.
struct AddressFixture : ::testing::Test {
  Node node;
  // Declaration order matters: env and the addresses are initialised from node, and A, B and C
  // from the keys above them. env is a copy taken before SetUp, so assigning to a member of
  // node.env later does not reach it.
  std::shared_ptr<TxEnv> env = std::make_shared<TxEnv>(node.env);
  TxCtrlRegistry reg;
  Key a{1}, b{2}, c{3};
  AddressCoin A = node.keystore.Addr(a.Puk()), B = node.keystore.Addr(b.Puk()),
              C = node.keystore.Addr(c.Puk());

  void SetUp() override {
    RegisterAddressControllers(reg, env);
    node.env.Registry = &reg;
  }
  template <class T>
  std::shared_ptr<T> Tx(uint64_t cls, const Key& signer, std::function<void(T&)> fill,
                        std::vector<Vout> outs = {}) {
    auto t = Make<T>(cls, signer, 9, std::move(outs));
    t->Env = env;
    // The fields have to be filled before signing, because the signature covers them; a BindAddr
    // changed afterwards makes CheckSign fail, as the refusal test shows.
    fill(*t);
    return Signed(t, signer);
  }
  std::shared_ptr<TxAddressBind> Bind(const Key& signer, uint64_t type, const AddressCoin& addr) {
    return Tx<TxAddressBind>(cfg::Wallet_tx_type_address_bind, signer, [&](TxAddressBind& t) {
      t.BindType = type;
      t.BindAddr = addr;
    });
  }
  std::shared_ptr<TxAddressFrozen> Freeze(const Key& signer, uint64_t type,
                                          const AddressCoin& addr) {
    return Tx<TxAddressFrozen>(cfg::Wallet_tx_type_address_frozen, signer, [&](TxAddressFrozen& t) {
      t.FrozenType = type;
      t.FrozenAddr = addr;
    });
  }
  std::shared_ptr<TxAddressTransfer> Transfer(const Key& signer, const AddressCoin& from,
                                              std::vector<Vout> outs) {
    return Tx<TxAddressTransfer>(
        cfg::Wallet_tx_type_address_transfer, signer,
        [&](TxAddressTransfer& t) { t.PayAddress = from; }, std::move(outs));
  }
  // What the block pass does with a counted transaction.
  TxItemCountMap Count(TxItr& t) { return t.CountTxItemsNew(node.env, 1); }
  // A failed read and a missing key both print as absent, which no hex text can equal.
  std::string Hex2(const std::string& key) {
    auto v = node.env.LevelTempDB->Get(key);
    return v && *v ? Hex(**v) : "absent";
  }
};

TEST_F(AddressFixture, BytesSignatureAndIdMatchTheGenerator) {
  auto g = Golden();
  ASSERT_FALSE(g.empty());
  Key s(0x51);
  struct Case {
    std::string name;
    std::shared_ptr<AddressControlTx> tx;
    std::string prefix;
  };
  auto bind = Make<TxAddressBind>(41, s, 9, {Out(100, kA)});
  bind->BindType = 1;
  bind->BindAddr = kB;
  auto transfer = Make<TxAddressTransfer>(42, s, 9, {Out(100, kA)});
  transfer->PayAddress = kB;
  auto frozen = Make<TxAddressFrozen>(43, s, 9, {Out(100, kA)});
  frozen->FrozenAddr = kB;
  for (auto& c : std::vector<Case>{{"address_bind", bind, "2900000000000000"},
                                   {"address_transfer", transfer, "2a00000000000000"},
                                   {"address_frozen", frozen, "2b00000000000000"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Hex(*c.tx->GetWaitSign(0)), Hex(g[c.name + ".sign_bytes"]));
    auto sig = c.tx->GetSign(s.Prk(), 0);
    EXPECT_EQ(Hex(*sig), Hex(g[c.name + ".sign"]));
    c.tx->SetSign(0, *sig);
    EXPECT_EQ(Hex(c.tx->Serialize()), Hex(g[c.name + ".tx_bytes"]));
    c.tx->BuildHash();
    EXPECT_EQ(Hex(c.tx->GetHash()), Hex(g[c.name + ".id"]));
    // An id starts with the class as eight little-endian bytes: 41 is 0x29 and gives
    // 2900000000000000.
    EXPECT_EQ(Hex(c.tx->GetHash().substr(0, 8)), c.prefix);
    EXPECT_FALSE(c.tx->CheckSign(node.env));
    // The output of 100 is not part of the spend. The signer is charged just the fee, the same 500
    // that transactions without outputs cost in the tests below.
    EXPECT_EQ(c.tx->GetSpend(), 500u);

    auto bytes = c.tx->Proto();
    ASSERT_TRUE(bytes);
    auto parsed = ParseTxBaseProto(0, &*bytes, &reg);
    ASSERT_TRUE(parsed) << parsed.error().Text();
    EXPECT_EQ((*parsed)->Serialize(), c.tx->Serialize());
    EXPECT_EQ(dynamic_cast<AddressControlTx*>(parsed->get())->Env, env);
    auto ctrl = reg.GetTransactionCtrl(c.tx->Class());
    auto built = ctrl->BuildTx(nullptr, nullptr, nullptr, 1, 1, 0, "", "", {});
    EXPECT_TRUE(built && !*built);
    // No input is a successful result holding a null transaction, while undecodable input is an
    // error. The two checks look alike but test different levels of the result.
    EXPECT_FALSE(*ctrl->ParseProto(nullptr));
    std::string junk = "\xff";
    EXPECT_FALSE(ctrl->ParseProto(&junk));
  }
}

// The first three cases spoil one thing after signing; the last two are signed with an output
// amount or frozen height that sits exactly on a limit and is already refused.
TEST_F(AddressFixture, CheckSignRefusals) {
  auto two = Bind(a, 0, B);
  two->Base().Vin.push_back(two->Base().Vin[0]);
  EXPECT_EQ(two->CheckSign(node.env), cfg::ERROR_pay_vin_too_much);
  auto nonce = Bind(a, 0, B);
  nonce->Base().Vin[0].Nonce = BigInt();
  EXPECT_EQ(nonce->CheckSign(node.env), cfg::ERROR_pay_nonce_is_nil);
  auto moved = Bind(a, 0, B);
  moved->BindAddr = C;
  EXPECT_EQ(moved->CheckSign(node.env), cfg::ERROR_sign_fail);
  auto big = Transfer(b, A, {Out(cfg::Mining_coin_total, C)});
  EXPECT_EQ(big->CheckSign(node.env), cfg::ERROR_params_fail);
  auto timed = Transfer(b, A, {Out(1, C, cfg::Wallet_frozen_time_min)});
  EXPECT_EQ(timed->CheckSign(node.env), ErrFrozenHeightOutOfRange);
}

// The signer gives itself away: a signs, naming B, and from then on b controls A. Unbinding and
// freezing are therefore signed by b and name A. Type 0 binds, type 1 unbinds, and type 2 passes,
// costs the fee and writes nothing.
TEST_F(AddressFixture, BindUnbindAndTheirTexts) {
  std::string reverse = std::string(cfg::DBKEY_address_tx_bind) + AddrBytes(A);
  auto bind = Bind(a, 0, B);
  ASSERT_FALSE(bind->CheckAddressBind());
  auto items = Count(*bind);
  EXPECT_EQ(items.AddItems[AddrBytes(A)][0], -500);
  EXPECT_EQ(items.AddItems.size(), 1u);
  EXPECT_EQ(Hex2(reverse), Hex(AddrBytes(B)));
  EXPECT_TRUE(db::CheckAddressBind(*node.env.LevelTempDB, AddrBytes(B), AddrBytes(A)));

  // Bound already, whatever it names.
  EXPECT_EQ(Bind(a, 0, C)->CheckAddressBind(), ErrAddressAlreadyBind);
  EXPECT_EQ(Bind(c, 1, A)->CheckAddressBind(), ErrBindAddressMismatch);
  auto freeze = Freeze(b, 0, A);
  ASSERT_FALSE(freeze->CheckAddressBind());
  Count(*freeze);
  // Before the freeze c got the mismatch error for this same unbind, so the frozen state is tested
  // ahead of the controller. It also stops b, who has to unfreeze first.
  EXPECT_EQ(Bind(c, 1, A)->CheckAddressBind(), ErrBindAddressFrozen);
  EXPECT_EQ(Bind(b, 1, A)->CheckAddressBind(), ErrBindAddressFrozen);
  Count(*Freeze(b, 1, A));
  auto unbind = Bind(b, 1, A);
  ASSERT_FALSE(unbind->CheckAddressBind());
  Count(*unbind);
  EXPECT_EQ(Hex2(reverse), "absent");
  EXPECT_FALSE(db::CheckAddressBind(*node.env.LevelTempDB, AddrBytes(B), AddrBytes(A)));

  auto other = Bind(a, 2, B);
  EXPECT_FALSE(other->CheckAddressBind());
  EXPECT_EQ(Count(*other).AddItems[AddrBytes(A)][0], -500);
  EXPECT_EQ(Hex2(reverse), "absent");
  EXPECT_EQ(other->GetVOJSON(node.env)["bind_address"], B.B58String());
}

TEST_F(AddressFixture, FreezeTexts) {
  std::string marker = std::string(cfg::DBKEY_address_tx_frozen) + AddrBytes(A);
  EXPECT_EQ(Freeze(b, 0, A)->CheckAddressBind(), ErrBindAddressMismatch);
  Count(*Bind(a, 0, B));
  EXPECT_EQ(Freeze(b, 1, A)->CheckAddressBind(), ErrAlreadyUnfrozen);
  auto freeze = Freeze(b, 0, A);
  ASSERT_FALSE(freeze->CheckAddressBind());
  EXPECT_EQ(Count(*freeze).AddItems[AddrBytes(B)][0], -500);
  EXPECT_EQ(Hex2(marker), "01");
  EXPECT_TRUE(db::CheckAddressFrozenStatus(*node.env.LevelTempDB, A));
  EXPECT_EQ(Freeze(b, 0, A)->CheckAddressBind(), ErrAlreadyFrozen);
  // For a freeze the order is the other way round: c gets the mismatch error although A is already
  // frozen, and just the controller learns that it is.
  EXPECT_EQ(Freeze(c, 0, A)->CheckAddressBind(), ErrBindAddressMismatch);
  // A sends nothing of its own; B still pays from it.
  EXPECT_TRUE(Bind(a, 0, C)->CheckAddressFrozen(node.env));
  ASSERT_FALSE(db::SetNotSpendBalance(*node.env.LevelTempDB, A, 1000));
  EXPECT_FALSE(Transfer(b, A, {Out(100, C)})->CheckAddressBind());
  auto other = Freeze(b, 2, A);
  EXPECT_FALSE(other->CheckAddressBind());
  Count(*other);
  EXPECT_EQ(Hex2(marker), "01");
  Count(*Freeze(b, 1, A));
  EXPECT_EQ(Hex2(marker), "absent");
}

TEST_F(AddressFixture, TransferPaysFromTheBoundAddress) {
  EXPECT_EQ(Transfer(b, A, {Out(100, C)})->CheckAddressBind(), ErrBindAddressMismatch);
  Count(*Bind(a, 0, B));
  ASSERT_FALSE(db::SetNotSpendBalance(*node.env.LevelTempDB, A, 1000));
  // The output carries a frozen height of 700, and AddItems is keyed by address and then by
  // height, so C's 100 appears under 700 while the payments out of A and B stand under 0.
  auto t = Transfer(b, A, {Out(100, C, 700)});
  ASSERT_FALSE(t->CheckAddressBind());
  EXPECT_EQ(Transfer(c, A, {Out(100, C)})->CheckAddressBind(), ErrBindAddressMismatch);
  auto items = Count(*t);
  EXPECT_EQ(items.AddItems[AddrBytes(C)][700], 100);
  EXPECT_EQ(items.AddItems[AddrBytes(A)][0], -100);
  EXPECT_EQ(items.AddItems[AddrBytes(B)][0], -500);
  EXPECT_EQ(items.Nonce[AddrBytes(B)], BigInt::FromUint64(9));
  auto self = Count(*Transfer(b, A, {Out(100, A)}));
  EXPECT_EQ(self.AddItems[AddrBytes(A)][0], 0);
  EXPECT_EQ(self.AddItems[AddrBytes(B)][0], -500);
  EXPECT_EQ(t->GetVOJSON(node.env)["pay_address"], A.B58String());

  // Only what A holds can leave it, counting the transfers before in the list.
  EXPECT_EQ(Transfer(b, A, {Out(600, C), Out(401, C)})->CheckAddressBind(),
            ErrTransferAboveBalance);
  EXPECT_FALSE(Transfer(b, A, {Out(1000, C)})->CheckAddressBind());
  auto first = Transfer(b, A, {Out(600, C)});
  auto second = Transfer(b, A, {Out(401, C)});
  auto fromB = Transfer(a, B, {Out(5000, C)});
  // A's stored balance is still 1000, as Count reports amounts without moving them. 600 + 401 =
  // 1001 is refused and 600 + 400 = 1000 passes; the 5000 paid from B does not count against A.
  EXPECT_FALSE(second->CheckRepeatedTx({first}));
  EXPECT_TRUE(second->CheckRepeatedTx({fromB, second}));
  EXPECT_TRUE(Transfer(b, A, {Out(400, C)})->CheckRepeatedTx({first, fromB}));
  // The sum of huge outputs saturates instead of wrapping under the balance.
  auto huge = Transfer(b, A, {Out(UINT64_MAX, C), Out(2, C)});
  // UINT64_MAX + 2 wraps to 1 in 64 bits, which would fit under the balance of 1000.
  EXPECT_FALSE(huge->CheckRepeatedTx({}));
}

TEST_F(AddressFixture, OneWriterPerAddressInAList) {
  auto bind = Bind(a, 0, B);
  struct Case {
    std::string name;
    TxRef other;
    bool repeat;
  };
  // The bind touches its signer A and its controller B, and a bind, unbind or freeze sharing
  // either of them conflicts with it. That is why freezing C counts: b signs it. A transfer leaves
  // bindings alone and may share a list.
  std::vector<Case> cases = {
      {"another bind by the same signer", Bind(a, 0, C), true},
      {"a bind naming the same controller", Bind(c, 0, B), true},
      {"an unbind of the signer", Bind(b, 1, A), true},
      {"a freeze of the signer", Freeze(b, 0, A), true},
      {"a freeze signed by the controller", Freeze(b, 0, C), true},
      {"unrelated addresses", Freeze(c, 0, kA), false},
      {"a transfer from the signer", Transfer(b, A, {Out(1, C)}), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bind->CheckRepeatedTx({c.other}), !c.repeat);
  }
  // A transaction finding itself in the list is no conflict, so the list may include the one being
  // checked.
  EXPECT_TRUE(bind->CheckRepeatedTx({bind}));
  EXPECT_FALSE(Freeze(b, 0, A)->CheckRepeatedTx({Freeze(b, 1, A)}));
}

}  // namespace
}  // namespace wuzo_chain::mining
