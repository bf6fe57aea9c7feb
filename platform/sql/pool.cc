/*
 * Hands out leased connections under one mutex: Acquire takes an idle one, opens a new one or
 * waits on freed_, and the Lease's destructor brings it back through Release. Connecting happens
 * outside the lock, so open_ is raised first to hold the slot.
 */
#include "platform/sql/pool.h"

#include <mysqld_error.h>

namespace platform::sql {

// A size of 0 becomes 1; with a limit of 0 Acquire would wait forever.
Pool::Pool(Config cfg) : cfg_(std::move(cfg)), limit_(cfg_.poolSize == 0 ? 1 : cfg_.poolSize) {}

Pool::~Pool() = default;

Result<Pool::Lease> Pool::Acquire() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!idle_.empty()) {
      auto conn = std::move(idle_.back());
      idle_.pop_back();
      return Lease(this, std::move(conn));
    }
    if (open_ >= limit_) {
      freed_.wait(lock);
      continue;
    }
    ++open_;  // reserve the slot while connecting outside the lock
    lock.unlock();
    unsigned code = 0;
    auto conn = Conn::Connect(cfg_, &code);
    lock.lock();
    if (conn) return Lease(this, std::move(*conn));
    --open_;
    freed_.notify_one();
    bool full = code == ER_CON_COUNT_ERROR || code == ER_TOO_MANY_USER_CONNECTIONS ||
                code == ER_USER_LIMIT_REACHED;
    // With nothing open there is no connection to wait for, so even a full server is an error
    // then.
    if (!full || open_ == 0) return platform::error::Fail(conn.error());
    // The server is full: keep to the connections this pool already has and wait for one.
    limit_ = open_;
  }
}

void Pool::Release(std::unique_ptr<Conn> conn) {
  std::lock_guard lock(mu_);
  if (conn->broken()) {
    --open_;
    conn.reset();
  } else {
    idle_.push_back(std::move(conn));
  }
  freed_.notify_one();
}

size_t Pool::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

size_t Pool::Limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

}  // namespace platform::sql
