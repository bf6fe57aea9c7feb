/*
 * Lets a controller freeze or unfreeze an address bound to it. CheckAddressBind first confirms the
 * binding and then that the request would change the current state; CountTxItemsNew charges the
 * gas and sets or deletes the frozen record. Signing, hashing and the test for competing writers
 * come from AddressControlTx, which sees this type's data through Fields() and Target().
 */
#include "wuzo_chain/mining/transaction/transaction_address_frozen.h"

#include "quellnet/engine/log.h"
#include "utils/bytes.h"
#include "wuzo_chain/config/keys.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/db/db.h"
#include "wuzo_chain/protos/tx_address_frozen.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

namespace {

std::string BytesFrozen(const AddressCoin& a) {
  return std::string(a.Bytes().begin(), a.Bytes().end());
}

}  // namespace

std::string TxAddressFrozen::Fields() const {
  return utils::Uint64ToBytes(FrozenType) + BytesFrozen(FrozenAddr);
}

Error TxAddressFrozen::CheckAddressBind() {
  if (!Env || !Env->LevelTempDB) return ErrBindAddressMismatch;
  const db::leveldb::LevelDB& temp = *Env->LevelTempDB;
  // The signer is the controller and FrozenAddr the bound address. This comes before the state
  // test, so a signer without the binding gets a mismatch whether or not the address is frozen.
  if (!db::CheckAddressBind(temp, BytesFrozen(Signer()), BytesFrozen(FrozenAddr))) {
    return ErrBindAddressMismatch;
  }
  bool frozen = db::CheckAddressFrozenStatus(temp, FrozenAddr);
  // A request must change something: type 0 on a frozen address and type 1 on an unfrozen one are
  // both refused.
  if (FrozenType == 0 && frozen) return ErrAlreadyFrozen;
  if (FrozenType == 1 && !frozen) return ErrAlreadyUnfrozen;
  return Error();
}

TxItemCountMap TxAddressFrozen::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m = GasOnly(env);
  // Gas and nonce are already in the map here, so they are counted even when there is no database
  // to write to.
  if (!env.LevelTempDB) return m;
  std::string key(cfg::DBKEY_address_tx_frozen);
  key.append(BytesFrozen(FrozenAddr));
  auto* l = quellnet::engine::Log();
  Error err;
  if (FrozenType == 0) {
    err = env.LevelTempDB->Set(key, "\x01");
    if (err && l) l->Error("保存地址冻结失败：%s %s", FrozenAddr.B58String(), err.Text());
  } else if (FrozenType == 1) {
    // Unfreezing removes the record instead of storing another value. Del takes a list of keys,
    // hence the array of one.
    std::string keys[] = {key};
    if (auto r = env.LevelTempDB->Del(keys); !r) err = r.error();
    if (err && l) l->Error("保存地址解冻失败：%s %s", FrozenAddr.B58String(), err.Text());
  }
  if (err && l) l->Error("记录保存地址绑定失败：%s", err.Text());
  return m;
}

nlohmann::json TxAddressFrozen::GetVOJSON(const TxEnv& env) {
  nlohmann::json j = base_.ConversionVO(env);
  j["frozen_type"] = FrozenType;
  j["frozen_addr"] = FrozenAddr.B58String();
  return j;
}

Result<std::string> TxAddressFrozen::Proto() {
  protos::TxAddressFrozen rec;
  base_.ToRecord(rec.TxBase.emplace());
  rec.FrozenType = FrozenType;
  rec.FrozenAddr = BytesFrozen(FrozenAddr);
  return rec.Marshal();
}

template <>
Result<TxRef> AddressControlController<TxAddressFrozen>::ParseProto(const std::string* bytes) {
  if (!bytes) return TxRef();
  protos::TxAddressFrozen rec;
  if (Error e = rec.Unmarshal(std::string_view(*bytes))) return Fail(e);
  auto t = std::make_shared<TxAddressFrozen>(TxBase::FromRecord(rec.GetTxBase()));
  t->Env = env_;
  t->FrozenType = rec.FrozenType;
  const std::string& a = rec.GetFrozenAddr();
  t->FrozenAddr = AddressCoin(std::vector<uint8_t>(a.begin(), a.end()));
  return TxRef(t);
}

}  // namespace wuzo_chain::mining
