// The reward of a finished election round (class 1): signed by the producer's coinbase key, no
// nonce, nothing debited; it pays through the balance effect only in the chain's first block.

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_reward.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

// The transaction id is part of the key, so GetBloom and SetBloom need the hash to be built
// beforehand.
std::string BloomKeyReward(std::string_view id) {
  std::string k(cfg::DBKEY_tx_bloom);
  k.append(id);
  return k;
}

}  // namespace

void Tx_reward::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_mining, Serialize());
}

// The total goes behind the base bytes as eight bytes. GetWaitSign adds the same tail, so the
// signature covers the total and the id changes with it.
std::string Tx_reward::Serialize() {
  std::string out = base_.Serialize();
  out.append(utils::Uint64ToBytes(AllReward));
  return out;
}

std::optional<std::string> Tx_reward::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) msg->append(utils::Uint64ToBytes(AllReward));
  return msg;
}

std::optional<std::string> Tx_reward::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error Tx_reward::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  // The reverse of the rule for a revoke: here a nonce other than zero is refused, though the
  // error is the same one.
  if (base_.Vin[0].Nonce.Sign() != 0) return cfg::ERROR_pay_nonce_is_nil;
  auto msg = GetWaitSign(0);
  if (env.PrintSerializeHex()) {
    if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
  }
  // The key, message and signature of the single input go straight to Ed25519; no address or
  // balance is consulted.
  if (!platform::crypto::Ed25519Verify(utils::String2bytes(base_.Vin[0].Puk),
                                       utils::String2bytes(*msg),
                                       utils::String2bytes(base_.Vin[0].Sign))) {
    return cfg::ERROR_sign_fail;
  }
  return CheckVoutFrozenHeight(base_.Vout);
}

TxItemCountMap Tx_reward::CountTxItemsNew(const TxEnv&, uint64_t height) {
  TxItemCountMap m;
  // Above height 1 the map stays empty, so the outputs change no balance through this path.
  if (height != 1) return m;
  for (const auto& v : base_.Vout) {
    std::string addr(utils::Bytes2string(v.Address.Bytes()));
    // Amounts are grouped by address and frozen height: outputs of 5 and 7 to one address with the
    // same frozen height become one entry of 12, while another height gets its own entry.
    m.AddItems[addr][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  }
  return m;
}

void Tx_reward::CountTxHistory(const TxEnv& env, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History) return;
  services::HistoryItem in;
  in.IsIn = true;
  in.Type = base_.Type;
  in.Txid = base_.Hash;
  in.Height = height;
  // One history item gathers the node's own output addresses, repeats included; a reward that pays
  // none of them leaves no item. A failed Add is ignored.
  for (const auto& v : base_.Vout) {
    if (ks->FindAddress(v.Address).second) in.OutAddr.push_back(v.Address);
  }
  if (!in.OutAddr.empty()) (void)env.History->Add(in);
}

// No store, a failed read and a missing entry all give an empty string, so a caller cannot tell
// them apart.
std::string Tx_reward::GetBloom() {
  if (!BloomStore) return {};
  auto v = BloomStore->Get(BloomKeyReward(base_.Hash));
  if (!v || !v->has_value()) return {};
  return **v;
}

void Tx_reward::SetBloom(std::string_view bloom) {
  if (BloomStore) (void)BloomStore->Set(BloomKeyReward(base_.Hash), bloom);
}

nlohmann::json Tx_reward::GetVOJSON(const TxEnv& env) {
  // The total appears twice in the JSON, once in the common reward field of the view and once
  // under AllReward.
  TxBaseVO vo = base_.ConversionVO(env);
  vo.Reward = AllReward;
  nlohmann::json j = vo;
  j["AllReward"] = AllReward;
  return j;
}

Result<std::string> Tx_reward::Proto() {
  protos::TxReward rec;
  protos::TxBase& b = rec.TxBase.emplace();
  base_.ToRecord(b);
  // The reward's record never carried these.
  b.GasUsed = 0;
  // The clearing works on the record's copies, so the outputs in base_ keep their domains.
  for (auto& v : b.Vout) {
    v.Domain.reset();
    v.DomainType = 0;
  }
  rec.AllReward = AllReward;
  return rec.Marshal();
}

}  // namespace wuzo_chain::mining
