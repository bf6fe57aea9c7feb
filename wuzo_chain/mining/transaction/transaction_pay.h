#pragma once

// What the ledger's transaction types share beyond the common part: the id of a type, the
// bounds every check puts on outputs, and the gas-free rule.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// The type's class as 8 bytes little-endian, then the SHA3-256 of its serialised bytes.
std::string BuildTxHash(uint64_t cls, std::string_view serialized);

// ERROR_params_fail for an output above Mining_coin_total, or outputs and gas above it; summing
// under that bound cannot wrap.
Error CheckAmountBounds(const TxBase& base);

// The Ed25519 signature of msg by the key store's signer; none for an empty key or no bytes.
std::optional<std::string> SignBytes(std::span<const uint8_t> prk,
                                     const std::optional<std::string>& msg);

// The LimitCount of the sender's entry in the main chain's free-gas set, none without an entry.
using FreeGasLimit = std::function<std::optional<uint64_t>(const AddressCoin& sender)>;

// Whether tx is exempt from the minimum gas, and, when it is not, ERROR_tx_gas_too_little for
// gas below Wallet_tx_gas_min. env gives the settings and the main store.
std::pair<bool, Error> CheckTxFreeGas(const TxEnv& env, TxItr& tx, const FreeGasLimit& freeGas);

}  // namespace wuzo_chain::mining
