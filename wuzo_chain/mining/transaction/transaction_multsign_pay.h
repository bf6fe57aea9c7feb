#pragma once

// Payments from a multisig address (class 45), authorised by member signatures collected through
// the multisig request exchange, and what the multisig name action shares with them.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "wuzo_chain/mining/transaction/default_mult_tx.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

// A transaction of a multisig address: one input whose key is the multisig key, the address and
// its co-signers in the embedded request part, each co-signer signing its own position.
class MultsignTx : public TxBaseItr, public ConvertibleTx, public MultSigned {
 public:
  MultsignTx() : mult_(std::make_shared<defaultMultTxImpl>()) {}
  explicit MultsignTx(TxBase base)
      : TxBaseItr(std::move(base)), mult_(std::make_shared<defaultMultTxImpl>()) {}

  // The main store that holds pending requests; a lapsed request is removed from it.
  db::leveldb::LevelDB* RequestStore = nullptr;

  AddressCoin& GetMultAddress() { return mult_->GetMultAddress(); }
  std::vector<Vin>& GetMultVins() { return mult_->GetMultVins(); }
  Error HandleMultTx(const TxEnv& env) { return mult_->HandleMultTx(env, *this); }
  Error RequestMultTx(const TxEnv& env, const TxRef& self, const utils::TaskStarter& start) {
    return mult_->RequestMultTx(env, self, start);
  }

  DefaultMultTx& GetMultTx() override { return *mult_; }
  std::optional<std::string> GetMultSignSerialize(size_t member) override;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckLockHeight(uint64_t height) override;
  void CountTxHistory(const TxEnv& env, uint64_t height) override;

 protected:
  // The bytes after the common ones in the serialisation and the signing bytes.
  virtual std::string Fields() = 0;
  // Steps 1 to 5 of both checks; *pass is the number of distinct members whose signature at
  // their position verifies; *members and *majority are the stored set's.
  Error CountSigners(const TxEnv& env, uint64_t* pass, uint64_t* members, uint64_t* majority);
  void AddMultVO(const TxEnv& env, nlohmann::json& j);

  std::shared_ptr<DefaultMultTx> mult_;
};

class Tx_Multsign_Pay : public MultsignTx {
 public:
  using MultsignTx::MultsignTx;

  Error CheckSign(const TxEnv& env) override;
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  Error ConvertFrom(const record::runtime::Record& rec) override;

 protected:
  std::string Fields() override;
};

}  // namespace wuzo_chain::mining
