/*
 * Defines the error constants declared in errors.h, each as one object with a fixed message. Three
 * messages are put together from amounts in params.h, so a change there changes their text; the
 * rest are plain literals. The objects are built during static initialisation, whose order across
 * source files is not fixed, so the initialiser of a global elsewhere must not use them.
 */
#include "wuzo_chain/config/errors.h"

#include <string>

#include "wuzo_chain/config/params.h"

namespace wuzo_chain::config {

using platform::error::Error;

const Error ERROR_db_not_exist = Error::New("db key not find");
const Error ERROR_chain_sysn_block_fail = Error::New("sync fail,not find block");
const Error ERROR_chain_sync_block_timeout = Error::New("sync block timeout");
const Error ERROR_wait_msg_timeout = Error::New("wait message timeout");
const Error ERROR_not_font_witness = Error::New("not font witness");
const Error ERROR_advanced_by_build_block = Error::New("advanced by build block");
// Both deposit messages print the raw amount without conversion, and config_test compares them
// letter by letter, spelling included.
const Error ERROR_deposit_witness =
    Error::New("deposit shoud be:" + std::to_string(Mining_deposit));
const Error ERROR_deposit_free_gas =
    Error::New("deposit shoud be:" + std::to_string(FreeGasDeposit));
const Error ERROR_deposit_not_exist = Error::New("deposit not exist");
const Error ERROR_deposit_light_vote = Error::New("tx vote feild error");
const Error ERROR_vote_amount_error = Error::New("tx vote amount error");
const Error ERROR_rate_error = Error::New("reward rate error");
const Error ERROR_cancel_vote_too_often = Error::New("cancel vote too often");
const Error ERROR_role_type = Error::New("error role type");
const Error ERROR_not_enough = Error::New("balance is not enough");
const Error ERROR_token_not_enough = Error::New("token balance is not enough");
const Error ERROR_public_key_not_exist = Error::New("not find public key");
const Error ERROR_amount_zero = Error::New("Transfer amount cannot be 0");
const Error ERROR_tx_not_exist = Error::New("Transaction not found");
const Error ERROR_tx_lockheight = Error::New("Lock height error");
const Error ERROR_sign_fail = Error::New("Signature error");
const Error ERROR_check_sign_not_pass = Error::New("check signature not pass");
const Error ERROR_pay_vin_too_much = Error::New("vin too much");
const Error ERROR_pay_vout_too_much = Error::New("vout too much");
// The amount is divided by 100'000'000 in integers, so 100'000'000 prints as 1 and a remainder is
// dropped. No space precedes the number: the text ends in "least1".
const Error ERROR_name_deposit = Error::New("Domain name deposit is required at least" +
                                            std::to_string(Mining_name_deposit_min / 100'000'000));
const Error ERROR_get_sign_data_fail = Error::New("Error getting signed data");
const Error ERROR_params_not_enough = Error::New("params not enough");
const Error ERROR_params_fail = Error::New("params fail");
// Belongs to Witness_token_supply_min in config.h, which is 1.
const Error ERROR_token_min_fail = Error::New("params token min fail");
const Error ERROR_vote_reward_addr_disunity = Error::New("vote reward address disunity");
const Error ERROR_pay_nonce_is_nil = Error::New("nonce is nil");
const Error ERROR_addr_value_big = Error::New("The balance of the address is too large");
const Error ERROR_tx_nft_not_our_own = Error::New("The NFT not our own");
const Error ERROR_tx_check_fail = Error::New("tx check fail");
const Error ERROR_token_invalid_order_id = Error::New("token invalid order id");
const Error ERROR_tx_multaddr_not_found = Error::New("mult addr not found");
const Error ERROR_tx_multaddr_pending = Error::New("mult tx pending");
const Error ERROR_tx_gas_too_little = Error::New("tx gas too little");
const Error ERROR_tx_repeated_deposit = Error::New("repeated deposit");
const Error ERROR_tx_cancel_deposit_too_often = Error::New("cancel deposit too often");

}  // namespace wuzo_chain::config
