#pragma once

// The order book's three transaction types: a new buy or sell order (class 38), a match of two
// orders that every node builds itself (class 39), and the cancel of open orders (class 40).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class OrderBookEngine;

// "price": an order's price that is not a finite number above 0, or a match whose maker
// price has no decimal form.
extern const Error ErrTokenPrice;
// "order worth nothing": the order's amount pays less than one unit of token B at its price.
extern const Error ErrOrderWorthNothing;
// "buy lock below its value": a buy locks less token B than its amount costs at its price.
extern const Error ErrBuyLockBelowValue;

// Whether an order of a at price, locking b when it buys, can ever fill: a match pays
// trunc(a' × p) for a' ≤ a at a price p no higher than a buy's own, so a whole that pays
// nothing, or a buy's lock below its whole, would leave it in the book for ever.
Error CheckOrderValue(const BigInt& a, const BigInt& b, double price, bool buy);

// The id of a token, 40 bytes, or empty for the base coin.
inline constexpr size_t kTokenIdSize = 40;

class TxTokenNewOrder : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string TokenAID;
  BigInt TokenAAmount;
  std::string TokenBID;
  BigInt TokenBAmount;
  mining::Vin TokenVin;
  double Price = 0;
  bool Buy = false;

  void BuildHash() override;
  std::string Serialize() override;
  // With a state store in env the token ids must be registered ones.
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  // The token input's signature over Serialize.
  std::optional<std::string> GetTokenSign(std::span<const uint8_t> prk);
};

class TxTokenSwapOrder : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  std::string OrderID1;  // the maker
  std::string OrderID2;  // the taker
  BigInt TokenAAmount;
  BigInt TokenBAmount;

  void BuildHash() override;
  std::string Serialize() override;
  std::optional<std::string> GetWaitSign(uint64_t index) override;
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override;
  Error CheckSign(const TxEnv& env) override;
  bool CheckRepeatedTx(const std::vector<TxRef>& txs) override;
  // The node's swap orders carry no nonce, so none is reported: a reported 0 would set the
  // signer's stored nonce back.
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  // 40 bytes: the class, then the SHA3-256 of both ids and both amounts; signer, signature and
  // lock height are not in it, so every node finds the same key for one match.
  std::string BuildSwapTxKey() const;
};

class TxTokenCancelOrder : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;
  mining::Vin TokenVin;
  std::vector<std::string> OrderIDs;
  // The book whose open orders must belong to the signer; none checks no owner.
  std::shared_ptr<const OrderBookEngine> Book;

  void BuildHash() override;
  std::string Serialize() override;
  Error CheckSign(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  uint64_t GetSpend() override { return base_.Gas; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  Result<std::string> Proto() override;
  std::optional<std::string> GetTokenSign(std::span<const uint8_t> prk);
};

// The record forms back to transactions; a record without its base, or an order or cancel
// without its token input, is refused.
Result<std::shared_ptr<TxTokenNewOrder>> ParseTokenNewOrder(const std::string& bytes);
Result<std::shared_ptr<TxTokenSwapOrder>> ParseTokenSwapOrder(const std::string& bytes);
Result<std::shared_ptr<TxTokenCancelOrder>> ParseTokenCancelOrder(const std::string& bytes);

// The owner's address of a token input: the chain address of its public key.
AddressCoin TokenVinAddr(const TxEnv& env, const mining::Vin& in);

}  // namespace wuzo_chain::mining
