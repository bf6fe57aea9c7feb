/*
 * Feeds the 41 schema files of the chain's record package into the shared record registry, one
 * pair of calls per file. Within a pair the types go in ahead of the file that declares them, and
 * the pairs follow the byte order of the schema file names. This is not dependency order: the tx_
 * files import txbase.proto and still register before it. The registry test rebuilds the expected
 * sequence from the descriptors and compares it name by name, so a new schema needs its pair at
 * its sorted place here and its name in the test's list.
 */
#include "wuzo_chain/protos/register.h"

#include <mutex>

#include "wuzo_chain/protos/blockforwitness.rec.h"
#include "wuzo_chain/protos/blockhead.rec.h"
#include "wuzo_chain/protos/blockheadandtxs.rec.h"
#include "wuzo_chain/protos/blockheadandtxs_repeated.rec.h"
#include "wuzo_chain/protos/blocksign.rec.h"
#include "wuzo_chain/protos/chaininfo.rec.h"
#include "wuzo_chain/protos/erc20.rec.h"
#include "wuzo_chain/protos/getblockheadvomorerequest.rec.h"
#include "wuzo_chain/protos/history_item.rec.h"
#include "wuzo_chain/protos/nameinfo.rec.h"
#include "wuzo_chain/protos/payload.rec.h"
#include "wuzo_chain/protos/repeated_bytes.rec.h"
#include "wuzo_chain/protos/snapshot_account.rec.h"
#include "wuzo_chain/protos/snapshot_balancehistory.rec.h"
#include "wuzo_chain/protos/snapshot_contract.rec.h"
#include "wuzo_chain/protos/snapshot_orderbook.rec.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"
#include "wuzo_chain/protos/state_object.rec.h"
#include "wuzo_chain/protos/storepeer.rec.h"
#include "wuzo_chain/protos/subscribe.rec.h"
#include "wuzo_chain/protos/tx_address_bind.rec.h"
#include "wuzo_chain/protos/tx_address_frozen.rec.h"
#include "wuzo_chain/protos/tx_address_transfer.rec.h"
#include "wuzo_chain/protos/tx_contract.rec.h"
#include "wuzo_chain/protos/tx_depos.rec.h"
#include "wuzo_chain/protos/tx_deposit_free_gas.rec.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/tx_name.rec.h"
#include "wuzo_chain/protos/tx_nft.rec.h"
#include "wuzo_chain/protos/tx_nft_destroy.rec.h"
#include "wuzo_chain/protos/tx_nft_exchange.rec.h"
#include "wuzo_chain/protos/tx_pay.rec.h"
#include "wuzo_chain/protos/tx_reward.rec.h"
#include "wuzo_chain/protos/tx_swap.rec.h"
#include "wuzo_chain/protos/tx_token_order.rec.h"
#include "wuzo_chain/protos/tx_token_pay.rec.h"
#include "wuzo_chain/protos/tx_token_publish.rec.h"
#include "wuzo_chain/protos/tx_vote.rec.h"
#include "wuzo_chain/protos/tx_vote_reward.rec.h"
#include "wuzo_chain/protos/txbase.rec.h"
#include "wuzo_chain/protos/while_list_info.rec.h"

namespace wuzo_chain::protos {

void RegisterRecords() {
  static std::once_flag once;
  // Callers that arrive while the first one is still registering wait here until it has finished,
  // so none returns to a half-filled registry. If the body threw, the flag would stay unset and
  // the next call would run it again from the top.
  std::call_once(once, [] {
    // The first name this enters, protos.BlockForWitness, is where the registry test begins its
    // slice of the registration order.
    RegisterTypesBlockforwitness();
    RegisterFileBlockforwitness();
    RegisterTypesBlockhead();
    RegisterFileBlockhead();
    RegisterTypesBlockheadandtxs();
    RegisterFileBlockheadandtxs();
    // The dot in blockheadandtxs.proto sorts before the underscore in
    // blockheadandtxs_repeated.proto, so the shorter name goes first; tx_nft.proto and
    // tx_vote.proto lead their longer neighbours for the same reason.
    RegisterTypesBlockheadandtxsRepeated();
    RegisterFileBlockheadandtxsRepeated();
    RegisterTypesBlocksign();
    RegisterFileBlocksign();
    RegisterTypesChaininfo();
    RegisterFileChaininfo();
    RegisterTypesErc20();
    RegisterFileErc20();
    RegisterTypesGetblockheadvomorerequest();
    RegisterFileGetblockheadvomorerequest();
    RegisterTypesHistoryItem();
    RegisterFileHistoryItem();
    RegisterTypesNameinfo();
    RegisterFileNameinfo();
    RegisterTypesPayload();
    RegisterFilePayload();
    RegisterTypesRepeatedBytes();
    RegisterFileRepeatedBytes();
    RegisterTypesSnapshotAccount();
    RegisterFileSnapshotAccount();
    RegisterTypesSnapshotBalancehistory();
    RegisterFileSnapshotBalancehistory();
    RegisterTypesSnapshotContract();
    RegisterFileSnapshotContract();
    RegisterTypesSnapshotOrderbook();
    RegisterFileSnapshotOrderbook();
    // An underscore sorts before a lower-case letter, which puts the snapshot_ files ahead of this
    // one. The call enters 44 names, map entry types included.
    RegisterTypesSnapshotchain();
    RegisterFileSnapshotchain();
    RegisterTypesStateObject();
    RegisterFileStateObject();
    RegisterTypesStorepeer();
    RegisterFileStorepeer();
    RegisterTypesSubscribe();
    RegisterFileSubscribe();
    RegisterTypesTxAddressBind();
    RegisterFileTxAddressBind();
    RegisterTypesTxAddressFrozen();
    RegisterFileTxAddressFrozen();
    RegisterTypesTxAddressTransfer();
    RegisterFileTxAddressTransfer();
    RegisterTypesTxContract();
    RegisterFileTxContract();
    RegisterTypesTxDepos();
    RegisterFileTxDepos();
    RegisterTypesTxDepositFreeGas();
    RegisterFileTxDepositFreeGas();
    RegisterTypesTxMultsign();
    RegisterFileTxMultsign();
    RegisterTypesTxName();
    RegisterFileTxName();
    RegisterTypesTxNft();
    RegisterFileTxNft();
    RegisterTypesTxNftDestroy();
    RegisterFileTxNftDestroy();
    RegisterTypesTxNftExchange();
    RegisterFileTxNftExchange();
    RegisterTypesTxPay();
    RegisterFileTxPay();
    RegisterTypesTxReward();
    RegisterFileTxReward();
    RegisterTypesTxSwap();
    RegisterFileTxSwap();
    RegisterTypesTxTokenOrder();
    RegisterFileTxTokenOrder();
    RegisterTypesTxTokenPay();
    RegisterFileTxTokenPay();
    RegisterTypesTxTokenPublish();
    RegisterFileTxTokenPublish();
    RegisterTypesTxVote();
    RegisterFileTxVote();
    RegisterTypesTxVoteReward();
    RegisterFileTxVoteReward();
    // Follows every tx_ file because '_' sorts before 'b'.
    RegisterTypesTxbase();
    RegisterFileTxbase();
    // Has to stay last while the registry test ends its slice at while_list_info.proto; names
    // entered after it would fall outside the comparison.
    RegisterTypesWhileListInfo();
    RegisterFileWhileListInfo();
  });
}

}  // namespace wuzo_chain::protos
