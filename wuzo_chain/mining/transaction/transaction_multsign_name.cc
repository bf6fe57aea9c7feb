/*
 * Lets a multisig address register a name or act on one it owns. CheckSign takes the number of
 * valid member signatures from CountSigners, compares it with a threshold computed from the size
 * of the stored set, and then looks the name up to see whether the action is allowed. Fields adds
 * the name data to what is hashed and signed, while Proto and ConvertFrom carry the same data,
 * with the signatures, to and from the record.
 */
#include "wuzo_chain/mining/transaction/transaction_multsign_name.h"

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/name/name.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

namespace {

std::string BytesMultName(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}
// These numbers are signed and written to the record, so renumbering them would change the meaning
// of existing transactions. The range test in CheckSign also needs kRegister to stay first and
// kCancel last.
enum NameAction : int64_t { kRegister = 1, kTransfer, kRenew, kUpdate, kCancel };

}  // namespace

// Multiplies before the integer division: 4 members give 8 / 3 = 2, plus 1, so 3 must sign; 3
// members also need 3, and 6 need 5. For 0 members the result is 1, so an empty set can't pass.
uint64_t MultsignMajorityPrinciple(uint64_t n) { return 2 * n / 3 + 1; }

// The action code is part of the signed bytes, so a signature collected for a renewal doesn't
// verify for a cancellation. Lists go in as they are ordered, and reordering them changes the id
// and invalidates the signatures. The members' signatures themselves stay out.
std::string Tx_Multsign_Name::Fields() {
  std::string out = BytesMultName(GetMultAddress());
  for (const auto& v : GetMultVins()) out.append(v.Puk);
  out.append(Account);
  for (const auto& n : NetIds) out.append(n);
  out.append(NetIdsMerkleHash);
  for (const auto& a : AddrCoins) out.append(BytesMultName(a));
  out.append(AddrCoinsMerkleHash);
  out.append(utils::Uint64ToBytes(static_cast<uint64_t>(NameActionType)));
  return out;
}

Error Tx_Multsign_Name::CheckSign(const TxEnv& env) {
  uint64_t pass = 0, members = 0, majority = 0;
  if (Error e = CountSigners(env, &pass, &members, &majority)) return e;
  // The threshold follows from the member count; the majority chosen when the address was created
  // is not consulted for name actions.
  bool enough = pass >= MultsignMajorityPrinciple(members);
  if (auto* l = quellnet::engine::Log()) {
    if (enough) {
      l->Info("Check Mult-Signature: %s Total:%d Pass:%d", utils::Hex(base_.Hash),
              GetMultVins().size(), pass);
    } else {
      l->Warn("Check Mult-Signature: %s Total:%d Pass:%d", utils::Hex(base_.Hash),
              GetMultVins().size(), pass);
    }
  }
  if (!enough) return cfg::ERROR_check_sign_not_pass;
  if (NameActionType < kRegister || NameActionType > kCancel) return Error();
  std::shared_ptr<name::Nameinfo> info =
      env.LevelTempDB ? name::FindNameToNet(*env.LevelTempDB, Account) : nullptr;
  if (NameActionType == kRegister) {
    // Registering over a live name would replace it and lose its owner's deposit.
    uint64_t height = env.Chain ? env.Chain->CurrentBlock() : 0;
    // A missing name is free to register, and so is one that counts as overdue at the current
    // height.
    if (info && !name::CheckIsOvertime(*info, height)) return cfg::ERROR_tx_check_fail;
    return Error();
  }
  // The remaining actions need an existing name whose owner is the multisig address itself; a
  // member's own address doesn't qualify.
  if (!info || info->Owner != GetMultAddress()) return cfg::ERROR_tx_check_fail;
  return Error();
}

TxItemCountMap Tx_Multsign_Name::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  if (base_.Vin.empty()) return m;
  uint64_t debit = base_.Gas;
  // Registering also takes the outputs from the sender: with gas 10 and outputs of 100 and 50 the
  // debit is 160, while a renewal with the same numbers costs 10.
  if (NameActionType == kRegister) {
    for (const auto& v : base_.Vout) debit += v.Value;
  }
  std::string sender = BytesMultName(base_.Vin[0].GetPukToAddr(env));
  m.AddItems[sender][0] -= static_cast<int64_t>(debit);
  m.Nonce[sender] = base_.Vin[0].Nonce;
  return m;
}

nlohmann::json Tx_Multsign_Name::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  AddMultVO(env, j);
  j["account"] = BytesAsText(Account);
  nlohmann::json nets = nlohmann::json::array();
  for (const auto& n : NetIds) nets.push_back(quellnet::nodeStore::B58String(n));
  j["netids"] = std::move(nets);
  j["netids_merkle_hash"] = utils::Hex(NetIdsMerkleHash);
  nlohmann::json addrs = nlohmann::json::array();
  for (const auto& a : AddrCoins) addrs.push_back(a.B58String());
  j["addrcoins"] = std::move(addrs);
  j["addrcoins_merkle_hash"] = utils::Hex(AddrCoinsMerkleHash);
  j["name_action_type"] = NameActionType;
  return j;
}

Result<std::string> Tx_Multsign_Name::Proto() {
  protos::TxMultsignName rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.TxBase->GasUsed = 0;
  rec.MultAddress = BytesMultName(GetMultAddress());
  for (const auto& v : GetMultVins()) {
    protos::Vin& r = rec.MultVins.emplace_back();
    r.Puk = v.Puk;
    r.Sign = v.Sign;
  }
  rec.Account = Account;
  for (const auto& n : NetIds) rec.NetIds.push_back(n);
  rec.NetIdsMerkleHash = NetIdsMerkleHash;
  for (const auto& a : AddrCoins) rec.AddrCoins.push_back(BytesMultName(a));
  rec.AddrCoinsMerkleHash = AddrCoinsMerkleHash;
  rec.NameActionType = static_cast<int32_t>(NameActionType);
  return rec.Marshal();
}

Error Tx_Multsign_Name::ConvertFrom(const record::runtime::Record& rec) {
  const auto* r = dynamic_cast<const protos::TxMultsignName*>(&rec);
  if (!r || r->GetTxBase().Type != cfg::Wallet_tx_type_multsign_name) return ErrTxTypeError;
  base_ = TxBase::FromRecord(r->GetTxBase());
  // Builds a new request part instead of changing the current one, because mult_ is a shared
  // pointer and another holder would see its address and signers change.
  auto impl = std::make_shared<defaultMultTxImpl>();
  const std::string& a = r->GetMultAddress();
  impl->MultAddress = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  for (const auto& m : r->MultVins) {
    Vin& v = impl->MultVins.emplace_back();
    v.Puk = m.GetPuk();
    v.Sign = m.GetSign();
  }
  mult_ = std::move(impl);
  Account = r->GetAccount();
  NetIds = r->NetIds;
  NetIdsMerkleHash = r->GetNetIdsMerkleHash();
  AddrCoins.clear();
  for (const auto& b : r->AddrCoins)
    AddrCoins.emplace_back(std::vector<uint8_t>(b.begin(), b.end()));
  AddrCoinsMerkleHash = r->GetAddrCoinsMerkleHash();
  NameActionType = r->NameActionType;
  return Error();
}

}  // namespace wuzo_chain::mining
