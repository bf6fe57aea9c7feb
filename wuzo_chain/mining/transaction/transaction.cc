/*
 * Turns transaction bytes into typed objects and holds the registry of controllers and makers used
 * for classes it does not build alone. ParseTxBaseProto settles the class, then BuildOwn builds
 * the type from its record, has a registered maker's object convert the record, or leaves the
 * class to a controller through GetNewTransaction. The registry's maps sit behind a reader-writer
 * lock, and callers who pass no registry get the process-wide one. The default balance counting
 * and the gas rule are here too.
 */
#include "wuzo_chain/mining/transaction/transaction.h"

#include "quellnet/engine/log.h"
#include "wuzo_chain/config/params.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"
#include "wuzo_chain/mining/transaction/transaction_deposit_free_gas.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_deposit.h"
#include "wuzo_chain/mining/transaction/transaction_revoke_vote.h"
#include "wuzo_chain/protos/tx_contract.rec.h"
#include "wuzo_chain/protos/tx_depos.rec.h"
#include "wuzo_chain/protos/tx_deposit_free_gas.rec.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/tx_nft.rec.h"
#include "wuzo_chain/protos/tx_pay.rec.h"
#include "wuzo_chain/protos/tx_reward.rec.h"
#include "wuzo_chain/protos/tx_vote.rec.h"
#include "wuzo_chain/protos/tx_vote_reward.rec.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;
using platform::error::Fail;

const Error ErrTxTypeError = Error::New("tx type error");
const Error ErrUnknownTransactionType = Error::New("Unknown transaction type");

namespace {

std::string Bytes(const AddressCoin& a) { return std::string(a.Bytes().begin(), a.Bytes().end()); }
AddressCoin AddrTx(const std::string& b) {
  return AddressCoin(std::vector<uint8_t>(b.begin(), b.end()));
}

// Decodes b as R, then takes the common part; the record must carry one.
template <class R>
Result<R> Decode(std::string_view b) {
  R rec;
  if (Error e = rec.Unmarshal(b)) return Fail(e);
  if (!rec.TxBase) return Fail(ErrTxTypeError);
  return rec;
}

// Makes a T holding only the common part and leaves the decoded record in out, from which the case
// in BuildOwn copies the type's own fields. On an error out is not touched.
template <class T, class R>
Result<std::shared_ptr<T>> Built(uint64_t cls, std::string_view b, R* out, bool readNonce = true) {
  auto rec = Decode<R>(b);
  if (!rec) return Fail(rec.error());
  // Keeps bytes of one type from being read as another: a vote parsed as a pay decodes without an
  // error and is refused only here.
  if (rec->TxBase->Type != cls) return Fail(ErrTxTypeError);
  *out = std::move(*rec);
  // The move above emptied rec, so the common part is read from out.
  return std::make_shared<T>(TxBase::FromRecord(*out->TxBase, readNonce));
}

template <class R>
Result<TxRef> Converted(uint64_t cls, std::string_view b, const TxCtrlRegistry& reg) {
  auto rec = Decode<R>(b);
  if (!rec) return Fail(rec.error());
  TxMaker make = reg.GetMaker(cls);
  TxRef tx = make ? make() : nullptr;
  // The cast gives null for a null tx as well, so a missing maker, a maker that returns nothing
  // and a type without ConvertFrom end in the same error.
  auto* conv = dynamic_cast<ConvertibleTx*>(tx.get());
  if (!conv) {
    if (auto* l = quellnet::engine::Log()) l->Info("Unknown transaction type:%d", cls);
    return Fail(ErrUnknownTransactionType);
  }
  // The class is not compared here; ConvertFrom has to do it, as its contract in transaction.h
  // says.
  if (Error e = conv->ConvertFrom(*rec)) return Fail(e);
  return tx;
}

// own tells a class handled here from one left to the registry's controllers. The returned value
// alone cannot, since the default case gives a null transaction without an error.
Result<TxRef> BuildOwn(uint64_t cls, std::string_view b, const TxCtrlRegistry& reg, bool* own) {
  *own = true;
  switch (cls) {
    case cfg::Wallet_tx_type_mining: {
      protos::TxReward r;
      auto t = Built<Tx_reward>(cls, b, &r, /*readNonce=*/false);
      if (t) (*t)->AllReward = r.AllReward;
      return t;
    }
    case cfg::Wallet_tx_type_deposit_in: {
      protos::TxDepositIn r;
      auto t = Built<Tx_deposit_in>(cls, b, &r);
      // Rate narrows to 16 bits: 65537 in the record becomes 1.
      if (t) {
        (*t)->Puk = r.GetPuk();
        (*t)->Rate = static_cast<uint16_t>(r.Rate);
      }
      return t;
    }
    case cfg::Wallet_tx_type_deposit_out: {
      protos::TxDepositOut r;
      return Built<Tx_deposit_out>(cls, b, &r);
    }
    case cfg::Wallet_tx_type_pay: {
      protos::TxPay r;
      return Built<Tx_Pay>(cls, b, &r);
    }
    case cfg::Wallet_tx_type_vote_in: {
      protos::TxVoteIn r;
      auto t = Built<Tx_vote_in>(cls, b, &r);
      if (t) {
        (*t)->Vote = AddrTx(r.GetVote());
        (*t)->VoteType = static_cast<uint16_t>(r.VoteType);
        (*t)->Rate = static_cast<uint16_t>(r.Rate);
      }
      return t;
    }
    case cfg::Wallet_tx_type_vote_out: {
      protos::TxVoteOut r;
      auto t = Built<Tx_vote_out>(cls, b, &r);
      if (t) {
        (*t)->Vote = AddrTx(r.GetVote());
        (*t)->VoteType = static_cast<uint16_t>(r.VoteType);
      }
      return t;
    }
    case cfg::Wallet_tx_type_voting_reward: {
      protos::TxVoteReward r;
      auto t = Built<Tx_Vote_Reward>(cls, b, &r);
      if (t) {
        (*t)->StartHeight = r.StartHeight;
        (*t)->EndHeight = r.EndHeight;
      }
      return t;
    }
    case cfg::Wallet_tx_type_nft: {
      protos::TxNFT r;
      auto t = Built<Tx_nft>(cls, b, &r);
      if (t) {
        (*t)->NFT_ID = r.GetID();
        (*t)->NFT_Owner = AddrTx(r.GetOwner());
        (*t)->NFT_name = r.GetName();
        (*t)->NFT_symbol = r.GetSymbol();
        (*t)->NFT_resources = r.GetResources();
      }
      return t;
    }
    case cfg::Wallet_tx_type_contract: {
      protos::TxContract r;
      auto t = Built<Tx_Contract>(cls, b, &r);
      if (t) {
        (*t)->Action = r.Action;
        (*t)->GzipSource = r.GetGzipSource();
        (*t)->ContractClass = r.ContractClass;
        (*t)->GasPrice = r.GasPrice;
        (*t)->GzipAbi = r.GetGzipAbi();
        // The node's maker hands the transaction what its runs and repeat rule reach.
        if (TxMaker make = reg.GetMaker(cls)) {
          // The made object serves only to hand over Node and is then dropped. Without a maker, or
          // with one giving another type, Node stays null and the parse still succeeds.
          if (auto made = std::dynamic_pointer_cast<Tx_Contract>(make())) (*t)->Node = made->Node;
        }
      }
      return t;
    }
    case cfg::Wallet_tx_type_multsign_addr:
      return Converted<protos::TxMultsignAddr>(cls, b, reg);
    case cfg::Wallet_tx_type_multsign_pay:
      return Converted<protos::TxMultsignPay>(cls, b, reg);
    case cfg::Wallet_tx_type_multsign_name:
      return Converted<protos::TxMultsignName>(cls, b, reg);
    case cfg::Wallet_tx_type_deposit_free_gas:
      return Converted<protos::TxDepositFreeGas>(cls, b, reg);
    case cfg::Wallet_tx_type_revoke_deposit_out:
      return Converted<protos::TxRevokeDepositOut>(cls, b, reg);
    case cfg::Wallet_tx_type_revoke_vote_out:
      return Converted<protos::TxRevokeVoteIn>(cls, b, reg);
    default:
      *own = false;
      return TxRef();
  }
}

}  // namespace

// Credits each output to its address under its frozen height, then debits the sender at height 0.
// With gas 3 and one output of 10, the receiver gets +10 and the sender -13; if both are the same
// address and the output's frozen height is 0, the two meet in one slot as -3.
TxItemCountMap TxBaseItr::CountTxItemsNew(const TxEnv& env, uint64_t) {
  TxItemCountMap m;
  for (const auto& v : base_.Vout) {
    m.AddItems[Bytes(v.Address)][v.FrozenHeight] += static_cast<int64_t>(v.Value);
  }
  if (base_.Vin.empty()) return m;
  std::string sender = Bytes(base_.Vin[0].GetPukToAddr(env));
  // GetSpend is virtual, so a type that overrides it alone changes this debit too.
  m.AddItems[sender][0] -= static_cast<int64_t>(GetSpend());
  m.Nonce[sender] = base_.Vin[0].Nonce;
  return m;
}

uint64_t TxBaseItr::GetSpend() {
  uint64_t spend = base_.Gas;
  for (const auto& v : base_.Vout) spend += v.Value;
  return spend;
}

Result<TxRef> ParseTxBaseProto(uint64_t cls, const std::string* bytes,
                               const TxCtrlRegistry* registry) {
  if (!bytes) return TxRef();
  // Empty bytes decode as a record without its common part, which no type can use.
  if (bytes->empty()) return Fail(ErrTxTypeError);
  const TxCtrlRegistry& reg = registry ? *registry : txCtrlMap();
  if (cls == 0) {
    // The bytes are decoded as a pay record just to read the class from the common part; they are
    // decoded again under that class below.
    auto rec = Decode<protos::TxPay>(*bytes);
    if (!rec) return Fail(rec.error());
    cls = rec->TxBase->Type;
  }
  bool own = false;
  auto tx = BuildOwn(cls, *bytes, reg, &own);
  // A failed build is returned as well: a class BuildOwn handles does not fall back to a
  // controller, even if one is registered for it.
  if (own) return tx;
  TxRef made = GetNewTransaction(cls, bytes, &reg);
  if (!made) {
    if (auto* l = quellnet::engine::Log()) l->Info("Unknown transaction type:%d", cls);
    return Fail(ErrUnknownTransactionType);
  }
  return made;
}

Result<uint64_t> GetTxGasUsed(const TxEnv& env, TxItr& tx) {
  if (tx.Class() != cfg::Wallet_tx_type_contract) return cfg::DefaultTxToken;
  if (!env.Exec) return Fail(Error::New("no contract machine"));
  return env.Exec->PreExecNew(tx);
}

// ---- registry

void TxCtrlRegistry::Store(uint64_t cls, std::shared_ptr<TxController> ctrl) {
  std::unique_lock lock(mu_);
  ctrls_.try_emplace(cls, std::move(ctrl));
}

void TxCtrlRegistry::StoreMaker(uint64_t cls, TxMaker maker) {
  std::unique_lock lock(mu_);
  makers_.try_emplace(cls, std::move(maker));
}

std::shared_ptr<TxController> TxCtrlRegistry::GetTransactionCtrl(uint64_t cls) const {
  std::shared_lock lock(mu_);
  auto it = ctrls_.find(cls);
  return it == ctrls_.end() ? nullptr : it->second;
}

TxMaker TxCtrlRegistry::GetMaker(uint64_t cls) const {
  std::shared_lock lock(mu_);
  auto it = makers_.find(cls);
  return it == makers_.end() ? TxMaker() : it->second;
}

TxCtrlRegistry& txCtrlMap() {
  // Made and filled on first use: a static initialiser of another file may run later, or not at
  // all when nothing else of its object file is linked in.
  static TxCtrlRegistry* reg = [] {
    // Never deleted, so it can still be used while other statics are destroyed at exit.
    auto* r = new TxCtrlRegistry();
    // The new registry is passed along directly; calling txCtrlMap from here would re-enter the
    // initialisation of reg.
    RegisterRecordMakers(*r);
    return r;
  }();
  return *reg;
}

void RegisterRecordMakers(TxCtrlRegistry& reg) {
  RegisterDepositFreeGas(reg);
  RegisterRevokeDepositOut(reg);
  RegisterRevokeVoteIn(reg);
}

std::shared_ptr<TxController> GetTransactionCtrl(uint64_t cls, const TxCtrlRegistry* registry) {
  return (registry ? *registry : txCtrlMap()).GetTransactionCtrl(cls);
}

TxRef GetNewTransaction(uint64_t cls, const std::string* bytes, const TxCtrlRegistry* registry) {
  auto ctrl = GetTransactionCtrl(cls, registry);
  if (!ctrl) return nullptr;
  if (!bytes) return ctrl->Factory();
  auto tx = ctrl->ParseProto(bytes);
  // A parse error becomes null, the same answer as for a missing controller, so ParseTxBaseProto
  // reports both as an unknown type.
  return tx ? *tx : nullptr;
}

}  // namespace wuzo_chain::mining
