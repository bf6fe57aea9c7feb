/*
 * Assigns every kind of stored record a fixed two-byte tag and lists all the tags once more in an
 * array that code can walk. The tags are views over string literals, so they need no start-up code
 * and stay valid for the whole run. All are two bytes long and all differ, so no tag is the
 * beginning of another and a scan over one tag cannot stray into the records of the next. Stored
 * records already carry these bytes, so changing a value makes the old ones unreachable, and a new
 * kind needs an unused pair.
 */
#pragma once

// The two-byte prefixes that begin every key the chain writes into its two stores. The first
// byte does not choose the store.

#include <string_view>

namespace wuzo_chain::config {

// The length is passed because the first byte is zero: built from the literal alone, the view
// would measure up to the first NUL and come out empty, as would every other tag starting with 00.
// For the same reason a key must be built from the view and its size, not from data() as a C
// string.
inline constexpr std::string_view DBKEY_BlockHead{"\x00\x01", 2};
inline constexpr std::string_view DBKEY_Block_tx{"\x00\x02", 2};
inline constexpr std::string_view Block_Highest{"\x00\x03", 2};
inline constexpr std::string_view BlockHeight{"\x00\x04", 2};
inline constexpr std::string_view DB_PRE_Tx_Not_Import{"\x00\x05", 2};
inline constexpr std::string_view EFFECTIVE_contract_count{"\x00\x06", 2};
inline constexpr std::string_view DBKEY_contract_source{"\x00\x07", 2};
inline constexpr std::string_view DBKEY_BLOCK_EVENT{"\x00\x08", 2};
inline constexpr std::string_view DBKEY_TxCONTRACT_GASUSED{"\x00\x09", 2};
inline constexpr std::string_view DBKEY_SPECIAL_CONTRACT{"\x00\x0A", 2};
// The second bytes are not consecutive: 0A is followed here by 0E. Compare a new tag with all the
// values instead of counting on from the line above.
inline constexpr std::string_view DBKEY_ERC20_CONTRACT{"\x00\x0E", 2};
inline constexpr std::string_view DBKEY_contract_abi{"\x00\x0F", 2};
// The digits are hexadecimal, so 10 is byte 16 and directly follows 0F, which is 15.
inline constexpr std::string_view DBKEY_contract_bin{"\x00\x10", 2};
inline constexpr std::string_view DBKEY_blockhead_bloom{"\x00\x11", 2};
inline constexpr std::string_view DBKEY_tx_bloom{"\x00\x12", 2};
inline constexpr std::string_view DBKEY_ERC721_CONTRACT{"\x00\x13", 2};
inline constexpr std::string_view DBKEY_ERC1155_CONTRACT{"\x00\x14", 2};
inline constexpr std::string_view DBKEY_INTERNAL_TX{"\x00\x15", 2};
// From here the first byte is 01. In byte order these tags come after all those with 00, and the
// second byte may repeat one used there: 00 02 and 01 02 are different tags.
inline constexpr std::string_view Name{"\x01\x02", 2};
inline constexpr std::string_view LEVELDB_Head_history_balance{"\x01\x03", 2};
inline constexpr std::string_view WitnessAddr{"\x01\x05", 2};
inline constexpr std::string_view TokenInfo{"\x01\x07", 2};
inline constexpr std::string_view DB_community_addr_hash{"\x01\x0A", 2};
inline constexpr std::string_view DBKEY_tx_blockhash{"\x01\x0B", 2};
inline constexpr std::string_view DBKEY_addr_value{"\x01\x0C", 2};
inline constexpr std::string_view DBKEY_community_reward{"\x01\x0D", 2};
inline constexpr std::string_view DBKEY_community_addr{"\x01\x0E", 2};
inline constexpr std::string_view DBKEY_vote_addr{"\x01\x0F", 2};
inline constexpr std::string_view DBKEY_deposit_witness_addr{"\x01\x10", 2};
inline constexpr std::string_view DBKEY_deposit_light_addr{"\x01\x11", 2};
inline constexpr std::string_view DBKEY_deposit_community_addr{"\x01\x12", 2};
inline constexpr std::string_view DBKEY_deposit_light_vote_value{"\x01\x13", 2};
inline constexpr std::string_view DBKEY_addr_nonce{"\x01\x14", 2};
inline constexpr std::string_view DBKEY_token_addr_value{"\x01\x15", 2};
inline constexpr std::string_view DBKEY_CONTRACT_OBJECT{"\x01\x16", 2};
inline constexpr std::string_view Address_history_tx{"\x01\x17", 2};
inline constexpr std::string_view Miner_history_tx{"\x01\x18", 2};
inline constexpr std::string_view DBKEY_snapshot{"\x01\x1B", 2};
inline constexpr std::string_view DBKEY_snapshot_height{"\x01\x1C", 2};
inline constexpr std::string_view DBKEY_addr_frozen_value{"\x01\x21", 2};
// Separate from DBKEY_addr_value, 01 22 against 01 0C, so an entry written under one is not found
// under the other.
inline constexpr std::string_view DBKEY_addr_value_big{"\x01\x22", 2};
inline constexpr std::string_view DBKEY_hash_key_block_height{"\x01\x23", 2};
inline constexpr std::string_view DBKEY_hash_key_nft_owner{"\x01\x25", 2};
inline constexpr std::string_view DBKEY_hash_key_addr_nft{"\x01\x26", 2};
inline constexpr std::string_view Address_history_custom_tx{"\x01\x2C", 2};
inline constexpr std::string_view DBKEY_token_addr_frozen_value{"\x01\x2D", 2};
inline constexpr std::string_view DBKEY_token_order{"\x01\x2F", 2};
inline constexpr std::string_view DBKEY_swap_tx{"\x01\x30", 2};
inline constexpr std::string_view DBKEY_swap_tx_pool{"\x01\x31", 2};
inline constexpr std::string_view DBKEY_address_tx_bind{"\x01\x32", 2};
inline constexpr std::string_view DBKEY_address_tx_frozen{"\x01\x33", 2};
inline constexpr std::string_view DBKEY_multsign_set{"\x01\x34", 2};
inline constexpr std::string_view DBKEY_multsign_request_tx{"\x01\x35", 2};
inline constexpr std::string_view DBKEY_address_free_gas_deposit{"\x01\x36", 2};
inline constexpr std::string_view DBKEY_revoke_deposit_frozen_info{"\x01\x37", 2};
inline constexpr std::string_view DBKEY_revoke_deposit_frozen_hashs{"\x01\x38", 2};

// Holds the tags in the order of their definitions. Nothing ties the two lists together: a
// constant added above is absent here until it is also entered by hand, and code that walks the
// array would pass over it without an error.
inline constexpr std::string_view kAllKeyPrefixes[] = {
    DBKEY_BlockHead,
    DBKEY_Block_tx,
    Block_Highest,
    BlockHeight,
    DB_PRE_Tx_Not_Import,
    EFFECTIVE_contract_count,
    DBKEY_contract_source,
    DBKEY_BLOCK_EVENT,
    DBKEY_TxCONTRACT_GASUSED,
    DBKEY_SPECIAL_CONTRACT,
    DBKEY_ERC20_CONTRACT,
    DBKEY_contract_abi,
    DBKEY_contract_bin,
    DBKEY_blockhead_bloom,
    DBKEY_tx_bloom,
    DBKEY_ERC721_CONTRACT,
    DBKEY_ERC1155_CONTRACT,
    DBKEY_INTERNAL_TX,
    Name,
    LEVELDB_Head_history_balance,
    WitnessAddr,
    TokenInfo,
    DB_community_addr_hash,
    DBKEY_tx_blockhash,
    DBKEY_addr_value,
    DBKEY_community_reward,
    DBKEY_community_addr,
    DBKEY_vote_addr,
    DBKEY_deposit_witness_addr,
    DBKEY_deposit_light_addr,
    DBKEY_deposit_community_addr,
    DBKEY_deposit_light_vote_value,
    DBKEY_addr_nonce,
    DBKEY_token_addr_value,
    DBKEY_CONTRACT_OBJECT,
    Address_history_tx,
    Miner_history_tx,
    DBKEY_snapshot,
    DBKEY_snapshot_height,
    DBKEY_addr_frozen_value,
    DBKEY_addr_value_big,
    DBKEY_hash_key_block_height,
    DBKEY_hash_key_nft_owner,
    DBKEY_hash_key_addr_nft,
    Address_history_custom_tx,
    DBKEY_token_addr_frozen_value,
    DBKEY_token_order,
    DBKEY_swap_tx,
    DBKEY_swap_tx_pool,
    DBKEY_address_tx_bind,
    DBKEY_address_tx_frozen,
    DBKEY_multsign_set,
    DBKEY_multsign_request_tx,
    DBKEY_address_free_gas_deposit,
    DBKEY_revoke_deposit_frozen_info,
    DBKEY_revoke_deposit_frozen_hashs,
};

}  // namespace wuzo_chain::config
