#pragma once

// Pending revocations: a deposit or role withdrawal counted below its output's frozen height
// waits in the main store, keyed by its id and listed under that height, until it is revoked or
// its height is released.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wuzo_chain/mining/state/leveldb.h"
#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/protos/history_item.rec.h"

namespace wuzo_chain::mining {

// The revocation type code of a withdrawal: 1 witness deposit, 2 community deposit, 3 light-node
// deposit, 4 a light node's vote, 0 none.
int32_t RevokeTypeOf(uint64_t cls, uint16_t voteType);

// Stores the record of a Tx_deposit_out or Tx_vote_out with at least one output; any other
// transaction stores nothing.
void SaveRevokeDepositFrozenInfo(LevelDB& main, TxItr& tx, std::string_view name, uint16_t rate);
// None when absent, empty, unreadable or undecodable.
std::optional<protos::RevokeDepositInfo> GetRevokeDepositFrozenInfo(const LevelDB& main,
                                                                    std::string_view txid);
// Appends id to the list of height. A stored list that does not decode keeps the ids that did,
// so that the new one is still released.
void SaveRevokeDepositFrozenHashs(LevelDB& main, uint64_t height, std::string_view txid);
std::optional<std::vector<std::string>> GetRevokeDepositFrozenHashs(const LevelDB& main,
                                                                    uint64_t height);
// With ids: deletes their records and their list entries. Without: every listed record and the
// list.
void RemoveRevokeDepositFrozen(LevelDB& main, uint64_t height, const std::vector<std::string>& ids);

std::string RevokeInfoKey(std::string_view txid);
std::string RevokeHashsKey(uint64_t height);

}  // namespace wuzo_chain::mining
