/*
 * Builds the reward contract's call data for one of three vote types, wraps it in a contract
 * transaction from the voter, then hands the finished transaction to a multicast task and to the
 * pool. Creation runs under the voter's lock in the node state, so callers of this function with
 * the same voter build one after the other. An unknown type or a missing contract address ends the
 * call before that lock is taken.
 */
#include "wuzo_chain/mining/transaction/vote_out_contract.h"

#include "quellnet/engine/panic.h"
#include "utils/bytes.h"
#include "utils/rand.h"
#include "utils/timefmt.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/reward.h"
#include "wuzo_chain/cvm/vm_run.h"
#include "wuzo_chain/mining/transaction/transaction_contract.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
namespace pre = wuzo_chain::cvm::precompiled;

const Error ErrVoteOutContractType = Error::New("vote type must be 1, 2 or 3");
const Error ErrRewardContractNotSet = Error::New("reward contract not set");

Error VoteOutContract(const TxBuilder& b, NodeState& state, cvm::CvmNode& cvm,
                      const utils::TaskStarter& start, uint16_t voteType, const AddressCoin& voter,
                      uint64_t amount, uint64_t gas, std::string_view pwd, uint64_t gasPrice) {
  pre::Bytes data;
  switch (voteType) {
    case VOTE_TYPE_community:
      data = pre::BuildDelCommunity();
      break;
    case VOTE_TYPE_vote:
      // Only this call carries amount; the other two types ignore it.
      data = pre::BuildDelVote(BigInt::FromUint64(amount));
      break;
    case VOTE_TYPE_light:
      data = pre::BuildDelLight();
      break;
    default:
      return ErrVoteOutContractType;
  }
  const AddressCoin reward = keystore::v2::coin_address::AddressFromB58String(cvm.RewardContract());
  if (reward.empty()) return ErrRewardContractNotSet;

  std::shared_ptr<Tx_Contract> tx;
  {
    auto unlock = state.createTxMutex.Lock(voter.B58String());
    auto built = CreateTxContractNew(
        b, &voter, &reward, 0, gas, 0, pwd,
        utils::Hex(std::string_view(reinterpret_cast<const char*>(data.data()), data.size())), "",
        cfg::NORMAL_CONTRACT, gasPrice, "");
    // Released before the result is examined, so the error return below does not leave the voter
    // locked.
    unlock();
    if (!built) return built.error();
    tx = std::move(*built);
  }
  if (!tx) return ErrLockHeightsTaken;
  // The hash is built before the task and the pool share the transaction.
  tx->BuildHash();

  if (auto* area = b.env.Area; area && start) {
    // The task shares ownership of tx but holds only a plain pointer to the area, which must
    // outlive it.
    auto send = [area, tx] {
      std::string tag = utils::GetRandomDomain() + utils::TimeFormatToNanosecondStr();
      quellnet::engine::AddRuntime(__FILE__, __LINE__, tag);
      if (auto bytes = tx->Proto()) {
        (void)area->SendMulticastMsg(cfg::MSGID_multicast_transaction, *bytes);
      }
      quellnet::engine::DelRuntime(__FILE__, __LINE__, tag);
    };
    utils::SpawnTask(std::move(send), start);
  }
  if (b.env.Chain) (void)b.env.Chain->GetTransactionManager().AddTx(tx);
  return Error();
}

}  // namespace wuzo_chain::mining
