/*
 * Builds the chain record and guards its fields that need a lock. Make wires the candidate set,
 * pool and balance manager to one another, and the accessors copy values out under mu_, so callers
 * hold no reference into guarded state.
 */
#include "wuzo_chain/mining/block/chain.h"

#include "wuzo_chain/db/db.h"

namespace wuzo_chain::mining {

const Error ErrNoTransactionPool = Error::New("no transaction pool");

Error EmptyPool::AddTx(TxRef) { return ErrNoTransactionPool; }
Error EmptyPool::AddTx(TxRef, int) { return ErrNoTransactionPool; }

std::shared_ptr<Chain> Chain::Make(const TxEnv& env, event::EventBus* eventBus,
                                   uint64_t countedHeight, PoolEnv pool) {
  // The constructor is private, so make_shared cannot be used here.
  std::shared_ptr<Chain> c(new Chain());
  c->transactionSwapManager = std::make_shared<EmptyPool>();
  // The balance manager below takes plain pointers to the candidate set and the pool, so both are
  // made before it.
  c->WitnessBackup = std::make_unique<mining::WitnessBackup>(c.get());
  c->TransactionManager = std::make_shared<mining::TransactionManager>(env, *c, std::move(pool));
  c->Balance = std::make_unique<BalanceManager>(
      c.get(), c->WitnessBackup.get(), c->TransactionManager.get(), eventBus, countedHeight);
  if (env.LevelDB) c->HighestBlock = db::GetHighstBlock(*env.LevelDB);
  return c;
}

uint64_t Chain::GetStartingBlock() const {
  std::lock_guard lock(mu_);
  return startingBlock_;
}

uint64_t Chain::GetStartBlockTime() const {
  std::lock_guard lock(mu_);
  return startBlockTime_;
}

void Chain::SetStartingBlock(uint64_t height, uint64_t startBlockTime) {
  std::lock_guard lock(mu_);
  startingBlock_ = height;
  startBlockTime_ = startBlockTime;
}

std::string Chain::GetCurrentBlockHash() const {
  std::lock_guard lock(mu_);
  return currentBlockHash_;
}

void Chain::SetCurrentBlock(uint64_t height, std::string hash) {
  // The height is atomic and set outside the lock, so a reader can briefly see the new height with
  // the previous hash.
  currentBlock_.store(height);
  std::lock_guard lock(mu_);
  currentBlockHash_ = std::move(hash);
}

BlockHeadVORef Chain::GetTemp() const {
  std::lock_guard lock(mu_);
  return temp_;
}

void Chain::SetTemp(BlockHeadVORef bundle) {
  std::lock_guard lock(mu_);
  temp_ = std::move(bundle);
}

}  // namespace wuzo_chain::mining
