/*
 * Drives the builders against an in-process test node and compares the exact refusal texts, the
 * broadcasts sent and the transactions offered to a recording pool. Fixture supplies accounts with
 * known roles, and each test adds the balances, light nodes or votes its cases need. Broadcasts
 * run inline, so the tests can read the results as soon as a builder returns, without waiting.
 * Amounts are in units, and the gas passed is 1000, so a deposit of D needs D + 1000.
 */
#include "wuzo_chain/mining/accounting/builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/testing/test_node.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/mining/transaction/vote_out_contract.h"

namespace wuzo_chain::mining {
namespace {

namespace cfg = wuzo_chain::config;
using platform::clock::testing::ManualClock;

constexpr uint64_t D = cfg::Mining_deposit;

// An empty Error becomes an empty string, so an expected "" in the tests means that the builder
// reported success.
std::string Text(const Error& e) { return e ? e.Text() : std::string(); }

// Used as the key for the balance manager's maps. It has to give the same bytes as the AddrKey
// that the builders look up with, or the stored entries would not be found.
std::string AddrBytes(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

// A pool that records what it is offered, how many broadcasts had gone out by then, and
// answers with a set verdict.
class RecordingPool final : public services::TransactionManager {
 public:
  explicit RecordingPool(testing::RecordingArea& area) : area_(area) {}
  Error AddTx(TxRef tx) override {
    // Guards the recorded lists during AddTx. The tests read them without the lock, which works
    // because the inline starter leaves no other task running.
    std::lock_guard lock(mu);
    offered.push_back(tx);
    // Kept index for index with offered: sentBefore[i] is the number of broadcasts recorded when
    // offered[i] arrived.
    sentBefore.push_back(area_.Sent().size());
    return verdict;
  }
  bool ExistTxByAddrTxid(TxItr&) override { return false; }

  std::mutex mu;
  Error verdict;
  std::vector<TxRef> offered;
  std::vector<size_t> sentBefore;

 private:
  testing::RecordingArea& area_;
};

// A node with the keys of seeds 1 (coinbase) to 4: seed 2 a witness candidate, seed 3 a
// community. Broadcasts run on the caller so they are recorded when a builder returns.
struct Fixture {
  // The order of the members matters: pool and b refer to parts of node, and node is made from
  // clock. Members are destroyed in reverse, so each goes before what it refers to.
  ManualClock clock;
  std::unique_ptr<testing::TestNode> node;
  std::shared_ptr<RecordingPool> pool;
  std::unique_ptr<TxBuilder> b;

  Fixture() {
    testing::TestNodeOptions o;
    o.seeds = {1, 2, 3, 4};
    node = std::move(*testing::TestNode::Make(clock, clock, o));
    pool = std::make_shared<RecordingPool>(node->Area());
    b = std::make_unique<TxBuilder>(TxBuilder{env(), bm().cacheTxlock, nullptr});
    // Seed 2 goes into the candidate set, seed 3 into the account state just below. VoteIn sees
    // both roles, while VoteInOld, which reads the candidate set's lists, does not see seed 3 as a
    // community.
    wb().addWitness(env(), std::string(reinterpret_cast<const char*>(Puk(2).data()), 32), D);
    (void)SetDepositCommunityAddr(node->LevelTempDB(), addr(3), cfg::Mining_vote);
  }
  // Returns the array by value, so a pointer from data() is good only within the expression that
  // calls this; the constructor copies the 32 bytes into a string in time.
  std::array<uint8_t, 32> Puk(uint8_t seed) { return testing::KeyFromSeed(seed).publicKey; }
  const TxEnv& env() { return node->Env(); }
  BalanceManager& bm() { return *node->LongChain().Balance; }
  WitnessBackup& wb() { return *node->LongChain().WitnessBackup; }
  AddressCoin addr(uint8_t seed) { return node->Keystore().Addr(seed); }
  // The result refers to the fixture's builder, chain and state, so it must not outlive the
  // fixture. Its starter calls the task at once on the calling thread.
  StakingBuilders builders() {
    return StakingBuilders{*b,
                           node->LongChain(),
                           node->State(),
                           &node->Context().Cvm(),
                           [](std::function<void()> f) { f(); },
                           pool.get()};
  }
  void fund(uint8_t seed, uint64_t value) {
    // A failed ASSERT leaves only this helper, not the test that called it; the test is marked
    // failed but runs on.
    ASSERT_FALSE(db::SetNotSpendBalance(node->LevelTempDB(), addr(seed), value));
  }
  // Sets the light role in the account state without any vote; a case that needs an earlier vote
  // calls votes as well.
  void light(uint8_t seed) {
    (void)SetDepositLightAddr(node->LevelTempDB(), addr(seed), cfg::Mining_light_min);
  }
  // Stores only the vote entry. The voter gets no light role from it, and the community is not
  // checked to be one.
  void votes(uint8_t seed, uint8_t community) {
    auto d = std::make_shared<DepositInfo>();
    d->WitnessAddr = addr(community);
    d->Value = 7;
    bm().depositVote.Store(AddrBytes(addr(seed)), d);
  }
};

TEST(StakingBuilders, DepositRefusalsAndBroadcastBeforeThePool) {
  Fixture f;
  auto s = f.builders();
  // One unit short is enough to be refused. The missing space in the expected text is how the
  // message is built.
  EXPECT_EQ(Text(s.DepositIn(D - 1, 1000, testing::kTestPassword, "w", 5)),
            "Deposit not less than1000000");
  EXPECT_EQ(Text(s.DepositOut("", 0, 1000, testing::kTestPassword, 0)), "I didn't pay the deposit");
  // Nothing to pay with: the constructor's error comes back unchanged.
  EXPECT_EQ(Text(s.DepositIn(D, 1000, testing::kTestPassword, "w", 5)), "balance is not enough");
  EXPECT_TRUE(f.node->Area().Sent().empty());

  // Exactly the deposit plus its gas, the least that lets the constructor succeed.
  f.fund(1, D + 1000);
  f.pool->verdict = Error::New("refused");
  // The pool is set to refuse, yet the builder returns no error, because DepositIn does not pass
  // the verdict on.
  EXPECT_EQ(Text(s.DepositIn(D, 1000, testing::kTestPassword, "w", 5)), "");
  ASSERT_EQ(f.pool->offered.size(), 1u);
  // The pool refused it, yet it was broadcast before the pool saw it, and stays locked.
  EXPECT_EQ(f.pool->sentBefore[0], 1u);
  auto sent = f.node->Area().Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, cfg::MSGID_multicast_transaction);
  TxRef tx = f.pool->offered[0];
  EXPECT_EQ(sent[0].second, *tx->Proto());
  EXPECT_EQ(tx->Class(), cfg::Wallet_tx_type_deposit_in);
  EXPECT_FALSE(tx->GetHash().empty());
  // The lock covers amount and gas together.
  EXPECT_EQ(f.bm().cacheTxlock.FindLockTotalByAddr(f.addr(1)).first, D + 1000);

  // An empty item is enough, as the builder only tests whether the pointer is set. Amount and gas
  // are unchanged, so the refusal comes from this alone.
  f.bm().nodeWitness = std::make_shared<TxItem>();
  EXPECT_EQ(Text(s.DepositIn(D, 1000, testing::kTestPassword, "w", 5)),
            "Deposit cannot be paid repeatedly");
}

TEST(StakingBuilders, RevokeDepositNeedsAWitnessWithdrawal) {
  Fixture f;
  auto s = f.builders();
  EXPECT_EQ(Text(s.RevokeDepositOut(0, 1000, "none", testing::kTestPassword, "", 0)),
            "invalid revoke tx");
  protos::RevokeDepositInfo r;
  // The record exists but is not of type 1, so the text differs from that for an unknown rid.
  r.Type = 2;
  r.Addr = AddrBytes(f.addr(1));
  r.Value = cfg::Mining_vote;
  ASSERT_FALSE(f.node->LevelDB().Set(RevokeInfoKey("vote"), *r.Marshal()));
  EXPECT_EQ(Text(s.RevokeDepositOut(0, 1000, "vote", testing::kTestPassword, "", 0)), "error txid");

  r.Type = 1;
  r.Value = D;
  r.Rate = 7;
  r.Name = "wit";
  ASSERT_FALSE(f.node->LevelDB().Set(RevokeInfoKey("wit"), *r.Marshal()));
  f.fund(1, D + 1000);
  // The amount, payload and rate given are not used: the record's are.
  EXPECT_EQ(Text(s.RevokeDepositOut(5, 1000, "wit", testing::kTestPassword, "x", 1)), "");
  ASSERT_EQ(f.pool->offered.size(), 1u);
  TxRef tx = f.pool->offered[0];
  EXPECT_EQ(tx->Class(), cfg::Wallet_tx_type_revoke_deposit_out);
  // The call passed 5 as amount, so finding D here shows that the value came from the record.
  EXPECT_EQ(tx->GetVout()[0].Value, D);
  EXPECT_EQ(tx->GetPayload(), "wit");

  // The record is still stored and valid, so the refusal comes from the deposit that now stands.
  f.bm().nodeWitness = std::make_shared<TxItem>();
  EXPECT_EQ(Text(s.RevokeDepositOut(0, 1000, "wit", testing::kTestPassword, "", 0)),
            "Deposit cannot be paid repeatedly");
}

TEST(StakingBuilders, VoteInChecks) {
  // One call of VoteIn. voter and target are seeds, and target 0 stands for an empty address;
  // state, when set, prepares the fixture before the call.
  struct Case {
    std::string name;
    std::function<void(Fixture&)> state;
    uint16_t type;
    uint16_t rate;
    uint8_t voter;
    uint8_t target;
    uint64_t amount;
    std::string want;  // empty: the checks pass and the vote is built
  };
  // Fills the community map with n entries under distinct keys, since the builder looks only at
  // the map's size.
  auto fill = [](size_t n) {
    return [n](Fixture& f) {
      for (size_t i = 0; i < n; i++) {
        f.bm().depositCommunity.Store("c" + std::to_string(i), std::make_shared<DepositInfo>());
      }
    };
  };
  // Seed 4 as a light node that already votes for seed 3, so that a repeated vote can be tried.
  auto lightVoting = [](Fixture& f) {
    f.light(4);
    f.votes(4, 3);
  };
  const uint64_t V = cfg::Mining_vote, L = cfg::Mining_light_min;
  for (const Case& c : std::vector<Case>{
           {"self", nullptr, 1, 0, 2, 2, V, "You can't vote for yourself"},
           {"rate 99", nullptr, 1, 99, 4, 2, V, ""},
           {"rate 100", nullptr, 1, 100, 4, 2, V, "The voting rate setting error"},
           {"community by a community", nullptr, 1, 0, 3, 2, V,
            "The voting address is already another role"},
           {"community for a non-witness", nullptr, 1, 0, 4, 3, V,
            "the voted address must be is witness"},
           {"community amount", nullptr, 1, 0, 4, 2, V - 1, "Community node deposit is 100000"},
           {"999 communities", fill(999), 1, 0, 4, 2, V, ""},
           {"1000 communities", fill(1000), 1, 0, 4, 2, V, "community node limit overflow"},
           {"vote by a witness", nullptr, 2, 0, 2, 3, 5,
            "The voting address is already another role"},
           {"vote by no light node", nullptr, 2, 0, 4, 3, 5, "Become a light node first"},
           {"vote for a witness", [](Fixture& f) { f.light(4); }, 2, 0, 4, 2, 5,
            "the voted address must be community nodes"},
           {"vote again for the same community, any amount", lightVoting, 2, 0, 4, 3, 1, ""},
           {"vote for another community",
            [](Fixture& f) {
              // The entry names seed 1 while the call votes for seed 3. The target passes as a
              // community, so the differing address is what gets refused.
              f.light(4);
              f.votes(4, 1);
            },
            2, 0, 4, 3, 1, "Cannot vote for multiple community nodes"},
           {"1000 lights of a community",
            [](Fixture& f) {
              f.light(4);
              // The list is only counted, so 1000 empty addresses will do. Seed 4 has no vote
              // entry here; with one, the cap would not be applied.
              f.bm().communityMapLights.Store(AddrBytes(f.addr(3)), std::vector<AddressCoin>(1000));
            },
            2, 0, 4, 3, 1, "light node limit overflow"},
           {"light by a community", nullptr, 3, 0, 3, 0, L,
            "The voting address is already another role"},
           {"light twice", [](Fixture& f) { f.light(4); }, 3, 0, 4, 0, L,
            "It's already a light node"},
           {"light amount", nullptr, 3, 0, 4, 0, L + 1, "Light node deposit is 1000"},
           {"light", nullptr, 3, 0, 4, 2, L, ""},
           {"type 4", nullptr, 4, 0, 4, 2, L, "Unrecognized voting type"},
       }) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so that roles, votes and offered transactions do not carry over.
    Fixture f;
    if (c.state) c.state(f);
    // Twice the largest deposit covers amount and gas in every row, so an expected refusal cannot
    // be mistaken for a lack of funds.
    f.fund(c.voter, 2 * V);
    AddressCoin target = c.target ? f.addr(c.target) : AddressCoin();
    auto s = f.builders();
    EXPECT_EQ(Text(s.VoteIn(c.type, c.rate, target, f.addr(c.voter), c.amount, 1000,
                            testing::kTestPassword, "p")),
              c.want);
    if (!c.want.empty()) {
      // A refusal has to come before Tail, so the pool must not have been offered anything.
      EXPECT_TRUE(f.pool->offered.empty());
      continue;
    }
    ASSERT_EQ(f.pool->offered.size(), 1u);
    EXPECT_EQ(f.pool->offered[0]->Class(), cfg::Wallet_tx_type_vote_in);
    EXPECT_EQ(f.node->Area().Sent().size(), 1u);
  }
}

TEST(StakingBuilders, VoteInOldAndRevokeVoteOutAndContractChecks) {
  Fixture f;
  auto s = f.builders();
  const std::string pwd(testing::kTestPassword);
  // The older rules read the candidate set's lists and skip the rate check.
  EXPECT_EQ(Text(s.VoteInOld(1, 100, f.addr(2), f.addr(2), 0, 1000, pwd, "")),
            "You can't vote for yourself");
  EXPECT_EQ(Text(s.VoteInOld(1, 0, f.addr(2), f.addr(4), 1, 1000, pwd, "")),
            "Community node deposit is 100000");
  // Seed 3 is a community only in the account state, which these rules do not read.
  EXPECT_EQ(Text(s.VoteInOld(1, 0, f.addr(2), f.addr(3), cfg::Mining_vote, 1000, pwd, "")),
            "balance is not enough");
  EXPECT_EQ(Text(s.VoteInOld(2, 0, f.addr(3), f.addr(4), 1, 1000, pwd, "")),
            "Become a light node first");
  EXPECT_EQ(Text(s.VoteInOld(3, 0, {}, f.addr(4), 1, 1000, pwd, "")), "Light node deposit is 1000");
  EXPECT_EQ(Text(s.VoteInOld(9, 0, {}, f.addr(4), 1, 1000, pwd, "")), "Unrecognized voting type");

  // Withdrawal revokes: the vote-in checks without the amounts, then the constructor's.
  EXPECT_EQ(Text(s.RevokeVoteOut(1, 100, f.addr(2), f.addr(4), 0, 1000, "r", pwd, "")),
            "The voting rate setting error");
  // An amount of 0 gets through the vote-in checks, where VoteIn would have asked for the full
  // deposit; the refusal is about the unknown rid.
  EXPECT_EQ(Text(s.RevokeVoteOut(1, 0, f.addr(2), f.addr(4), 0, 1000, "r", pwd, "")),
            "invalid revoke tx");
  EXPECT_EQ(Text(s.RevokeVoteOut(3, 0, f.addr(2), f.addr(3), 0, 1000, "r", pwd, "")),
            "The voting address is already another role");

  // Through the reward contract. Passing every check but with no contract address set.
  EXPECT_EQ(Text(s.VoteInContract(1, 0, f.addr(4), f.addr(4), 0, 1000, pwd, "", 1)),
            "You can't vote for yourself");
  EXPECT_EQ(Text(s.VoteInContract(0, 0, f.addr(2), f.addr(4), 0, 1000, pwd, "", 1)),
            "Unrecognized voting type");
  // The voter is a witness and the target is not one; the voter's role is checked first and
  // decides the text.
  EXPECT_EQ(Text(s.VoteInContract(1, 0, f.addr(3), f.addr(2), 0, 1000, pwd, "", 1)),
            "The voting address is already another role");
  EXPECT_EQ(Text(s.VoteInContract(1, 0, f.addr(3), f.addr(4), 0, 1000, pwd, "", 1)),
            "the voted address must be is witness");
  EXPECT_EQ(Text(s.VoteInContract(1, 0, f.addr(2), f.addr(4), 0, 1000, pwd, "", 1)),
            "Community node deposit is 100000");
  EXPECT_EQ(Text(s.VoteInContract(2, 0, f.addr(2), f.addr(4), 0, 1000, pwd, "", 1)),
            "the voted address is witness");
  // A plain vote has no fixed amount, so 12345 passes and only the contract address is lacking.
  // The error object itself is compared, not its text.
  EXPECT_EQ(s.VoteInContract(2, 0, f.addr(3), f.addr(4), 12345, 1000, pwd, "", 1),
            ErrRewardContractNotSet);
  EXPECT_EQ(Text(s.VoteInContract(3, 0, {}, f.addr(4), 1, 1000, pwd, "", 1)),
            "Light node deposit is 1000");
  // Not one call above got as far as Tail, so nothing was offered or broadcast.
  EXPECT_TRUE(f.pool->offered.empty());
  EXPECT_TRUE(f.node->Area().Sent().empty());
}

// A controller that builds a witness deposit, locked like every builder's transaction.
class DepositController final : public TxController {
 public:
  explicit DepositController(const TxBuilder& b) : b_(b) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t amount,
                        uint64_t gas, uint64_t, const std::string& pwd, const std::string&,
                        const std::vector<std::string>&) override {
    auto tx = CreateTxDepositIn(b_, amount, gas, pwd, "", 0);
    if (!tx) return platform::error::Fail(tx.error());
    return TxRef(*tx);
  }
  Error CheckMultiplePayments(TxItr&) override { return Error(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO&) override { return Error(); }
  TxRef Factory() override { return nullptr; }
  Result<TxRef> ParseProto(const std::string*) override { return TxRef(); }

 private:
  const TxBuilder& b_;
};

TEST(StakingBuilders, BuildOtherTx) {
  Fixture f;
  TxCtrlRegistry reg;
  // The controller builds with the fixture's TxBuilder, not with the b below. Both lock into the
  // same cacheTxlock, the chain's own, which is where BuildOtherTx removes a lock after a refusal.
  reg.Store(77, std::make_shared<DepositController>(*f.b));
  // A copy of the environment, so that the registry is set for this test's builder without
  // changing the node's own.
  TxEnv env = f.env();
  env.Registry = &reg;
  TxBuilder b{env, f.bm().cacheTxlock, nullptr};
  StakingBuilders s{b,
                    f.node->LongChain(),
                    f.node->State(),
                    nullptr,
                    [](std::function<void()> fn) { fn(); },
                    f.pool.get()};
  const std::string pwd(testing::kTestPassword);

  // Only class 77 is registered, so 78 finds no controller and nothing is built.
  EXPECT_EQ(s.BuildOtherTx(78, nullptr, nullptr, D, 1000, 0, pwd, "", {}).error(),
            ErrNoTxController);
  EXPECT_EQ(Text(s.BuildOtherTx(77, nullptr, nullptr, D, 1000, 0, pwd, "", {}).error()),
            "balance is not enough");

  f.fund(1, D + 1000);
  auto ok = s.BuildOtherTx(77, nullptr, nullptr, D, 1000, 0, pwd, "", {});
  ASSERT_TRUE(ok && *ok);
  // The caller gets the very object that the pool was offered, not a copy of it.
  EXPECT_EQ(f.pool->offered.back(), *ok);
  EXPECT_EQ(f.bm().cacheTxlock.FindLockTotalByAddr(f.addr(1)).first, D + 1000);

  // Refused: broadcast all the same, the lock taken back, the pool's reason wrapped.
  f.fund(1, 2 * (D + 1000));
  f.pool->verdict = Error::New("tx count limited");
  auto refused = s.BuildOtherTx(77, nullptr, nullptr, D, 1000, 0, pwd, "", {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(Text(refused.error()), "add other tx fail!: tx count limited");
  // One broadcast for the accepted transaction and one for the refused one.
  EXPECT_EQ(f.node->Area().Sent().size(), 2u);
  // Two locks would come to 2 * (D + 1000). Half of that shows that the refused transaction's lock
  // is gone and the first one's remains.
  EXPECT_EQ(f.bm().cacheTxlock.FindLockTotalByAddr(f.addr(1)).first, D + 1000);
}

}  // namespace
}  // namespace wuzo_chain::mining
