#pragma once

// Address control: an address binds itself to a controller (class 41), who may then pay from it
// (class 42) and freeze it (class 43), and release it again. What the three types share, and the
// binding type itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

namespace wuzo_chain::mining {

extern const Error ErrAddressAlreadyBind;   // "address already bind"
extern const Error ErrBindAddressFrozen;    // "bind address is frozen"
extern const Error ErrBindAddressMismatch;  // "bind address mismatch"
extern const Error ErrAlreadyFrozen;        // "already frozen"
extern const Error ErrAlreadyUnfrozen;      // "already unfrozen"
// "transfer above the bound address's balance"
extern const Error ErrTransferAboveBalance;

// One input signed over the common signing bytes of its position and the type's fields; the
// gas alone is the signer's spending. Env is the node's, which the binding tests read without
// being handed it.
class AddressControlTx : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::shared_ptr<const TxEnv> Env;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  uint64_t GetSpend() override { return base_.Gas; }

  // The address of the only input; empty without one or without an environment.
  AddressCoin Signer();

 protected:
  virtual std::string Fields() const = 0;
  // The address the type binds, releases or freezes; none for a transfer.
  virtual const AddressCoin* Target() const { return nullptr; }
  // The addresses whose binding or freezing records the type writes: the signer and the target.
  std::vector<AddressCoin> Touched(const TxEnv& env);
  // False when another class-41 or class-43 transaction of txs touches one of them: their
  // writes are made from parallel tasks in no defined order.
  bool NoOtherWriter(const std::vector<TxRef>& txs);
  // Gas debited from the signer, its nonce recorded; outputs are not counted.
  TxItemCountMap GasOnly(const TxEnv& env);
};

class TxAddressBind : public AddressControlTx {
 public:
  using AddressControlTx::AddressControlTx;
  uint64_t BindType = 0;  // 0 bind, 1 unbind
  AddressCoin BindAddr;

  Error CheckAddressBind() override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override { return NoOtherWriter(txs); }
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;

 protected:
  std::string Fields() const override;
  const AddressCoin* Target() const override { return &BindAddr; }
};

// A controller of one of the classes 41 to 43: it builds nothing, checks the type's binding
// test, counts nothing of its own and hands its environment to every transaction it makes.
template <class T>
class AddressControlController : public TxController {
 public:
  explicit AddressControlController(std::shared_ptr<const TxEnv> env) : env_(std::move(env)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    return TxRef();
  }
  Error CheckMultiplePayments(TxItr& tx) override { return tx.CheckAddressBind(); }
  Error CountBalance(OtherDeposit*, const BlockHeadVO&) override { return Error(); }
  TxRef Factory() override {
    auto t = std::make_shared<T>();
    t->Env = env_;
    return t;
  }
  Result<TxRef> ParseProto(const std::string* bytes) override;

 private:
  std::shared_ptr<const TxEnv> env_;
};

using AddressBindController = AddressControlController<TxAddressBind>;
template <>
Result<TxRef> AddressControlController<TxAddressBind>::ParseProto(const std::string* bytes);

// Stores the controllers of classes 41 to 43 over the node's environment.
void RegisterAddressControllers(TxCtrlRegistry& reg, std::shared_ptr<const TxEnv> env);

}  // namespace wuzo_chain::mining
