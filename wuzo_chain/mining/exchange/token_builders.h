#pragma once

// Building the token transactions on the owner's node: the gas payer's input and nonce, the
// payload, the search for a lock height whose id is not stored, and the pending entry of the
// payer, which every token builder shares. Owner and gas payer are one address: its key signs
// the base input and, for orders and cancels, the token input too.

#include <memory>
#include <string>
#include <vector>

#include "wuzo_chain/mining/exchange/token_controllers.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"

namespace wuzo_chain::mining {

// params: name, symbol, supply and decimal places in decimal, owner address text (empty: the
// coinbase). A supply of 2^64 or more is refused ("params fail"): the one token output holds
// 64 bits.
Result<TxRef> BuildTokenPublish(const TxBuilder& b, const AddressCoin* source, uint64_t gas,
                                const std::string& pwd, const std::string& comment,
                                const std::vector<std::string>& params);
// params: the token id in hex.
Result<TxRef> BuildTokenPay(const TokenContext& c, const TxBuilder& b, const AddressCoin* source,
                            const AddressCoin* dest, uint64_t amount, uint64_t gas,
                            uint64_t frozenHeight, const std::string& pwd,
                            const std::string& comment, const std::vector<std::string>& params);
// params: one JSON object {"ta_id", "tb_id" (hex), "ta_a", "tb_a" (numbers), "buy"}; the owner
// is the source address.
Result<TxRef> BuildTokenNewOrder(const TokenContext& c, const TxBuilder& b,
                                 const AddressCoin* source, uint64_t gas, const std::string& pwd,
                                 const std::string& comment,
                                 const std::vector<std::string>& params);
// params: one JSON object {"ids": [hex order ids]}; the owner is the source address.
Result<TxRef> BuildTokenCancelOrder(const TokenContext& c, const TxBuilder& b,
                                    const AddressCoin* source, uint64_t gas, const std::string& pwd,
                                    const std::string& comment,
                                    const std::vector<std::string>& params);

// The price an order builder gives token B per unit of token A: B / A at the accuracy of token
// B's record (0 without one, 2 when it cannot be read).
Result<double> OrderPrice(const TxEnv& env, const std::string& tokenBID, const BigInt& a,
                          const BigInt& b);

}  // namespace wuzo_chain::mining
