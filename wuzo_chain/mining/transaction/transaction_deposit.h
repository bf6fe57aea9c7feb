#pragma once

// The witness deposit (class 2) and its withdrawal (class 3), the role lookups the staking
// transactions share, the paying-address choice and the lock-height search of their builders.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "wuzo_chain/mining/state/tx_item.h"
#include "wuzo_chain/mining/transaction/balance_lock.h"
#include "wuzo_chain/mining/transaction/operation.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

class BalanceManager;
class Chain;

inline constexpr uint16_t VOTE_TYPE_community = 1;
inline constexpr uint16_t VOTE_TYPE_vote = 2;
inline constexpr uint16_t VOTE_TYPE_light = 3;

// The chain the transaction model's chain interface stands for; null when it is another.
Chain* MiningChain(const TxEnv& env);

// 1 witness deposit, 2 community deposit, 3 light-node deposit, 4 none.
int checkAddressRole(const BalanceManager& bm, const AddressCoin& addr);
// 1 witness candidate, 2 community, 3 light node, 4 none.
int GetAddrState(const Chain& chain, const TxEnv& env, const AddressCoin& addr);
// The witness's vote total, 0 without one.
uint64_t GetWitnessVote(const BalanceManager& bm, const AddressCoin& addr);

// An address as the chain builds them: the prefix, a 20-byte body, a 4-byte check and the
// prefix-length byte. Raw fields carry no length, so a malformed one could trade bytes with its
// neighbours and keep the id.
bool WellFormedAddr(std::string_view pre, const AddressCoin& addr);
// ERROR_tx_check_fail unless every output address is well formed.
Error CheckVoutAddrs(const TxEnv& env, const TxBase& base);
// The size, in bytes, of an Ed25519 public key and of a transaction id.
inline constexpr size_t kPukSize = 32;
inline constexpr size_t kTxIdSize = 40;

// What a builder reads and writes: the node's stores, key store and chain (env), its own locks,
// and what its pool holds pending (null reads nothing pending).
struct TxBuilder {
  const TxEnv& env;
  CacheTxLock& locks;
  PendingTokenAmount pending;
};

// With a source: its spendable balance and that address. Without: the first key-store address
// (paying order) whose spendable balance covers amount, else the last one looked at. The
// spendable balance already has the address's locks taken off.
std::pair<uint64_t, TxItem> BuildPayVinNew(const TxBuilder& b, const AddressCoin* source,
                                           uint64_t amount);

// One input of the payer's key with its next nonce: ERROR_public_key_not_exist for a payer
// whose key the key store lacks.
Result<Vin> BuilderVin(const TxBuilder& b, const AddressCoin& payer);

// Sets the lock height of tx to current + Wallet_tx_lockHeight + i for the first i below 10000
// at which its id is not stored and its signed bytes are neither a recorded replay of its sender
// nor held by a pending transaction of the sender, signing every input with the key that pwd
// unlocks. False when every attempt was taken.
Result<bool> SignAtFreeLockHeight(const TxBuilder& b, TxItr& tx, std::string_view pwd);

// The builders' last step: signs tx at a free lock height and locks it for its sender. A null
// transaction and no error when every lock height was taken; nothing is locked then.
template <class T>
Result<std::shared_ptr<T>> SignAndLock(const TxBuilder& b, std::shared_ptr<T> tx,
                                       std::string_view pwd) {
  auto free = SignAtFreeLockHeight(b, *tx, pwd);
  if (!free) return platform::error::Fail(free.error());
  if (!*free) return std::shared_ptr<T>();
  b.locks.AddLockTx(b.env, tx);
  return tx;
}

// The start of a builder that pays amount + gas from the node's funds to its own coinbase
// address: the payer's input and that one output. puk is the coinbase key.
struct CoinbasePayment {
  TxBase base;
  std::string puk;
};
Result<CoinbasePayment> BuildCoinbasePayment(const TxBuilder& b, uint64_t type, uint64_t amount,
                                             uint64_t gas, std::string_view payload);

class Tx_deposit_in;
class Tx_deposit_out;

// A null transaction and no error when every lock height was taken.
Result<std::shared_ptr<Tx_deposit_in>> CreateTxDepositIn(const TxBuilder& b, uint64_t amount,
                                                         uint64_t gas, std::string_view pwd,
                                                         std::string_view payload, uint16_t rate);
// amount is not used: the node's whole recorded deposit is withdrawn.
Result<std::shared_ptr<Tx_deposit_out>> CreateTxDepositOut(const TxBuilder& b,
                                                           std::string_view addr, uint64_t amount,
                                                           uint64_t gas, std::string_view pwd,
                                                           uint64_t frozenHeight);

}  // namespace wuzo_chain::mining

namespace wuzo_chain::mining {

// Shared by the staking types.
// ERROR_sign_fail unless every input signed its own signing bytes (logged first when the node
// prints them).
Error VerifyVinSigns(const TxEnv& env, TxItr& tx);
// The outgoing item (inputs the key store knows, output 0, its value); none without known input.
void AddOutgoingHistory(const TxEnv& env, TxItr& tx, uint64_t height);
// The incoming item (every input's known address, the outputs the key store knows, their sum);
// none without a known output.
void AddIncomingHistory(const TxEnv& env, TxItr& tx, uint64_t height);
// The sender's nonce and its debit of spend under frozen height 0.
void DebitSender(const TxEnv& env, TxItr& tx, uint64_t spend, TxItemCountMap& m);
// False when another transaction of tx's class in txs pays to tx's first output address, or to
// an address that already holds a witness deposit; true for a tx without outputs.
bool NoRepeatedDepositOutput(TxItr& tx, const TxEnv* repeatEnv, const std::vector<TxRef>& txs);
// The key of a map of the balance manager: the address's raw bytes.
std::string AddrKey(const AddressCoin& a);

}  // namespace wuzo_chain::mining
