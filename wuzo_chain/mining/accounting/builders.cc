/*
 * Runs each staking request through one sequence: check roles and limits, call the constructor for
 * that transaction class, reduce its outcome to an error or a transaction, then hash, broadcast
 * and submit it. A refused check returns before anything is built or sent. VoteIn and
 * RevokeVoteOut judge by GetAddrState and the balance manager's maps, while VoteInOld and
 * VoteInContract read the witness backup's lists, so the two groups can judge one address
 * differently. Except in BuildOtherTx, the pool's answer is dropped: an empty Error means the
 * transaction was built and offered, not that the pool took it.
 */
#include "wuzo_chain/mining/accounting/builders.h"

#include <memory>
#include <string>
#include <utility>

#include "quellnet/engine/panic.h"
#include "utils/bytes.h"
#include "utils/rand.h"
#include "utils/timefmt.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/mining/accounting/witness_backup.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/mining/transaction/transaction_vote.h"
#include "wuzo_chain/mining/transaction/transaction_vote_inout.h"
#include "wuzo_chain/mining/transaction/vote_out_contract.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
namespace pre = wuzo_chain::cvm::precompiled;

// Callers can compare a returned error with this object instead of matching its text, as
// BuildOtherTx hands it back unwrapped.
const Error ErrNoTxController = Error::New("no controller for this transaction class");

namespace {

// Amounts are held in units, 100,000,000 to the coin.
constexpr uint64_t kCoin = 100'000'000;

// The refusal texts carry the coin count straight after the words.
std::string Coins(std::string_view text, uint64_t amount) {
  // The division drops any fraction of a coin: 10,000,000,000,000 units print as 100000. No
  // separator is added, so a text that wants a space before the number has to end in one.
  return std::string(text) + std::to_string(amount / kCoin);
}

Error Refuse(std::string text) { return Error::New(std::move(text)); }

// These texts are shared by several builders so that the same refusal reads the same under both
// rule sets. The tests compare them letter by letter, so a change of wording has to be made there
// as well.
const char kPayFailure[] = "Failure to pay deposit";
const char kRepeated[] = "Deposit cannot be paid repeatedly";
const char kOtherRole[] = "The voting address is already another role";
const char kSelfVote[] = "You can't vote for yourself";
const char kUnknownType[] = "Unrecognized voting type";
const char kNotWitness[] = "the voted address must be is witness";
const char kNotCommunity[] = "the voted address must be community nodes";
const char kLightFirst[] = "Become a light node first";
const char kAlreadyLight[] = "It's already a light node";
const char kMultipleCommunities[] = "Cannot vote for multiple community nodes";

bool SameAddr(const AddressCoin& a, const AddressCoin& b) { return a.Bytes() == b.Bytes(); }

// The role checks VoteIn and RevokeVoteOut share; amounts only when checkAmount. target is
// emptied for a light-node deposit.
Error CheckVoteIn(const StakingBuilders& s, uint16_t voteType, uint16_t rate, AddressCoin& target,
                  const AddressCoin& addr, uint64_t amount, bool checkAmount) {
  // This comes before the switch empties target, so a light-node deposit that names the voter
  // itself as target is refused too.
  if (SameAddr(target, addr)) return Refuse(kSelfVote);
  // Rates 0 to 99 pass. The check applies to every vote type, including those whose amount is not
  // looked at.
  if (rate >= 100) return Refuse("The voting rate setting error");
  // As the cases below use them, the roles are 1 witness, 2 community, 3 light node and 4 none of
  // these.
  const int addrRole = GetAddrState(s.chain, s.b.env, addr);
  const int targetRole = GetAddrState(s.chain, s.b.env, target);
  BalanceManager& bm = *s.chain.Balance;
  switch (voteType) {
    case VOTE_TYPE_community:
      if (addrRole != 4) return Refuse(kOtherRole);
      if (targetRole != 1) return Refuse(kNotWitness);
      // The deposit has to match exactly; a larger amount is refused like a smaller one.
      if (checkAmount && amount != cfg::Mining_vote) {
        return Refuse(Coins("Community node deposit is ", cfg::Mining_vote));
      }
      // The size is taken before the new community joins, hence >=: with a limit of 1000, the call
      // passes at 999 entries and is refused at 1000.
      if (bm.depositCommunity.Size() >= cfg::Max_Community_Count) {
        return Refuse("community node limit overflow");
      }
      return Error();
    case VOTE_TYPE_vote: {
      if (addrRole == 1 || addrRole == 2) return Refuse(kOtherRole);
      if (addrRole == 4) return Refuse(kLightFirst);
      if (targetRole != 2) return Refuse(kNotCommunity);
      // Roles 1, 2 and 4 are gone by now, so the voter is a light node. depositVote is keyed by
      // the voter and its entry names the community voted for; a further vote has to go to that
      // same community.
      auto held = bm.depositVote.Load(AddrKey(addr));
      if (held && *held && !SameAddr((*held)->WitnessAddr, target)) {
        return Refuse(kMultipleCommunities);
      }
      // The cap concerns only voters with no vote entry yet. One that already votes for this
      // community may add to its vote even when the community is full.
      if (!held) {
        auto lights = bm.communityMapLights.Load(AddrKey(target));
        if (lights && lights->size() >= cfg::Max_Light_Count) {
          return Refuse("light node limit overflow");
        }
      }
      return Error();
    }
    case VOTE_TYPE_light:
      if (addrRole == 1 || addrRole == 2) return Refuse(kOtherRole);
      if (addrRole == 3) return Refuse(kAlreadyLight);
      // Clears the caller's copy, so the constructor gets an empty target whatever address was
      // passed in.
      target = AddressCoin();
      if (checkAmount && amount != cfg::Mining_light_min) {
        return Refuse(Coins("Light node deposit is ", cfg::Mining_light_min));
      }
      return Error();
    default:
      return Refuse(kUnknownType);
  }
}

// A constructor's outcome as the builders report it: its error, or the pay failure when it
// built nothing.
template <class T>
Result<TxRef> BuiltRef(Result<std::shared_ptr<T>> r) {
  // The constructor's own error goes out unchanged, so callers see texts such as "balance is not
  // enough". Success with a null pointer becomes the pay failure, which means a TxRef returned
  // from here is non-null and Tail can dereference it.
  if (!r) return platform::error::Fail(r.error());
  if (!*r) return platform::error::Fail(Refuse(kPayFailure));
  return TxRef(std::move(*r));
}

}  // namespace

void StakingBuilders::MulticastTx(const TxRef& tx) {
  // The task captures this bare pointer, so the area has to live until the task has run. With no
  // area, no starter or no transaction the call does nothing.
  services::Area* area = b.env.Area;
  if (!area || !start || !tx) return;
  // The bytes are taken before the pool may touch the transaction on this task.
  auto bytes = tx->Proto();
  utils::SpawnTask(
      [area, bytes = std::move(bytes)] {
        // The random part and the nanosecond time make a tag for this one task. The same tag must
        // go to AddRuntime and DelRuntime so that the two calls pair up.
        std::string tag = utils::GetRandomDomain() + utils::TimeFormatToNanosecondStr();
        quellnet::engine::AddRuntime(__FILE__, __LINE__, tag);
        if (bytes) (void)area->SendMulticastMsg(cfg::MSGID_multicast_transaction, *bytes);
        quellnet::engine::DelRuntime(__FILE__, __LINE__, tag);
      },
      start);
}

Error StakingBuilders::Tail(const TxRef& tx) {
  // The hash comes first, so that it is set both when MulticastTx takes the bytes and when the
  // pool receives the transaction. The broadcast is handed to start before AddTx is called;
  // whether it has been sent by then depends on how start runs its tasks.
  tx->BuildHash();
  MulticastTx(tx);
  return (pool ? *pool : chain.GetTransactionManager()).AddTx(tx);
}

Error StakingBuilders::DepositIn(uint64_t amount, uint64_t gas, std::string_view pwd,
                                 std::string_view payload, uint16_t rate) {
  // A set nodeWitness means this node's deposit already stands, and that is refused before the
  // amount is considered.
  if (chain.Balance->nodeWitness) return Refuse(kRepeated);
  // Only the exact deposit passes; a larger amount is refused with the same text.
  if (amount != cfg::Mining_deposit) {
    return Refuse(Coins("Deposit not less than", cfg::Mining_deposit));
  }
  auto tx = BuiltRef(CreateTxDepositIn(b, amount, gas, pwd, payload, rate));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::DepositOut(std::string_view addr, uint64_t amount, uint64_t gas,
                                  std::string_view pwd, uint64_t frozenHeight) {
  // The mirror of DepositIn's check: without a nodeWitness there is no deposit to withdraw.
  if (!chain.Balance->nodeWitness) return Refuse("I didn't pay the deposit");
  auto tx = BuiltRef(CreateTxDepositOut(b, addr, amount, gas, pwd, frozenHeight));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::RevokeDepositOut(uint64_t, uint64_t gas, std::string_view rid,
                                        std::string_view pwd, std::string_view, uint16_t) {
  // Without a LevelDB the record counts as not found, so the caller gets the same refusal as for
  // an unknown rid.
  auto rec = b.env.LevelDB ? GetRevokeDepositFrozenInfo(*b.env.LevelDB, rid) : std::nullopt;
  if (!rec) return Refuse("invalid revoke tx");
  // Type 1 marks the withdrawal of a witness deposit. Other kinds of withdrawal also leave a
  // record under their rid and have to be turned away here.
  if (rec->Type != 1) return Refuse("error txid");
  // Revoking the withdrawal puts the deposit back, so it is refused as a second payment when the
  // node already has one.
  if (chain.Balance->nodeWitness) return Refuse(kRepeated);
  // Value, name and rate are read from the record; the unnamed parameters are ignored, so a caller
  // cannot alter the terms of the deposit it restores.
  auto tx = BuiltRef(CreateTxRevokeDepositOut(b, rec->Value, gas, rid, pwd, rec->Name,
                                              static_cast<uint16_t>(rec->Rate)));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::VoteIn(uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
                              const AddressCoin& addr, uint64_t amount, uint64_t gas,
                              std::string_view pwd, std::string_view payload) {
  // A copy, because CheckVoteIn may empty it while witnessAddr is const. The constructor must be
  // given target, not witnessAddr.
  AddressCoin target = witnessAddr;
  if (Error e = CheckVoteIn(*this, voteType, rate, target, addr, amount, true)) return e;
  auto tx = BuiltRef(CreateTxVoteIn(b, voteType, rate, target, addr, amount, gas, pwd, payload));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::VoteInOld(uint16_t voteType, uint16_t rate, const AddressCoin& witnessAddr,
                                 const AddressCoin& addr, uint64_t amount, uint64_t gas,
                                 std::string_view pwd, std::string_view payload) {
  if (SameAddr(witnessAddr, addr)) return Refuse(kSelfVote);
  WitnessBackup& wb = *chain.WitnessBackup;
  const bool witness = wb.haveWitness(addr);
  // A null reference means that the voter is not on that list. The three answers stand in for the
  // single role number that CheckVoteIn uses.
  VoteScoreRef community = wb.haveCommunityList(addr);
  VoteScoreRef light = wb.haveLight(addr);
  AddressCoin target = witnessAddr;
  switch (voteType) {
    case VOTE_TYPE_community:
      if (light || witness) return Refuse(kOtherRole);
      // A community already tied to a witness is refused either way; the comparison only picks
      // which of the two texts it gets.
      if (community && community->Witness) {
        if (SameAddr(*community->Witness, witnessAddr)) return Refuse("Can't vote again");
        return Refuse("Cannot vote for multiple witnesses");
      }
      if (amount != cfg::Mining_vote) {
        return Refuse(Coins("Community node deposit is ", cfg::Mining_vote));
      }
      break;
    case VOTE_TYPE_vote: {
      if (community || witness) return Refuse(kOtherRole);
      if (!light) return Refuse(kLightFirst);
      // No earlier vote, or one for the same community, passes. The amount of such a vote is not
      // checked here.
      VoteScoreRef vote = wb.haveVoteList(addr);
      if (vote && vote->Witness && !SameAddr(*vote->Witness, witnessAddr)) {
        return Refuse(kMultipleCommunities);
      }
      break;
    }
    case VOTE_TYPE_light:
      if (community || witness) return Refuse(kOtherRole);
      if (light) return Refuse(kAlreadyLight);
      if (amount != cfg::Mining_light_min) {
        return Refuse(Coins("Light node deposit is ", cfg::Mining_light_min));
      }
      target = AddressCoin();
      break;
    default:
      return Refuse(kUnknownType);
  }
  auto tx = BuiltRef(CreateTxVoteIn(b, voteType, rate, target, addr, amount, gas, pwd, payload));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::RevokeVoteOut(uint16_t voteType, uint16_t rate,
                                     const AddressCoin& witnessAddr, const AddressCoin& addr,
                                     uint64_t amount, uint64_t gas, std::string_view rid,
                                     std::string_view pwd, std::string_view payload) {
  AddressCoin target = witnessAddr;
  // With checkAmount false the deposit amounts are not compared; amount goes on to the constructor
  // as given. Self-vote, rate, role and limit checks still apply.
  if (Error e = CheckVoteIn(*this, voteType, rate, target, addr, amount, false)) return e;
  auto tx = BuiltRef(
      CreateRevokeTxVoteOut(b, voteType, rate, target, addr, amount, gas, rid, pwd, payload));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::VoteOut(uint16_t voteType, const AddressCoin& addr, uint64_t amount,
                               uint64_t gas, std::string_view pwd, uint64_t frozenHeight,
                               std::string_view payload) {
  // No role check is made here; a refusal comes from the constructor and is returned as it is.
  auto tx = BuiltRef(CreateTxVoteOut(b, voteType, addr, amount, gas, pwd, frozenHeight, payload));
  if (!tx) return tx.error();
  (void)Tail(*tx);
  return Error();
}

Error StakingBuilders::VoteInContract(uint16_t voteType, uint16_t rate, const AddressCoin& voteTo,
                                      const AddressCoin& voter, uint64_t amount, uint64_t gas,
                                      std::string_view pwd, std::string_view name,
                                      uint64_t gasPrice) {
  if (SameAddr(voteTo, voter)) return Refuse(kSelfVote);
  // The range check lets the switch below treat its default branch as the light-node case. A new
  // vote type needs changes in both places.
  if (voteType < VOTE_TYPE_community || voteType > VOTE_TYPE_light) return Refuse(kUnknownType);
  WitnessBackup& wb = *chain.WitnessBackup;
  if (wb.haveWitness(voter)) return Refuse(kOtherRole);
  auto& cs = b.env.Settings->chain;
  pre::Bytes data;
  switch (voteType) {
    case VOTE_TYPE_community:
      if (!wb.haveWitness(voteTo)) return Refuse(kNotWitness);
      if (amount != cfg::Mining_vote) {
        return Refuse(Coins("Community node deposit is ", cfg::Mining_vote));
      }
      data = pre::BuildAddCommunityInput(cs, voteTo, rate, name);
      break;
    case VOTE_TYPE_vote:
      if (wb.haveWitness(voteTo)) return Refuse("the voted address is witness");
      data = pre::BuildAddVoteInput(cs, voteTo);
      break;
    default:
      if (amount != cfg::Mining_light_min) {
        return Refuse(Coins("Light node deposit is ", cfg::Mining_light_min));
      }
      data = pre::BuildAddLightInput(name);
      break;
  }
  // Without the contract's address the call would create a new contract.
  AddressCoin reward;
  if (cvm) reward = keystore::v2::coin_address::AddressFromB58String(cvm->RewardContract());
  // This comes after the vote checks, so a vote that breaks a rule reports that rule even when no
  // reward contract is set.
  if (reward.empty()) return ErrRewardContractNotSet;

  std::shared_ptr<Tx_Contract> tx;
  {
    // Holds the lock under the voter's address while the transaction is built, so builds that take
    // the same key run one after another. Other voters are not held up.
    auto unlock = state.createTxMutex.Lock(voter.B58String());
    auto built = CreateTxContractNew(
        b, &voter, &reward, amount, gas, 0, pwd,
        utils::Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())), "",
        cfg::NORMAL_CONTRACT, gasPrice, "");
    // Released before the outcome is examined, so the early return below cannot leave the voter
    // locked, and broadcast and submission run outside the lock.
    unlock();
    if (!built) return built.error();
    tx = std::move(*built);
  }
  // Success without a transaction is reported with its own error here, not with the pay failure
  // that BuiltRef would give.
  if (!tx) return ErrLockHeightsTaken;
  (void)Tail(tx);
  return Error();
}

Result<TxRef> StakingBuilders::BuildOtherTx(uint64_t cls, const AddressCoin* srcAddr,
                                            const AddressCoin* addr, uint64_t amount, uint64_t gas,
                                            uint64_t frozenHeight, std::string_view pwd,
                                            std::string_view comment,
                                            const std::vector<std::string>& params) {
  auto ctrl = GetTransactionCtrl(cls, b.env.Registry);
  if (!ctrl) return platform::error::Fail(ErrNoTxController);
  auto built = ctrl->BuildTx(&chain.Balance->otherDeposit, srcAddr, addr, amount, gas, frozenHeight,
                             std::string(pwd), std::string(comment), params);
  if (!built) return platform::error::Fail(built.error());
  TxRef tx = std::move(*built);
  if (!tx) return platform::error::Fail(Refuse(kPayFailure));
  // Here the pool's verdict does reach the caller, unlike in the other builders.
  if (Error e = Tail(tx)) {
    // Building locked the funds in this balance manager. Without this call they would stay locked
    // for a transaction that the caller is told has failed.
    chain.Balance->cacheTxlock.DelLockTx(b.env, *tx);
    return platform::error::Fail(platform::error::Wrap("add other tx fail!", e));
  }
  return tx;
}

}  // namespace wuzo_chain::mining
