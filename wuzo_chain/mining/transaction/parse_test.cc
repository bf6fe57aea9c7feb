#include <gtest/gtest.h>

#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/protos/tx_depos.rec.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/tx_pay.rec.h"
#include "wuzo_chain/protos/tx_reward.rec.h"
#include "wuzo_chain/protos/tx_vote.rec.h"

namespace wuzo_chain::mining {
namespace parse_test {

namespace cfg = wuzo_chain::config;

// A controller that parses only bytes beginning with "ok".
class StandInCtrl : public TxController {
 public:
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    return TxRef();
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO&) override { return Error(); }
  TxRef Factory() override { return std::make_shared<Tx_Pay>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override {
    // Matches the parser's rule that no bytes are no error. GetNewTransaction does not bring a
    // null this far, as it calls Factory instead.
    if (!bytes) return TxRef();
    if (bytes->rfind("ok", 0) != 0) return platform::error::Fail(Error::New("cannot decode"));
    auto tx = std::make_shared<Tx_Pay>();
    tx->SetPayload(*bytes);
    return tx;
  }
};

// A class-45 type filled by ConvertFrom.
class StandInMultPay : public Tx_Pay, public ConvertibleTx {
 public:
  Error ConvertFrom(const record::runtime::Record& rec) override {
    // A record of another type makes this reference cast throw std::bad_cast, so the maker must be
    // registered under the class whose record is TxMultsignPay.
    const auto& r = dynamic_cast<const protos::TxMultsignPay&>(rec);
    // Converted leaves this comparison to the type; without it the pay-class record in multWrong
    // would be accepted.
    if (r.GetTxBase().Type != cfg::Wallet_tx_type_multsign_pay) return ErrTxTypeError;
    base_ = TxBase::FromRecord(r.GetTxBase());
    multAddress = r.GetMultAddress();
    return Error();
  }
  std::string multAddress;
};

std::string Bytes(const record::runtime::Record& r) { return *r.Marshal(); }

protos::TxBase Common(uint64_t type) {
  protos::TxBase b;
  b.Type = type;
  b.Gas = 3;
  protos::Vin& in = b.Vin.emplace_back();
  in.Puk = std::string(32, 'p');
  // Read as big-endian, these bytes are 1 * 256 + 2 = 258, the nonce expected below.
  in.Nonce = std::string("\x01\x02", 2);
  return b;
}

TEST(ParseTxBaseProto, ClassesAndRefusals) {
  TxCtrlRegistry reg;
  reg.Store(cfg::Wallet_tx_type_address_bind, std::make_shared<StandInCtrl>());
  reg.StoreMaker(cfg::Wallet_tx_type_multsign_pay,
                 [] { return std::make_shared<StandInMultPay>(); });

  protos::TxVoteIn vote;
  vote.TxBase.emplace() = Common(cfg::Wallet_tx_type_vote_in);
  vote.Vote = "voted";
  // A bit above the low 16 makes the narrowing visible: 0x10002 becomes 2, and the rate 65537
  // becomes 1.
  vote.VoteType = 0x10002;
  vote.Rate = 65537;
  vote.VoteAddr = "not taken";
  protos::TxDepositIn deposit;
  deposit.TxBase.emplace() = Common(cfg::Wallet_tx_type_deposit_in);
  deposit.Rate = 65537;
  deposit.Puk = "dpuk";
  protos::TxReward reward;
  reward.TxBase.emplace() = Common(cfg::Wallet_tx_type_mining);
  reward.AllReward = 77;
  protos::TxReward noCommon;
  // TxBase stays unset, so Decode refuses this record under class 1 and also under class 0, where
  // the class would have come from it.
  noCommon.AllReward = 5;
  protos::TxMultsignPay mult;
  mult.TxBase.emplace() = Common(cfg::Wallet_tx_type_multsign_pay);
  mult.MultAddress = "maddr";
  protos::TxMultsignPay multWrong;
  multWrong.TxBase.emplace() = Common(cfg::Wallet_tx_type_pay);
  protos::TxDepositOut out;
  out.TxBase.emplace() = Common(cfg::Wallet_tx_type_deposit_out);

  const std::string voteB = Bytes(vote), empty, garbage = "\x0a\xff";
  // Classes are plain numbers here while the records use the named constants, so a constant whose
  // value changes makes rows fail.
  struct Case {
    const char* name;
    uint64_t cls;
    std::string bytes;
    Error want;  // empty: a transaction
  } cases[] = {
      {"vote under its class", 7, voteB, {}},
      {"vote through class 0", 0, voteB, {}},
      {"vote read as a pay", 4, voteB, ErrTxTypeError},
      {"no such class", 9, voteB, ErrUnknownTransactionType},
      {"controller cannot decode", 41, voteB, ErrUnknownTransactionType},
      {"controller decodes", 41, "ok!", {}},
      {"deposit", 2, Bytes(deposit), {}},
      {"deposit out", 3, Bytes(out), {}},
      {"reward", 1, Bytes(reward), {}},
      {"empty bytes, built-in class", 4, empty, ErrTxTypeError},
      {"empty bytes, registered class", 41, empty, ErrTxTypeError},
      {"empty bytes, class 0", 0, empty, ErrTxTypeError},
      {"no common part", 1, Bytes(noCommon), ErrTxTypeError},
      {"no common part, class 0", 0, Bytes(noCommon), ErrTxTypeError},
      {"maker's class", 45, Bytes(mult), {}},
      {"maker refuses another class", 45, Bytes(multWrong), ErrTxTypeError},
      {"no maker", 44, Bytes(mult), ErrUnknownTransactionType},
  };
  for (auto& c : cases) {
    auto got = ParseTxBaseProto(c.cls, &c.bytes, &reg);
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      // For vote bytes under class 41 the controller fails with its own message, but
      // GetNewTransaction reduces that to null and the parser answers ErrUnknownTransactionType.
      EXPECT_EQ(got.error(), c.want) << c.name;
    } else {
      // Testing *got as well matters, because a null transaction without an error is also a true
      // result.
      ASSERT_TRUE(got && *got) << c.name << ": " << (got ? "" : got.error().Text());
    }
  }
  // Codec errors come back as they are.
  auto bad = ParseTxBaseProto(4, &garbage, &reg);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error(), ErrTxTypeError);
  // No bytes: no transaction and no error, whatever the class.
  for (uint64_t cls : {0, 4, 9, 41}) {
    // The null test comes before the class is looked at, so even 9, which has no type, gives no
    // error.
    auto none = ParseTxBaseProto(cls, nullptr, &reg);
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
  }

  // The table has already asserted that these bytes parse, so the results from here on are
  // dereferenced without a check.
  auto v = ParseTxBaseProto(0, &voteB, &reg);
  auto* vin = dynamic_cast<Tx_vote_in*>(v->get());
  ASSERT_NE(vin, nullptr);
  EXPECT_EQ(vin->Vote.Bytes(), std::vector<uint8_t>({'v', 'o', 't', 'e', 'd'}));
  EXPECT_EQ(vin->VoteType, 2);
  EXPECT_EQ(vin->Rate, 1);
  EXPECT_EQ(vin->GetVin()[0].Nonce, BigInt(258));
  EXPECT_EQ(vin->GetGas(), 3u);

  std::string db = Bytes(deposit), rb = Bytes(reward);
  auto d = ParseTxBaseProto(2, &db, &reg);
  EXPECT_EQ(dynamic_cast<Tx_deposit_in*>(d->get())->Rate, 1);
  EXPECT_EQ(dynamic_cast<Tx_deposit_in*>(d->get())->Puk, "dpuk");
  auto r = ParseTxBaseProto(1, &rb, &reg);
  auto* rw = dynamic_cast<Tx_reward*>(r->get());
  ASSERT_NE(rw, nullptr);
  EXPECT_EQ(rw->AllReward, 77u);
  EXPECT_EQ(rw->GetVin()[0].Nonce, BigInt(0));  // a reward's nonce bytes are not read
  std::string mb = Bytes(mult);
  auto m = ParseTxBaseProto(45, &mb, &reg);
  EXPECT_EQ(dynamic_cast<StandInMultPay*>(m->get())->multAddress, "maddr");
}

TEST(TxCtrlRegistry, LookUps) {
  TxCtrlRegistry reg;
  auto swap = std::make_shared<StandInCtrl>();
  reg.Store(cfg::Wallet_tx_type_swap, swap);
  reg.Store(cfg::Wallet_tx_type_swap, std::make_shared<StandInCtrl>());  // kept as first stored
  EXPECT_EQ(GetTransactionCtrl(cfg::Wallet_tx_type_pay, &reg), nullptr);
  EXPECT_EQ(GetTransactionCtrl(cfg::Wallet_tx_type_swap, &reg), swap);
  // Null bytes ask the controller's Factory for a fresh object; given bytes go to ParseProto.
  EXPECT_NE(GetNewTransaction(cfg::Wallet_tx_type_swap, nullptr, &reg), nullptr);
  std::string bad = "no", good = "ok";
  EXPECT_EQ(GetNewTransaction(cfg::Wallet_tx_type_swap, &bad, &reg), nullptr);
  EXPECT_EQ(GetNewTransaction(cfg::Wallet_tx_type_swap, &good, &reg)->GetPayload(), "ok");
  EXPECT_EQ(GetNewTransaction(cfg::Wallet_tx_type_pay, nullptr, &reg), nullptr);
  // The process-wide registry stays empty until the types' packages fill it.
  EXPECT_EQ(GetTransactionCtrl(cfg::Wallet_tx_type_swap), nullptr);
}

// The process-wide registry is made with the makers of the classes that need no node, whatever
// else the program links.
TEST(ParseTx, ProcessRegistryStartsWithTheNodeFreeMakers) {
  for (uint64_t cls : {cfg::Wallet_tx_type_deposit_free_gas, cfg::Wallet_tx_type_revoke_deposit_out,
                       cfg::Wallet_tx_type_revoke_vote_out}) {
    TxMaker make = txCtrlMap().GetMaker(cls);
    ASSERT_TRUE(make) << cls;
    // Converted rejects an object that is not a ConvertibleTx, so a maker giving one would be of
    // no use to the parser.
    EXPECT_NE(dynamic_cast<ConvertibleTx*>(make().get()), nullptr) << cls;
  }
  EXPECT_FALSE(txCtrlMap().GetMaker(cfg::Wallet_tx_type_multsign_pay));  // needs a node's store
}

}  // namespace parse_test
}  // namespace wuzo_chain::mining
