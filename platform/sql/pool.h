#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/sql/conn.h"

namespace platform::sql {

// A bounded pool of connections. Acquire waits while every allowed connection is leased; it
// opens a new one only below the limit, and lowers the limit when the server reports that it has
// no connection left to give.
class Pool {
 public:
  explicit Pool(Config cfg);
  ~Pool();

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Conn> conn) : pool_(pool), conn_(std::move(conn)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (conn_) pool_->Release(std::move(conn_));
    }
    Conn* operator->() const { return conn_.get(); }
    Conn& operator*() const { return *conn_; }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  Result<Lease> Acquire();
  size_t Open() const;
  size_t Limit() const;

 private:
  void Release(std::unique_ptr<Conn> conn);

  const Config cfg_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Conn>> idle_;
  size_t open_ = 0;  // idle plus leased, plus connections being opened
  size_t limit_;
};

}  // namespace platform::sql
