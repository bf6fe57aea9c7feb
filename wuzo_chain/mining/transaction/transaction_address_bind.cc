/*
 * Implements binding and releasing an address, plus the signing, checking and gas accounting that
 * the binding, freezing and transfer types inherit. A derived type supplies its own bytes through
 * Fields(), which go into both the hashed and the signed bytes. CheckSign tests the single input,
 * CheckAddressBind reads the database to accept or refuse, and CountTxItemsNew returns the balance
 * changes and also writes the binding record. The check depends on the Env member, which the
 * controllers set on the transactions they make, whereas counting uses the environment it is
 * handed.
 */
#include "wuzo_chain/mining/transaction/transaction_address_bind.h"

#include <algorithm>

#include "platform/crypto/ed25519.h"
#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/mining/transaction/transaction_address_frozen.h"
#include "wuzo_chain/mining/transaction/transaction_address_transfer.h"
#include "wuzo_chain/mining/transaction/transaction_pay.h"
#include "wuzo_chain/protos/tx_address_bind.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

const Error ErrAddressAlreadyBind = Error::New("address already bind");
const Error ErrBindAddressFrozen = Error::New("bind address is frozen");
// Also returned when the environment or its database is missing, so it does not always mean that a
// pair failed to match.
const Error ErrBindAddressMismatch = Error::New("bind address mismatch");
const Error ErrAlreadyFrozen = Error::New("already frozen");
const Error ErrAlreadyUnfrozen = Error::New("already unfrozen");
const Error ErrTransferAboveBalance = Error::New("transfer above the bound address's balance");

namespace {

std::string BytesBind(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}
AddressCoin AddrBind(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

}  // namespace

void AddressControlTx::BuildHash() {
  // A hash already present is kept: a field changed afterwards does not alter it until Hash is
  // cleared.
  if (base_.Hash.empty()) base_.Hash = BuildTxHash(base_.Type, Serialize());
}

std::string AddressControlTx::Serialize() { return base_.Serialize() + Fields(); }

std::optional<std::string> AddressControlTx::GetWaitSign(uint64_t index) {
  auto msg = base_.GetWaitSign(index);
  // Signing over the fields ties the signature to them: a bind type or address changed after
  // signing makes verification fail. An absent message is passed on as absent.
  if (msg) msg->append(Fields());
  return msg;
}

std::optional<std::string> AddressControlTx::GetSign(std::span<const uint8_t> prk, uint64_t index) {
  return SignBytes(prk, GetWaitSign(index));
}

Error AddressControlTx::CheckSign(const TxEnv& env) {
  if (base_.Vin.size() != 1) return cfg::ERROR_pay_vin_too_much;
  if (base_.Vin[0].Nonce.Sign() == 0) return cfg::ERROR_pay_nonce_is_nil;
  auto msg = GetWaitSign(0);
  if (env.PrintSerializeHex()) {
    if (auto* l = quellnet::engine::Log()) l->Info("sign serialize:%s", utils::Hex(*msg));
  }
  const Vin& in = base_.Vin[0];
  if (!platform::crypto::Ed25519Verify(utils::String2bytes(in.Puk), utils::String2bytes(*msg),
                                       utils::String2bytes(in.Sign))) {
    return cfg::ERROR_sign_fail;
  }
  return Error();
}

AddressCoin AddressControlTx::Signer() {
  if (base_.Vin.empty() || !Env) return AddressCoin();
  return base_.Vin[0].GetPukToAddr(*Env);
}

std::vector<AddressCoin> AddressControlTx::Touched(const TxEnv& env) {
  std::vector<AddressCoin> out;
  if (!base_.Vin.empty()) out.push_back(base_.Vin[0].GetPukToAddr(env));
  if (const AddressCoin* t = Target()) out.push_back(*t);
  return out;
}

bool AddressControlTx::NoOtherWriter(const std::vector<TxRef>& txs) {
  TxEnv none;
  const TxEnv& env = Env ? *Env : none;
  std::vector<AddressCoin> mine = Touched(env);
  for (const auto& t : txs) {
    if (!t || t.get() == this) continue;
    uint64_t cls = t->Class();
    if (cls != cfg::Wallet_tx_type_address_bind && cls != cfg::Wallet_tx_type_address_frozen) {
      continue;
    }
    auto* other = dynamic_cast<AddressControlTx*>(t.get());
    if (!other) continue;
    for (const auto& a : other->Touched(env)) {
      // One shared address is enough: if A binds to C and B binds to C, both touch C and the
      // result is false. Empty addresses are passed over, since they would match one another
      // without naming a common record.
      if (!a.empty() && std::find(mine.begin(), mine.end(), a) != mine.end()) return false;
    }
  }
  return true;
}

TxItemCountMap AddressControlTx::GasOnly(const TxEnv& env) {
  TxItemCountMap m;
  if (base_.Vin.empty()) return m;
  std::string sender = BytesBind(base_.Vin[0].GetPukToAddr(env));
  // The inner key is a frozen height, so a gas of 500 puts -500 on the signer's entry at height 0.
  m.AddItems[sender][0] -= static_cast<int64_t>(base_.Gas);
  m.Nonce[sender] = base_.Vin[0].Nonce;
  return m;
}

std::string TxAddressBind::Fields() const {
  return utils::Uint64ToBytes(BindType) + BytesBind(BindAddr);
}

Error TxAddressBind::CheckAddressBind() {
  if (!Env || !Env->LevelTempDB) return ErrBindAddressMismatch;
  const db::leveldb::LevelDB& temp = *Env->LevelTempDB;
  AddressCoin signer = Signer();
  auto* l = quellnet::engine::Log();
  // The roles swap with the type. In a bind the signer is the address being bound and BindAddr its
  // controller; in an unbind the signer is the controller and BindAddr the address to release.
  if (BindType == 0) {
    std::string key(cfg::DBKEY_address_tx_bind);
    key.append(BytesBind(signer));
    auto found = temp.CheckHashExist(key);
    // A record found under the signer refuses the bind even when it names the same controller, so
    // an existing binding has to be released first.
    if (found && *found) {
      if (l) l->Error("地址已经绑定过：%s %s", BindAddr.B58String(), signer.B58String());
      return ErrAddressAlreadyBind;
    }
  } else if (BindType == 1) {
    // Tested before the pair, so a frozen address is reported as frozen even when the signer is
    // not its controller.
    if (db::CheckAddressFrozenStatus(temp, BindAddr)) {
      if (l) l->Error("地址已被冻结：%s", BindAddr.B58String());
      return ErrBindAddressFrozen;
    }
    if (!db::CheckAddressBind(temp, BytesBind(signer), BytesBind(BindAddr))) {
      if (l) l->Error("地址绑定关系不匹配：%s %s", BindAddr.B58String(), signer.B58String());
      return ErrBindAddressMismatch;
    }
  }
  return Error();
}

TxItemCountMap TxAddressBind::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m = GasOnly(env);
  if (base_.Vin.empty() || !env.LevelTempDB) return m;
  AddressCoin signer = base_.Vin[0].GetPukToAddr(env);
  auto* l = quellnet::engine::Log();
  Error err;
  if (BindType == 0) {
    // Controller first, bound address second; the release below keeps that order by swapping its
    // arguments. A failed write is logged and leaves the returned map as it was.
    err = db::SaveAddressBind(*env.LevelTempDB, BytesBind(BindAddr), BytesBind(signer));
    if (err && l) {
      l->Error("保存地址绑定失败：%s %s %s", BindAddr.B58String(), signer.B58String(), err.Text());
    }
  } else if (BindType == 1) {
    err = db::RemAddressBind(*env.LevelTempDB, BytesBind(signer), BytesBind(BindAddr));
    if (err && l) {
      l->Error("保存地址解绑失败：%s %s %s", BindAddr.B58String(), signer.B58String(), err.Text());
    }
  }
  if (err && l) l->Error("记录保存地址绑定失败：%s", err.Text());
  return m;
}

nlohmann::json TxAddressBind::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["bind_type"] = BindType;
  j["bind_address"] = BindAddr.B58String();
  return j;
}

Result<std::string> TxAddressBind::Proto() {
  protos::TxAddressBind rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.BindType = BindType;
  rec.BindAddr = BytesBind(BindAddr);
  return rec.Marshal();
}

template <>
Result<TxRef> AddressControlController<TxAddressBind>::ParseProto(const std::string* bytes) {
  // Null bytes yield an empty reference and no error, so a caller must test the reference as well
  // as the result.
  if (!bytes) return TxRef();
  protos::TxAddressBind rec;
  if (Error e = rec.Unmarshal(std::string_view(*bytes))) return Fail(e);
  auto t = std::make_shared<TxAddressBind>(TxBase::FromRecord(rec.GetTxBase()));
  // Without the environment CheckAddressBind would refuse the parsed transaction as a mismatch.
  t->Env = env_;
  t->BindType = rec.BindType;
  t->BindAddr = AddrBind(rec.GetBindAddr());
  return TxRef(t);
}

void RegisterAddressControllers(TxCtrlRegistry& reg, std::shared_ptr<const TxEnv> env) {
  reg.Store(cfg::Wallet_tx_type_address_bind, std::make_shared<AddressBindController>(env));
  reg.Store(cfg::Wallet_tx_type_address_transfer, std::make_shared<AddressTransferController>(env));
  reg.Store(cfg::Wallet_tx_type_address_frozen, std::make_shared<TxAddressFrozenController>(env));
}

}  // namespace wuzo_chain::mining
