#pragma once

// A check queue: received transactions wait in a bounded queue for one worker, which runs their
// checks on a pool of as many threads as it has tokens, so at most that many run at once.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "utils/chan.h"
#include "wuzo_chain/mining/transaction/transaction.h"

namespace wuzo_chain::mining {

inline constexpr size_t kCheckQueueCapacity = 100'000;

class CheckQueue {
 public:
  using Check = std::function<void(const TxRef&)>;
  // Starts the worker and its pool; tokens below 1 count as 1.
  CheckQueue(Check check, int tokens, size_t capacity = kCheckQueueCapacity);
  // Stops the worker and the pool: checks running finish, queued elements are dropped.
  ~CheckQueue();
  CheckQueue(const CheckQueue&) = delete;
  CheckQueue& operator=(const CheckQueue&) = delete;

  // Waits while the queue is full; false once the queue is stopped.
  bool Put(TxRef tx);
  // Elements not yet taken by the worker.
  size_t Size() { return queue_.Size(); }
  // Elements put whose check has not returned yet: what a test waits for before it looks.
  size_t Pending() const { return pending_.load(); }

 private:
  void Work(std::stop_token st);
  void Run(std::stop_token st);

  Check check_;
  std::atomic<size_t> pending_{0};
  std::stop_source stop_;
  utils::Chan<TxRef> queue_;
  utils::Chan<char> tokens_;
  utils::Chan<TxRef> work_;
  std::vector<std::jthread> pool_;
  std::jthread worker_;
};

// Drops a transaction of more than Mining_pay_vin_max inputs or past its lock height, and hands
// the others to the pool; refusals are logged, the pool's answer is not looked at.
void checkMulticastTransaction(const TxEnv& env, const TxRef& tx);

}  // namespace wuzo_chain::mining
