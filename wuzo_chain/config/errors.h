/*
 * Declares the errors as extern constants, so that the whole program shares one object for each.
 * Sharing matters because equality does not look at the message: an error newly made from the same
 * text is a different error. Code that reports one of these conditions must return the constant
 * itself, or a caller's comparison will miss it.
 */
#pragma once

// The chain's fixed errors; callers compare them by identity and report their text.

#include "platform/error/error.h"

namespace wuzo_chain::config {

// Each declaration needs its definition in errors.cc; one left out shows up only when a program
// that uses it is linked.
extern const platform::error::Error ERROR_db_not_exist;
extern const platform::error::Error ERROR_chain_sysn_block_fail;
extern const platform::error::Error ERROR_chain_sync_block_timeout;
extern const platform::error::Error ERROR_wait_msg_timeout;
extern const platform::error::Error ERROR_not_font_witness;
extern const platform::error::Error ERROR_advanced_by_build_block;
// The message of this error and the next contains an amount from params.h, so match on the
// constant and not on the wording.
extern const platform::error::Error ERROR_deposit_witness;
extern const platform::error::Error ERROR_deposit_free_gas;
extern const platform::error::Error ERROR_deposit_not_exist;
extern const platform::error::Error ERROR_deposit_light_vote;
extern const platform::error::Error ERROR_vote_amount_error;
extern const platform::error::Error ERROR_rate_error;
extern const platform::error::Error ERROR_cancel_vote_too_often;
extern const platform::error::Error ERROR_role_type;
extern const platform::error::Error ERROR_not_enough;
extern const platform::error::Error ERROR_token_not_enough;
extern const platform::error::Error ERROR_public_key_not_exist;
extern const platform::error::Error ERROR_amount_zero;
extern const platform::error::Error ERROR_tx_not_exist;
extern const platform::error::Error ERROR_tx_lockheight;
extern const platform::error::Error ERROR_sign_fail;
extern const platform::error::Error ERROR_check_sign_not_pass;
extern const platform::error::Error ERROR_pay_vin_too_much;
extern const platform::error::Error ERROR_pay_vout_too_much;
// Unlike the two deposit errors above, its message gives the amount in whole units of 100'000'000.
extern const platform::error::Error ERROR_name_deposit;
extern const platform::error::Error ERROR_get_sign_data_fail;
extern const platform::error::Error ERROR_params_not_enough;
extern const platform::error::Error ERROR_params_fail;
extern const platform::error::Error ERROR_token_min_fail;
extern const platform::error::Error ERROR_vote_reward_addr_disunity;
extern const platform::error::Error ERROR_pay_nonce_is_nil;
extern const platform::error::Error ERROR_addr_value_big;
extern const platform::error::Error ERROR_tx_nft_not_our_own;
extern const platform::error::Error ERROR_tx_check_fail;
extern const platform::error::Error ERROR_token_invalid_order_id;
extern const platform::error::Error ERROR_tx_multaddr_not_found;
extern const platform::error::Error ERROR_tx_multaddr_pending;
extern const platform::error::Error ERROR_tx_gas_too_little;
extern const platform::error::Error ERROR_tx_repeated_deposit;
extern const platform::error::Error ERROR_tx_cancel_deposit_too_often;

}  // namespace wuzo_chain::config
