#pragma once

// The two-step swap (class 37): a promoter's offer, signed over its terms and multicast to the
// swap pools, and the receivers' steps, ordinary transactions that copy the offer's terms and
// take part of it. The step is not stored in the transaction: the caller says which one it means.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/spawn_task.h"
#include "wuzo_chain/mining/block/node_state.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/transaction.h"
#include "wuzo_chain/mining/transaction/transaction_controller.h"

namespace wuzo_chain::mining {

inline constexpr int Swap_Step_Promoter = services::Swap_Step_Promoter;
inline constexpr int Swap_Step_Receiver = 1;

// Offered × dealt ÷ asked, truncated; 0 when nothing is asked, since the share is undefined.
BigInt CalcDstAmount(const BigInt& offered, const BigInt& asked, const BigInt& dealt);

// A non-negative amount in its stored form: big-endian, no leading zero bytes, 0 empty.
std::string AmountBytes(const BigInt& v);
BigInt AmountFromBytes(std::string_view b);

class TxSwap : public TxBaseItr {
 public:
  using TxBaseItr::TxBaseItr;

  std::string TokenTxidOut;  // empty: the base coin
  std::string TokenTxidIn;   // empty: the base coin
  BigInt AmountOut;
  BigInt AmountIn;
  uint64_t LockhightPromoter = 0;
  std::string PukPromoter;
  std::string SignPromoter;
  std::optional<BigInt> AmountDeal;  // absent in an offer the pool rebuilt
  std::vector<Vin> TokenVinRecv;
  std::vector<Vout> TokenVoutRecv;

  // Step 0: the terms with the promoter's signature; step 1: the whole receiver step; any
  // other step: nothing.
  std::string SerializeStep(int step);
  std::optional<std::string> GetSignStep(std::span<const uint8_t> prk, uint64_t index, int step);
  Error CheckSignStep(const TxEnv& env, int step);

  // The terms the promoter signs.
  std::string PromoterSignBytes() const;
  // What the receiver signs for input index; none beyond the input count.
  std::optional<std::string> ReceiverSignBytes(uint64_t index) const;

  void BuildHashPromoter();
  void BuildHashReceiver();
  // The promoter identifier, not stored.
  std::string buildHashPromoter() const;

  AddressCoin PromoterAddr(const TxEnv& env) const;
  // The receiver's single base input's address; empty without one.
  AddressCoin ReceiverAddr(const TxEnv& env);
  BigInt CalcDstAmount() const;

  // Multicasts the record under 20322 from a task of start's; its outcome is not looked at.
  void MulticastTx(const TxEnv& env, const utils::TaskStarter& start);

  void BuildHash() override { BuildHashReceiver(); }
  std::string Serialize() override { return SerializeStep(Swap_Step_Receiver); }
  std::optional<std::string> GetWaitSign(uint64_t index) override {
    return ReceiverSignBytes(index);
  }
  std::optional<std::string> GetSign(std::span<const uint8_t> prk, uint64_t index) override {
    return GetSignStep(prk, index, Swap_Step_Receiver);
  }
  Error CheckSign(const TxEnv& env) override { return CheckSignStep(env, Swap_Step_Receiver); }
  uint64_t GetSpend() override { return base_.Gas; }
  bool CheckRepeatedTx(const std::vector<TxRef>&) override { return true; }
  nlohmann::json GetVOJSON(const TxEnv& env) override;
  TxItemCountMap CountTxItemsNew(const TxEnv& env, uint64_t height) override;
  Result<std::string> Proto() override;
};

// The record of a swap; ErrTxTypeError for one without its common part or of another class.
Result<std::shared_ptr<TxSwap>> ParseSwapProto(const std::string& bytes);

// The spendable amount of a token (empty: the base coin) the address holds, after what is
// pending and locked; ERROR_token_not_enough / ERROR_not_enough when amount is above it.
Result<BigInt> getAndCheckNotSpendAndLockedBalance(const TxEnv& env, std::string_view tokenId,
                                                   const AddressCoin& addr, const BigInt& amount,
                                                   const PendingTokenAmount& pending);

// Fixed refusals of a receiver step at import.
extern const Error ErrSwapAmountIn;        // "swap amount in not above zero"
extern const Error ErrSwapAmountOut;       // "swap amount out not above zero"
extern const Error ErrSwapAmountTooLarge;  // "swap amount too large"
extern const Error ErrSwapDstAmount;       // "swap destination amount wrong"
extern const Error ErrSwapAboveOffer;      // "swap amount above offer"
extern const Error ErrSwapLockHeight;      // "swap after promoter lock height"

// What the offer's counted steps have taken: the destination amounts of the steps its swap
// record lists. A step that cannot be loaded counts as taking everything, so nothing more is
// taken from an offer whose history is unreadable.
Result<BigInt> SwapTakenAmount(const TxEnv& env, NodeState& state, const TxSwap& step);

// The receiver steps of a block at height, in block order: each must ask above 0, deal and take
// at most 2^63 - 1, take exactly its share of a base-coin offer, be at most the promoter's lock
// height, and together with the steps counted before (and those earlier in the list) take at most
// the offer.
Error CheckSwapReceiverSteps(const TxEnv& env, NodeState& state, uint64_t height,
                             std::span<TxSwap* const> steps);

// The same checks one step at a time, for a block built step by step.
class SwapStepChecks {
 public:
  SwapStepChecks(const TxEnv& env, NodeState& state, uint64_t height)
      : env_(env), state_(state), height_(height) {}
  // The step's own bounds, and its share together with what the offer's counted steps and the
  // steps noted before took; nothing is noted.
  Error Check(TxSwap& s);
  // Takes a step that passed Check as taken from its offer.
  void Note(TxSwap& s);

 private:
  const TxEnv& env_;
  NodeState& state_;
  const uint64_t height_;
  std::map<std::string, BigInt> taken_;  // offer id → what its steps took so far
};

class SwapTxController : public TxController {
 public:
  explicit SwapTxController(std::shared_ptr<const TxEnv> env) : env_(std::move(env)) {}
  Result<TxRef> BuildTx(OtherDeposit*, const AddressCoin*, const AddressCoin*, uint64_t, uint64_t,
                        uint64_t, const std::string&, const std::string&,
                        const std::vector<std::string>&) override {
    return TxRef();
  }
  // The payer holds what it gives, beside what the chain's swap pool holds pending: a receiver
  // its deal, a promoter its offer. Gas is not part.
  Error CheckMultiplePayments(TxItr& tx) override;
  // Moves the block's token amounts, all or none, and then counts each step against its offer in
  // the chain's pool.
  Error CountBalance(OtherDeposit*, const BlockHeadVO& block) override;
  TxRef Factory() override { return std::make_shared<TxSwap>(); }
  Result<TxRef> ParseProto(const std::string* bytes) override;

 private:
  std::shared_ptr<const TxEnv> env_;
};

// Stores the class-37 controller over the node's environment.
void RegisterSwapController(TxCtrlRegistry& reg, std::shared_ptr<const TxEnv> env);

}  // namespace wuzo_chain::mining
