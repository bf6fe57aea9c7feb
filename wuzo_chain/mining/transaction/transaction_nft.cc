/*
 * Carries a token's id, owner, name, symbol and resources in a transaction that costs its sender
 * only gas. The same five fields go into the hash, the signing bytes and the record, so none can
 * change without changing the id and breaking the signature. CheckSign judges the transaction
 * alone, while CheckRepeatedTx compares it with others that touch the same token.
 */
#include "wuzo_chain/mining/transaction/transaction_nft.h"

#include <algorithm>

#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_nft.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

std::string Tx_nft::Serialize() {
  std::string out = base_.Serialize();
  // The same fields in the same order are appended in GetWaitSign; a field added to only one of
  // the two would be left out of either the id or the signature.
  out.append(NFT_ID).append(AddrKey(NFT_Owner)).append(NFT_name).append(NFT_symbol);
  out.append(NFT_resources);
  return out;
}

void Tx_nft::BuildHash() {
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(cfg::Wallet_tx_type_nft, Serialize());
}

std::optional<std::string> Tx_nft::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  if (msg) {
    msg->append(NFT_ID).append(AddrKey(NFT_Owner)).append(NFT_name).append(NFT_symbol);
    msg->append(NFT_resources);
  }
  return msg;
}

std::optional<std::string> Tx_nft::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error Tx_nft::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  // The declared output total must be 0, as the transaction moves a token and no coins.
  if (base_.Vout_total != 0) return cfg::ERROR_pay_vout_too_much;
  if (Error e = CheckAmountBounds(base_)) return e;
  if (Error e = CheckVoutFrozenHeight(base_.Vout)) return e;
  // Raw fields without lengths: a token id of another size, or a malformed owner, could trade
  // bytes with its neighbours and keep the id.
  if ((!NFT_ID.empty() && NFT_ID.size() != kTxIdSize) ||
      !WellFormedAddr(env.AddrPre(), NFT_Owner) || CheckVoutAddrs(env, base_)) {
    return cfg::ERROR_tx_check_fail;
  }
  return VerifyVinSigns(env, *this);
}

// Returns false on a conflict. An empty id names no existing token, so it can't clash; otherwise a
// token may be touched once among the given transactions, be it by this class, an exchange or a
// destruction.
bool Tx_nft::CheckRepeatedTx(const std::vector<TxRef>& txs) {
  if (NFT_ID.empty()) return true;
  for (const auto& t : txs) {
    // The list may contain this very transaction, which must not count as its own rival.
    if (!t || t.get() == this) continue;
    if (auto* n = dynamic_cast<Tx_nft*>(t.get()); n && n->Class() == cfg::Wallet_tx_type_nft) {
      if (!n->NFT_ID.empty() && n->NFT_ID == NFT_ID) return false;
    } else if (auto* x = dynamic_cast<Tx_nft_exchange*>(t.get())) {
      // An exchange involves two tokens, and a match on either side is a conflict.
      if (x->NFT_ID_Sponsor == NFT_ID || x->NFT_ID_Recipient == NFT_ID) return false;
    } else if (auto* d = dynamic_cast<Tx_nft_destroy*>(t.get())) {
      if (d->NFT_ID == NFT_ID) return false;
    }
  }
  return true;
}

TxItemCountMap Tx_nft::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  DebitSender(env, *this, base_.Gas, m);
  return m;
}

// Records the sending side only: if no input key is held here, nothing is added, even when the new
// owner's address is.
void Tx_nft::CountTxHistory(const TxEnv& env, uint64_t height) {
  auto* ks = env.Keystore();
  if (!ks || !env.History) return;
  services::HistoryItem h;
  h.Type = cfg::Wallet_tx_type_nft;
  h.Txid = base_.Hash;
  h.Height = height;
  for (const auto& v : base_.Vin) {
    auto [info, found] =
        ks->FindPuk({reinterpret_cast<const uint8_t*>(v.Puk.data()), v.Puk.size()});
    if (!found || !info) continue;
    // Several inputs may belong to one address, which is listed once.
    if (std::find(h.InAddr.begin(), h.InAddr.end(), info->Addr) == h.InAddr.end()) {
      h.InAddr.push_back(info->Addr);
    }
  }
  if (h.InAddr.empty()) return;
  // Just the first output supplies the address and value; without outputs both keep their
  // defaults.
  if (!base_.Vout.empty()) {
    h.OutAddr.push_back(base_.Vout[0].Address);
    h.Value = base_.Vout[0].Value;
  }
  (void)env.History->Add(h);
}

nlohmann::json Tx_nft::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  // The id is raw bytes, which JSON text can't hold as such, hence the hex form.
  j["NFT_ID"] = utils::Hex(NFT_ID);
  j["NFT_Owner"] = NFT_Owner.B58String();
  j["NFT_name"] = BytesAsText(NFT_name);
  j["NFT_symbol"] = BytesAsText(NFT_symbol);
  j["NFT_resources"] = BytesAsText(NFT_resources);
  return j;
}

Result<std::string> Tx_nft::Proto() {
  protos::TxNFT rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.ID = NFT_ID;
  // The owner is written in the same byte form that Serialize hashes.
  rec.Owner = AddrKey(NFT_Owner);
  rec.Name = NFT_name;
  rec.Symbol = NFT_symbol;
  rec.Resources = NFT_resources;
  return rec.Marshal();
}

}  // namespace wuzo_chain::mining
