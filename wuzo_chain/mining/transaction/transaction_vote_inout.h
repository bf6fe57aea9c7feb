#pragma once

// The vote-in (class 7) that puts an amount under a community, vote or light-node role, and the
// vote-out (class 8) that withdraws it; the role rules they share with the revoke of a vote
// withdrawal.

#include <cstdint>
#include <memory>
#include <string_view>

#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::mining {

// "vote type error": a vote type outside 1 to 3 would register nothing and burn its amount.
extern const Error ErrVoteTypeError;

// The role rules of a vote of voteType by owner for vote at rate; value, when given, must be
// the amount the type asks for.
Error CheckVoteRoles(const TxEnv& env, uint16_t voteType, const AddressCoin& owner,
                     const AddressCoin& vote, uint16_t rate, const uint64_t* value);
// The vote-in's repeat rule for a transaction of class cls, owner and target, against the
// transactions of the same class in txs.
bool VoteRepeats(const TxEnv& env, uint64_t cls, uint16_t voteType, const AddressCoin& owner,
                 const AddressCoin& vote, TxItr* self, const std::vector<TxRef>& txs);
// ERROR_tx_check_fail unless the target of a type 1 or 2 vote is well formed.
Error CheckVoteTarget(const TxEnv& env, uint16_t voteType, const AddressCoin& vote);

// An empty owner pays the key store's first address. A null transaction and no error when every
// lock height was taken.
Result<std::shared_ptr<Tx_vote_in>> CreateTxVoteIn(const TxBuilder& b, uint16_t voteType,
                                                   uint16_t rate, const AddressCoin& vote,
                                                   const AddressCoin& owner, uint64_t amount,
                                                   uint64_t gas, std::string_view pwd,
                                                   std::string_view payload);
// The payload is not used.
Result<std::shared_ptr<Tx_vote_out>> CreateTxVoteOut(const TxBuilder& b, uint16_t voteType,
                                                     const AddressCoin& owner, uint64_t amount,
                                                     uint64_t gas, std::string_view pwd,
                                                     uint64_t frozenHeight,
                                                     std::string_view payload);

// The key store's first address, or none.
AddressCoin FirstKeystoreAddr(const TxEnv& env);

}  // namespace wuzo_chain::mining
