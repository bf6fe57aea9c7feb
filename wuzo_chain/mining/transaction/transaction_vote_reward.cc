// The vote reward (class 16): a payment that names the heights of the rewards it claims; the
// block accounting pays the community's rewards when it is counted.

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_vote_reward.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

void Tx_Vote_Reward::BuildHash() {
  // An existing hash is kept, so both heights must be set before the first call.
  if (base_.Hash.empty()) {
    base_.Hash = BuildTxHash(cfg::Wallet_tx_type_voting_reward, Serialize());
  }
}

// Start and end height close the hashed bytes, and GetWaitSign ends the signed bytes the same way.
// The two must keep this order, or signatures already made no longer match.
std::string Tx_Vote_Reward::Serialize() {
  std::string out = base_.Serialize();
  out.append(utils::Uint64ToBytes(StartHeight)).append(utils::Uint64ToBytes(EndHeight));
  return out;
}

std::optional<std::string> Tx_Vote_Reward::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) msg->append(utils::Uint64ToBytes(StartHeight)).append(utils::Uint64ToBytes(EndHeight));
  return msg;
}

std::optional<std::string> Tx_Vote_Reward::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error Tx_Vote_Reward::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  if (base_.Vout_total > cfg::Mining_pay_vout_max) return cfg::ERROR_pay_vout_too_much;
  // Without the common check the amounts must be bounded here, or the debit could wrap.
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  for (size_t i = 0; i < base_.Vin.size(); i++) {
    const Vin& in = base_.Vin[i];
    if (i > 0 && in.Puk != base_.Vin[0].Puk) return cfg::ERROR_vote_reward_addr_disunity;
    auto msg = GetWaitSign(i);
    if (env.PrintSerializeHex()) {
      if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
    }
    // Verification uses this class's own message with the heights at its end; the base's message
    // alone would not match what GetSign signed.
    if (!platform::crypto::Ed25519Verify(utils::String2bytes(in.Puk), utils::String2bytes(*msg),
                                         utils::String2bytes(in.Sign))) {
      return cfg::ERROR_sign_fail;
    }
  }
  return Error();
}

// Allows one claim per sender in a list: two claims with the same public key clash whatever
// heights they name, because the ranges are not compared. txs must hold only the other
// transactions, as this one is not passed over and would clash with itself. Without an input there
// is no sender to compare, and the answer is true.
bool Tx_Vote_Reward::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (base_.Vin.empty()) return true;
  for (const auto& t : txs) {
    if (!t || t->Class() != cfg::Wallet_tx_type_voting_reward || t->GetVin().empty()) continue;
    if (t->GetVin()[0].Puk == base_.Vin[0].Puk) return false;
  }
  return true;
}

nlohmann::json Tx_Vote_Reward::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["StartHeight"] = StartHeight;
  j["EndHeight"] = EndHeight;
  return j;
}

// A failure of Marshal reaches the caller through the result.
Result<std::string> Tx_Vote_Reward::Proto() {
  protos::TxVoteReward rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.StartHeight = StartHeight;
  rec.EndHeight = EndHeight;
  return rec.Marshal();
}

}  // namespace wuzo_chain::mining
