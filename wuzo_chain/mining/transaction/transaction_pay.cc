/*
 * Builds transaction ids, caps the sum of gas and outputs, signs prepared bytes and decides which
 * transactions may go below the minimum gas. A pay's id comes from its serialised bytes and stays
 * as first built. Its check settles the input count, nonce and declared output count first, then
 * hands over to the shared CheckBase, and looks for zero outputs last. The gas-free rule reads the
 * class, the first input's address and, for contract calls, the first output.
 */
#include "wuzo_chain/mining/transaction/transaction_pay.h"

#include "keystore/adapter/crypto/crypto.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/cvm/precompiled/erc20_payload.h"
#include "wuzo_chain/mining/state/leveldb.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

std::string BuildTxHash(uint64_t cls, std::string_view serialized) {
  std::string h = utils::Uint64ToBytes(cls);
  h.append(utils::Hash_SHA3_256(serialized));
  return h;
}

Error CheckAmountBounds(const TxBase& base) {
  uint64_t spend = base.Gas;
  if (spend > cfg::Mining_coin_total) return cfg::ERROR_params_fail;
  for (const auto& v : base.Vout) {
    // spend stays at or below the total, so this subtraction cannot wrap as a plain sum could:
    // outputs of 2^63 and 2^63+5 would add up to 5.
    if (v.Value > cfg::Mining_coin_total - spend) return cfg::ERROR_params_fail;
    spend += v.Value;
  }
  return Error();
}

std::optional<std::string> SignBytes(std::span<const uint8_t> prk,
                                     const std::optional<std::string>& msg) {
  if (prk.empty() || !msg) return std::nullopt;
  auto sig = keystore::adapter::crypto::Sign(
      prk, {reinterpret_cast<const uint8_t*>(msg->data()), msg->size()});
  if (sig.empty()) return std::nullopt;
  return std::string(sig.begin(), sig.end());
}

void Tx_Pay::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_pay, Serialize());
}

Error Tx_Pay::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total > cfg::Mining_pay_vout_max) return cfg::ERROR_pay_vout_too_much;
  if (Error e = base_.CheckBase(env)) return e;
  for (const auto& v : base_.Vout) {
    if (v.Value == 0) return cfg::ERROR_amount_zero;
  }
  return Error();
}

std::pair<bool, Error> CheckTxFreeGas(const TxEnv& env, TxItr& tx, const FreeGasLimit& freeGas) {
  uint64_t gas = tx.GetGas();
  bool enabled = env.Settings && env.Settings->EnableFreeGas.load();
  if (enabled && freeGas && !tx.GetVin().empty()) {
    const AddressCoin& sender = tx.GetVin()[0].GetPukToAddr(env);
    // Called only by the classes that can be exempt; a limit of 0 counts the same as no entry.
    auto limit = [&] {
      auto l = freeGas(sender);
      return l && *l != 0;
    };
    switch (tx.Class()) {
      case cfg::Wallet_tx_type_contract: {
        auto* c = dynamic_cast<Tx_Contract*>(&tx);
        if (c && c->Action != "create") {
          AddressCoin target = tx.GetVout().empty() ? AddressCoin() : tx.GetVout()[0].Address;
          std::string payload = tx.GetPayload();
          std::span<const uint8_t> p(reinterpret_cast<const uint8_t*>(payload.data()),
                                     payload.size());
          if (limit() && cvm::precompiled::IsErc20Transfer(p) && env.LevelDB) {
            // The exemption holds only for a transfer whose first output is the stored free-gas
            // address; with none stored, the call pays as usual.
            AddressCoin freeAddr = GetFreeGasAddr(*env.LevelDB);
            if (!freeAddr.empty() && freeAddr == target) return {true, Error()};
          }
        }
        break;
      }
      case cfg::Wallet_tx_type_pay:
      case cfg::Wallet_tx_type_multsign_pay:
      case cfg::Wallet_tx_type_address_transfer:
        if (limit()) return {true, Error()};
        break;
      default:
        break;
    }
  }
  // Reached by whatever is not exempt: gas 500 passes and 499 is refused, with the flag false
  // either way.
  if (gas >= cfg::Wallet_tx_gas_min) return {false, Error()};
  return {false, cfg::ERROR_tx_gas_too_little};
}

}  // namespace wuzo_chain::mining
