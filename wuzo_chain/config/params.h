/*
 * Collects the compile-time numbers that the chain's code shares: amounts, limits, heights,
 * intervals, message ids and class numbers. There are only constants here, so changing one takes a
 * rebuild of whatever uses it. Amounts, counts and heights are unsigned 64-bit, so a subtraction
 * that would fall below zero wraps to a huge number instead, while the times built on kSecond are
 * signed.
 */
#pragma once

// The chain's static parameters, class numbers and message ids, fixed for the life of the
// program. Durations are nanosecond counts.

#include <cstdint>

namespace wuzo_chain::config {

// Amounts, in units of 10^-8 coin.
inline constexpr uint64_t Mining_coin_total = 300'000'000'000'000'000;
// 10^14 units at 10^8 units per coin make 1,000,000 coins.
inline constexpr uint64_t Mining_deposit = 100'000'000'000'000;
// 10^13 units, which is 100,000 coins, a tenth of Mining_deposit.
inline constexpr uint64_t Mining_vote = 10'000'000'000'000;
// 10^11 units, which is 1,000 coins.
inline constexpr uint64_t Mining_light_min = 100'000'000'000;
// Exactly one coin.
inline constexpr uint64_t Mining_name_deposit_min = 100'000'000;
// 50 coins. The unit count no longer fits 32 bits, whose unsigned limit is 4,294,967,295.
inline constexpr uint64_t FreeGasDeposit = 5'000'000'000;
inline constexpr uint64_t DepositFreeGasLimitCount = 5;

// Gas, sizes and counts.
inline constexpr uint64_t Wallet_tx_gas_min = 500;
inline constexpr uint64_t DEFAULT_GAS_PRICE = 1;
inline constexpr uint64_t CVM_GAS_MAX = 1'200'000'000;
// Eight executions at CVM_GAS_MAX add up to 9.6 billion and stay within this; a ninth would bring
// 10.8 billion. Sums compared with it need 64 bits.
inline constexpr uint64_t BLOCK_TOTAL_GAS = 10'000'000'000;
inline constexpr uint64_t DefaultTxToken = 1'000;
inline constexpr uint64_t HandleTxTokens = 8'000'000;
// 2 * 1,024 * 1,024, so 2 MiB and not two million.
inline constexpr uint64_t Block_size_max = 2'097'152;
inline constexpr uint64_t Mining_pay_vin_max = 100;
inline constexpr uint64_t Mining_pay_vout_max = 10'000;
inline constexpr uint64_t MultsignSet_addrs_puk_min = 2;
inline constexpr uint64_t MultsignSet_addrs_puk_max = 100;
inline constexpr uint64_t Wallet_multsign_tx_min_majority = 1;
inline constexpr uint64_t Wallet_addr_tx_count_max = 64;
inline constexpr uint64_t Wallet_community_reward_max = 500;
inline constexpr uint64_t Wallet_balance_history = 10;
inline constexpr uint64_t Wallet_Memory_percentage_max = 90;
inline constexpr uint64_t Max_Community_Count = 1'000;
inline constexpr uint64_t Max_Light_Count = 1'000;
inline constexpr uint64_t Mining_block_hash_count = 100;

// Witnesses and groups.
inline constexpr uint64_t Witness_backup_max = 21;
inline constexpr uint64_t Witness_backup_reward_max = 40;
inline constexpr uint64_t Witness_backup_min = 1;
inline constexpr uint64_t Witness_backup_group = 60;
inline constexpr uint64_t Witness_backup_group_new = 60;
inline constexpr uint64_t Witness_Ave_Ratio = 30;
inline constexpr uint64_t Mining_group_min = 1;
inline constexpr uint64_t Mining_group_max = 3;
inline constexpr uint64_t HashCode = 22;
inline constexpr uint64_t NodeIDLevel = 256;

// Heights, intervals (in blocks unless a unit is given) and times.
inline constexpr int64_t kSecond = 1'000'000'000;
// One second per block lets block intervals be read as seconds: 300 blocks are five minutes.
inline constexpr int64_t Mining_block_time = kSecond;
inline constexpr uint64_t Mining_block_start_height = 1;
inline constexpr uint64_t Mining_group_start_height = 1;
// Ten minutes at one block per second.
inline constexpr uint64_t Mining_Reward_Interval = 600;
// At one block per second this is 27 hours, 46 minutes and 40 seconds.
inline constexpr uint64_t CancelVote_Interval = 100'000;
inline constexpr uint64_t SnapshotMinInterval = 613;
// 24 * 3,600 blocks, a day at Mining_block_time. The interval is counted in blocks, so with
// another block time the number would stay and the real duration would change.
inline constexpr uint64_t ResetFreeGasLimitCountInterval = 86'400;
// 14 * 86,400 blocks, two weeks at one block per second.
inline constexpr uint64_t CancelDepositFreeGasInterval = 1'209'600;
inline constexpr uint64_t Wallet_tx_lockHeight = 300;
inline constexpr uint64_t Wallet_tx_cancel_deposit_unlockHeight = 300;
// An hour at one block per second, twelve times Wallet_tx_lockHeight.
inline constexpr uint64_t Wallet_multsign_tx_min_lockHeight = 3'600;
inline constexpr uint64_t Block_confirm = 6;
inline constexpr uint64_t CloudStorage_Reward_Interval = 10;
inline constexpr uint64_t Deep_Cycle_Sync_Block_More_Length_client = 100;
inline constexpr uint64_t Deep_Cycle_Sync_Block_More_Length_server = 100;
inline constexpr uint64_t Wallet_sync_block_timeout = 10;
inline constexpr uint64_t Wallet_multicas_block_time = 20;
// 20 * 10^9 nanoseconds, too many for a 32-bit integer.
inline constexpr int64_t Mining_sync_timeout = 20 * kSecond;
inline constexpr int64_t Mining_community_reward_time = 60 * kSecond;
// About 33.3 milliseconds, so a loop that waits this long between steps makes about 30 steps a
// second.
inline constexpr int64_t Wallet_sync_block_interval_time = 33'333'333;
// One millisecond, about a thirty-third of the interval above.
inline constexpr int64_t Wallet_sync_block_interval_time_relax = 1'000'000;
// 72 hours. 72 * 3600 is computed first, as an int, and gives 259,200; the product with the 64-bit
// kSecond is 259,200 * 10^9, far beyond 32 bits.
inline constexpr int64_t Wallet_not_build_block_max = 72 * 3600 * kSecond;
inline constexpr uint64_t Wallet_frozen_time_min = 1'600'000'000;
// The heights from here to Store_name_new_height are zero. Heights are unsigned, so a test of the
// form height >= limit holds at every height, the very first included.
inline constexpr uint64_t Wallet_vote_start_height = 0;
inline constexpr uint64_t Mining_block_start_height_jump = 0;
inline constexpr uint64_t RandomHashHeightMin = 0;
inline constexpr uint64_t NextHashHeightMax = 0;
inline constexpr uint64_t ChainGCModeHeight = 0;
inline constexpr uint64_t Mining_witness_average_height = 0;
inline constexpr uint64_t Reward_witness_height = 0;
inline constexpr uint64_t Reward_witness_height_new = 0;
inline constexpr uint64_t Store_name_new_height = 0;
inline constexpr uint64_t Version_0 = 0;
inline constexpr uint64_t Version_1 = 1;
inline constexpr int ERROR_fail = 5005;

// Message ids whose numbers are fixed here; the others come with the chain core and the sync.
inline constexpr uint64_t MSGID_multicast_transaction = 10208;
inline constexpr uint64_t MSGID_multicast_find_witness = 10216;
// The holder's signed answer to 10216, sent to the asker alone.
inline constexpr uint64_t MSGID_multicast_find_witness_recv = 10217;
// The ids are not listed in numeric order, and those of block sync follow in a group of their own,
// so a new number has to be compared with both groups.
inline constexpr uint64_t MSGID_getBlockHeadVOMore = 10234;
inline constexpr uint64_t FUll_NODE_INLINE_MUTIL = 20318;
inline constexpr uint64_t MSGID_multicast_swap_transaction = 20322;
// The requests of block sync.
inline constexpr uint64_t MSGID_heightBlock = 10202;
inline constexpr uint64_t MSGID_getBlockHeadVO = 10206;
inline constexpr uint64_t MSGID_getUnconfirmedBlock = 10209;
inline constexpr uint64_t MSGID_getBlockLastCurrent = 10218;

// Kinds of contract.
enum ContractClass : int64_t {
  // The enum is unscoped with a 64-bit base, so its values convert to integers without a cast and
  // its names lie directly in the config namespace. A value-initialised ContractClass is this one.
  NORMAL_CONTRACT = 0,
  FAUCET_CONTRACT = 1,
  CLOUD_STORAGE_PROXY_CONTRACT = 2,
  // One above the last kind. A further kind would take 3 and move this to 4; the numbers before it
  // stay as they are.
  END_CONTRACT = 3,
};

// Class numbers of the transaction types; no class has the number 9.
inline constexpr uint64_t Wallet_tx_type_start = 0;
inline constexpr uint64_t Wallet_tx_type_mining = 1;
inline constexpr uint64_t Wallet_tx_type_deposit_in = 2;
inline constexpr uint64_t Wallet_tx_type_deposit_out = 3;
inline constexpr uint64_t Wallet_tx_type_pay = 4;
inline constexpr uint64_t Wallet_tx_type_account = 5;
inline constexpr uint64_t Wallet_tx_type_account_cancel = 6;
inline constexpr uint64_t Wallet_tx_type_vote_in = 7;
inline constexpr uint64_t Wallet_tx_type_vote_out = 8;
inline constexpr uint64_t Wallet_tx_type_token_publish = 10;
inline constexpr uint64_t Wallet_tx_type_token_payment = 11;
inline constexpr uint64_t Wallet_tx_type_spaces_mining_in = 12;
inline constexpr uint64_t Wallet_tx_type_spaces_mining_out = 13;
inline constexpr uint64_t Wallet_tx_type_spaces_use_in = 14;
inline constexpr uint64_t Wallet_tx_type_spaces_use_out = 15;
inline constexpr uint64_t Wallet_tx_type_voting_reward = 16;
inline constexpr uint64_t Wallet_tx_type_nft = 17;
inline constexpr uint64_t Wallet_tx_type_nft_exchange = 18;
inline constexpr uint64_t Wallet_tx_type_nft_destroy = 19;
// The constant that follows has the same value, so a switch can hold a case for only one of the
// two.
inline constexpr uint64_t Wallet_tx_type_contract = 20;
// Stands beside the contract class; the transaction record views tell contract calls by it.
inline constexpr uint64_t 仅用于交易记录判断展示 = 20;
inline constexpr uint64_t Wallet_tx_type_community_in = 21;
inline constexpr uint64_t Wallet_tx_type_community_out = 22;
inline constexpr uint64_t Wallet_tx_type_light_in = 23;
inline constexpr uint64_t Wallet_tx_type_light_out = 24;
inline constexpr uint64_t Wallet_tx_type_reward_C = 25;
inline constexpr uint64_t Wallet_tx_type_reward_L = 26;
inline constexpr uint64_t Wallet_tx_type_reward_W = 27;
inline constexpr uint64_t Wallet_tx_type_domain_register = 28;
inline constexpr uint64_t Wallet_tx_type_domain_renew = 29;
inline constexpr uint64_t Wallet_tx_type_domain_withdraw = 30;
inline constexpr uint64_t Wallet_tx_type_community_distribute = 31;
inline constexpr uint64_t Wallet_tx_type_subdomain_register = 32;
inline constexpr uint64_t Wallet_tx_type_subdomain_renew = 33;
inline constexpr uint64_t Wallet_tx_type_subdomain_withdraw = 34;
inline constexpr uint64_t Wallet_tx_type_l1_l2_transfer = 35;
inline constexpr uint64_t Wallet_tx_type_l2_l1_withdraw = 36;
inline constexpr uint64_t Wallet_tx_type_swap = 37;
inline constexpr uint64_t Wallet_tx_type_token_new_order = 38;
inline constexpr uint64_t Wallet_tx_type_token_swap_order = 39;
inline constexpr uint64_t Wallet_tx_type_token_cancel_order = 40;
inline constexpr uint64_t Wallet_tx_type_address_bind = 41;
inline constexpr uint64_t Wallet_tx_type_address_transfer = 42;
inline constexpr uint64_t Wallet_tx_type_address_frozen = 43;
inline constexpr uint64_t Wallet_tx_type_multsign_addr = 44;
inline constexpr uint64_t Wallet_tx_type_multsign_pay = 45;
inline constexpr uint64_t Wallet_tx_type_multsign_name = 46;
inline constexpr uint64_t Wallet_tx_type_deposit_free_gas = 47;
inline constexpr uint64_t Wallet_tx_type_revoke_deposit_out = 48;
inline constexpr uint64_t Wallet_tx_type_revoke_vote_out = 49;
// Lies above all the classes; the highest is 49, which leaves 50 to 99 free.
inline constexpr uint64_t Wallet_tx_type_end = 100;

}  // namespace wuzo_chain::config
