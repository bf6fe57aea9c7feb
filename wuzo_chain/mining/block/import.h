#pragma once

// Import of one block into the node's chain: from another node, from sync or from the store
// (AddBlockOther), or this node's own block (AddBlockSelf). A block is checked against the
// counted chain, the schedule and the co-signature quorum, placed in its slot, and only then
// stored; confirmed groups are counted.

#include "wuzo_chain/mining/block/placement.h"

namespace wuzo_chain::mining {

extern const Error ERROR_repeat_import_block;                 // "Repeat import block"
extern const Error ERROR_fork_import_block;                   // "The front block cannot be ..."
extern const Error ERROR_import_block_height_not_continuity;  // "Import block height ..."
extern const Error ERROR_not_strict_import_block;             // "Not strict import block"
extern const Error ERROR_swap_tx_check_fail;                  // "swap tx check fail"
extern const Error ERROR_import_block_illegal_tx;             // "import block illegal transaction"
// ERROR_import_block_illegal_tx with the reason after it; Is still finds the fixed error.
Error IllegalTxError(const std::string& why);
// Heads that say other than their ids: a count NTx, or a MerkleRoot, not that of Tx.
extern const Error ErrBlockNTx;         // "block transaction count differs from its ids"
extern const Error ErrBlockMerkleRoot;  // "block merkle root differs from its ids"
// A head dated more than one block time before its slot's start.
extern const Error ErrBlockTimeBeforeSlot;  // "block time before its slot"

// Refuses a head dated more than one block time before the start of slot, its own slot: the
// bound mirrors the one above (the clock plus one block time), so that a block's time, which
// contracts take as theirs, lies near its place in the schedule. Block 1 is exempt: its time is
// where the schedule starts.
Error CheckBlockTimeInSlot(ChainCore& c, const BlockHead& h, const Witness& slot);

// Takes the work-mode lock for writing around the import.
Error AddBlockOther(ChainCore& c, BlockHeadVORef bhvo);
// The caller holds the work-mode write lock; it is released here after the import.
Error AddBlockSelf(ChainCore& c, BlockHeadVORef bhvo);

// A block may only follow a block of a slot before its own in the same group, or an earlier
// group's.
Error strictAddBlock(ChainCore& c, const BlockHeadVO& bhvo);
// The block-wide checks beyond those of each transaction: the head's count and root of its ids,
// the transactions against the ids, and the swap receiver steps. Import refuses a block that
// fails them with ERROR_import_block_illegal_tx wrapped around the reason.
Error checkTxOfImportBlock(ChainCore& c, const BlockHeadVO& bhvo);
void cleanFork(ChainCore& c);
void CountBlackListNumber(ChainCore& c);
bool SnapshotExtraCondition(ChainCore& c);

}  // namespace wuzo_chain::mining
