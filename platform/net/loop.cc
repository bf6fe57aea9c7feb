#include "platform/net/loop.h"

namespace platform::net {

Loops::Loops(int threads) {
  size_t n = threads > 0 ? static_cast<size_t>(threads) : std::thread::hardware_concurrency();
  if (n == 0) n = 1;
  for (size_t i = 0; i < n; i++) {
    loops_.push_back(std::make_shared<Loop>());
    guards_.push_back(boost::asio::make_work_guard(loops_.back()->ctx_));
  }
  for (auto& l : loops_) {
    threads_.emplace_back([ctx = &l->ctx_] {
      // A handler that throws would end the loop for every connection on it: it is dropped,
      // and the loop goes on.
      for (;;) {
        try {
          ctx->run();
          return;
        } catch (...) {
        }
      }
    });
  }
}

Loops::~Loops() {
  Stop();
  // Dropping what is still queued destroys what the handlers hold, connections among them; no
  // other thread may destroy one of this loop's connections meanwhile, which is why Stop does
  // not do it.
  for (auto& l : loops_) l->ctx_.shutdown();
}

const std::shared_ptr<Loop>& Loops::Next() {
  return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

void Loops::Stop() {
  if (stopped_) return;
  stopped_ = true;
  for (auto& l : loops_) {
    std::lock_guard g(l->mu_);
    l->stopped_ = true;
  }
  guards_.clear();
  for (auto& l : loops_) l->ctx_.stop();
  for (auto& t : threads_) t.join();
  for (auto& l : loops_) l->ended_.store(true, std::memory_order_release);
}

}  // namespace platform::net
