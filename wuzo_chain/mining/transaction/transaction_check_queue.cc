/*
 * Passes received transactions from a bounded queue to a fixed pool of threads. Put fills queue_,
 * Work takes an element, waits for a token and hands the element to work_, and Run checks it and
 * gives a token back. One stop source ends the waits of all of them.
 */
#include "wuzo_chain/mining/transaction/transaction_check_queue.h"

#include "quellnet/engine/log.h"
#include "wuzo_chain/config/errors.h"
#include "wuzo_chain/config/params.h"

namespace wuzo_chain::mining {

namespace cfg = wuzo_chain::config;

CheckQueue::CheckQueue(Check check, int tokens, size_t capacity)
    : check_(std::move(check)),
      queue_(capacity),
      tokens_(static_cast<size_t>(tokens < 1 ? 1 : tokens)),
      work_(static_cast<size_t>(tokens < 1 ? 1 : tokens)) {
  int n = tokens < 1 ? 1 : tokens;
  pool_.reserve(n);
  for (int i = 0; i < n; i++) {
    pool_.emplace_back([this, st = stop_.get_token()] { Run(st); });
  }
  worker_ = std::jthread([this, st = stop_.get_token()] { Work(st); });
}

CheckQueue::~CheckQueue() {
  stop_.request_stop();
  // Assigning an empty jthread joins the worker, and clear() joins the pool, so no thread still
  // uses the channels when the members are destroyed.
  worker_ = std::jthread();
  pool_.clear();
}

bool CheckQueue::Put(TxRef tx) {
  // Counted before the send: a check that finished before the count went up would take the
  // unsigned counter below zero.
  pending_++;
  if (queue_.Send(std::move(tx), stop_.get_token())) return true;
  pending_--;
  return false;
}

void CheckQueue::Work(std::stop_token st) {
  while (auto tx = queue_.Receive(st)) {
    if (!tokens_.Send(0, st)) return;  // waits while every token is out
    if (!work_.Send(std::move(*tx), st)) return;
  }
}

void CheckQueue::Run(std::stop_token st) {
  while (auto tx = work_.Receive(st)) {
    check_(*tx);
    pending_--;
    (void)tokens_.TryReceive();
  }
}

void checkMulticastTransaction(const TxEnv& env, const TxRef& tx) {
  auto* l = quellnet::engine::Log();
  if (tx->GetVin().size() > cfg::Mining_pay_vin_max) {
    if (l) l->Error("%s", cfg::ERROR_pay_vin_too_much.Text());
    return;
  }
  if (!env.Chain) return;
  if (tx->CheckLockHeight(env.Chain->CurrentBlock())) {
    if (l) l->Error("Failed to verify transaction lock height");
    return;
  }
  (void)env.Chain->GetTransactionManager().AddTx(tx);
}

}  // namespace wuzo_chain::mining
