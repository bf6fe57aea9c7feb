#include "wuzo_chain/mining/transaction/default_mult_tx.h"

#include <gtest/gtest.h>

#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/testing/standins_testing.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {
namespace default_mult_tx_test {

namespace cfg = wuzo_chain::config;
using testing::Key;
using testing::Node;

const Error ErrTooFew = Error::New("too few member signatures");

// A multi-signature pay that needs every member's signature; member i signs the signing bytes
// of input 0 followed by the index.
class StandInMultPay : public Tx_Pay, public ConvertibleTx, public MultSigned {
 public:
  defaultMultTxImpl mult;

  DefaultMultTx& GetMultTx() override { return mult; }
  std::optional<std::string> GetMultSignSerialize(size_t member) override {
    if (member >= mult.MultVins.size()) return std::nullopt;
    return *base_.GetWaitSign(0) + std::to_string(member);
  }
  // Looks only for empty signatures and verifies none. That is enough here because the merge
  // empties a signature that fails to verify before this result counts, as
  // NothingVerifyingNothingStored shows.
  Error CheckSign(const TxEnv&) override {
    for (const auto& v : mult.MultVins) {
      if (v.Sign.empty()) return ErrTooFew;
    }
    return Error();
  }
  Result<std::string> Proto() override {
    protos::TxMultsignPay r;
    base_.ToRecord(r.TxBase.emplace());
    r.MultAddress = std::string(mult.MultAddress.Bytes().begin(), mult.MultAddress.Bytes().end());
    for (const auto& v : mult.MultVins) {
      protos::Vin& m = r.MultVins.emplace_back();
      m.Puk = v.Puk;
      m.Sign = v.Sign;
    }
    return r.Marshal();
  }
  Error ConvertFrom(const record::runtime::Record& rec) override {
    const auto& r = dynamic_cast<const protos::TxMultsignPay&>(rec);
    // The type is compared before anything is written, so a refused record leaves the object as it
    // was.
    if (r.GetTxBase().Type != cfg::Wallet_tx_type_multsign_pay) return ErrTxTypeError;
    base_ = TxBase::FromRecord(r.GetTxBase());
    const std::string& a = r.GetMultAddress();
    mult.MultAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
    for (const auto& m : r.MultVins) {
      // Inputs are appended, so the object must be a fresh one; a second conversion into it would
      // list the members twice.
      Vin& v = mult.MultVins.emplace_back();
      v.Puk = m.GetPuk();
      v.Sign = m.GetSign();
    }
    return Error();
  }
};

struct MultFixture : ::testing::Test {
  Node node;
  TxCtrlRegistry reg;
  Key members[3] = {Key(11), Key(12), Key(13)};
  AddressCoin multAddr = node.keystore.Addr(Key(10).Puk());
  std::string requestKey;

  void SetUp() override {
    reg.StoreMaker(cfg::Wallet_tx_type_multsign_pay,
                   [] { return std::make_shared<StandInMultPay>(); });
    node.env.Registry = &reg;
    protos::MultsignSet set;
    set.MultAddress = std::string(multAddr.Bytes().begin(), multAddr.Bytes().end());
    for (auto& k : members) set.Puks.push_back(k.Puk());
    std::string setKey(cfg::DBKEY_multsign_set);
    setKey.append(*set.MultAddress);
    ASSERT_TRUE(node.env.LevelDB->Set(setKey, *set.Marshal()).ok());
    // Make gives every request the same id, so this one key serves for all copies, whoever has
    // signed them.
    requestKey = std::string(cfg::DBKEY_multsign_request_tx) + Make({})->GetHash();
  }

  // The request with the given members signed, in the given key order.
  std::shared_ptr<StandInMultPay> Make(std::vector<int> signedBy,
                                       std::vector<int> order = {0, 1, 2}) {
    auto t = std::make_shared<StandInMultPay>();
    TxBase& b = t->Base();
    b.Type = cfg::Wallet_tx_type_multsign_pay;
    Vout& out = b.Vout.emplace_back();
    out.Value = 5;
    out.Address = multAddr;
    b.Vout_total = 1;
    b.Gas = 1;
    b.Hash = "the request's id";
    t->mult.MultAddress = multAddr;
    for (int i : order) t->mult.MultVins.emplace_back().Puk = members[i].Puk();
    // signedBy holds positions, not member numbers: with order {2, 0, 1}, position 0 is signed by
    // members[2]. The inputs must be listed first, because GetMultSignSerialize gives no bytes for
    // a position past the end of the list.
    for (int i : signedBy) {
      t->mult.MultVins[i].Sign = members[order[i]].Sign(*t->GetMultSignSerialize(i));
    }
    return t;
  }
  void Store(StandInMultPay& t) { ASSERT_TRUE(node.env.LevelDB->Set(requestKey, *t.Proto()).ok()); }
  std::shared_ptr<StandInMultPay> Stored() {
    auto v = node.env.LevelDB->Get(requestKey);
    if (!v || !*v) return nullptr;
    auto t = std::make_shared<StandInMultPay>();
    protos::TxMultsignPay r;
    EXPECT_TRUE(r.Unmarshal(std::string_view(**v)).ok());
    EXPECT_TRUE(t->ConvertFrom(r).ok());
    return t;
  }
  static std::vector<bool> SignedAt(StandInMultPay& t) {
    std::vector<bool> s;
    for (const auto& v : t.mult.MultVins) s.push_back(!v.Sign.empty());
    return s;
  }
};

TEST_F(MultFixture, MergesStoredSignaturesInPlace) {
  auto stored = Make({0, 2});
  Store(*stored);
  auto t = Make({1});
  EXPECT_TRUE(t->mult.HandleMultTx(node.env, *t).ok());
  EXPECT_EQ(SignedAt(*t), (std::vector<bool>{true, true, true}));
  EXPECT_EQ(t->mult.MultVins[0].Sign, stored->mult.MultVins[0].Sign);
  EXPECT_EQ(SignedAt(*Stored()), (std::vector<bool>{true, true, true}));
}

// Stored keys run 13, 11, 12 against 11, 12, 13 in the new copy, so no position holds the same key
// and none of the three stored signatures is taken over.
TEST_F(MultFixture, MembersInAnotherOrderMergeNothing) {
  Store(*Make({0, 1, 2}, {2, 0, 1}));
  auto t = Make({1});
  EXPECT_EQ(t->mult.HandleMultTx(node.env, *t), ErrTooFew);
  EXPECT_EQ(SignedAt(*t), (std::vector<bool>{false, true, false}));
}

TEST_F(MultFixture, InvalidSignaturesCountAsUnsigned) {
  auto stored = Make({0});
  Store(*stored);
  auto t = Make({1, 2});
  t->mult.MultVins[0].Sign = std::string(64, 'x');  // an own signature that does not verify
  EXPECT_TRUE(t->mult.HandleMultTx(node.env, *t).ok());
  EXPECT_EQ(t->mult.MultVins[0].Sign, stored->mult.MultVins[0].Sign);

  // A stored signature that does not verify is not taken either.
  auto forged = Make({});
  forged->mult.MultVins[1].Sign = members[1].Sign("something else");
  // Replaces the fully signed record the first half left under this key, which would have
  // completed u.
  Store(*forged);
  auto u = Make({0});
  EXPECT_EQ(u->mult.HandleMultTx(node.env, *u), ErrTooFew);
  EXPECT_EQ(SignedAt(*u), (std::vector<bool>{true, false, false}));
}

TEST_F(MultFixture, NothingVerifyingNothingStored) {
  auto t = Make({});
  t->mult.MultVins[2].Sign = members[0].Sign(*t->GetMultSignSerialize(2));  // the wrong key
  EXPECT_EQ(t->mult.HandleMultTx(node.env, *t), ErrTooFew);
  EXPECT_EQ(Stored(), nullptr);
  EXPECT_TRUE(t->mult.MultVins[2].Sign.empty());
}

TEST_F(MultFixture, RequestsAndTheirAnswers) {
  // Runs the task at once on the calling thread, so the multicast is over when RequestMultTx
  // returns and can be looked at without waiting.
  auto run = [](std::function<void()> f) { f(); };
  // Success: multicast as passed in, then the pool gets it.
  Store(*Make({0, 2}));
  auto t = Make({1});
  // Taken before the call, since the merge adds the signatures of positions 0 and 2 to t itself,
  // while the message sent carries only that of position 1.
  std::string asPassed = *t->Proto();
  EXPECT_TRUE(t->mult.RequestMultTx(node.env, t, run).ok());
  ASSERT_EQ(node.area.sent.size(), 1u);
  EXPECT_EQ(node.area.sent[0].first, cfg::MSGID_multicast_transaction);
  EXPECT_EQ(node.area.sent[0].second, asPassed);
  ASSERT_EQ(node.chain.added.size(), 1u);
  EXPECT_EQ(node.chain.added[0], t);

  // Too few signatures: success, stored and multicast, not pooled.
  node.area.sent.clear();
  // The first request left a complete record here; with it in place, few would be completed as
  // well.
  ASSERT_TRUE(node.env.LevelDB->Remove(requestKey).ok());
  auto few = Make({0});
  EXPECT_TRUE(few->mult.RequestMultTx(node.env, few, run).ok());
  EXPECT_EQ(node.area.sent.size(), 1u);
  EXPECT_EQ(node.chain.added.size(), 1u);
  EXPECT_NE(Stored(), nullptr);

  // A stored request that does not parse: pending, and it stays as it was.
  ASSERT_TRUE(node.env.LevelDB->Set(requestKey, "\x0a\xff").ok());
  auto p = Make({0});
  EXPECT_EQ(p->mult.RequestMultTx(node.env, p, run), cfg::ERROR_tx_multaddr_pending);
  EXPECT_EQ(**node.env.LevelDB->Get(requestKey), "\x0a\xff");

  // An address without a key set.
  auto lost = Make({0, 1, 2});
  // All three have signed and the unreadable record is still stored under the id, yet the answer
  // is that no set was found: the set is looked up before the stored copy is parsed.
  lost->mult.MultAddress = node.keystore.Addr(Key(99).Puk());
  EXPECT_EQ(lost->mult.RequestMultTx(node.env, lost, run), cfg::ERROR_tx_multaddr_not_found);
  EXPECT_EQ(node.chain.added.size(), 1u);

  // Without a starter nothing is sent, merged or pooled.
  node.area.sent.clear();
  auto unstarted = Make({0, 1, 2});
  // The empty braces stand for no starter. The unreadable record is still stored, yet the answer
  // is not pending, so the starter is checked before the merge.
  EXPECT_EQ(unstarted->mult.RequestMultTx(node.env, unstarted, {}), cfg::ERROR_params_fail);
  EXPECT_TRUE(node.area.sent.empty());
  EXPECT_EQ(node.chain.added.size(), 1u);
}

}  // namespace default_mult_tx_test
}  // namespace wuzo_chain::mining
