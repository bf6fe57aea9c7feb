#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace utils {

// A bounded, closable queue between tasks: senders wait for room, receivers wait for a value.
template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Waits for room; false when the queue is closed or st is stopped first.
  bool Send(T v, std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || items_.size() < capacity_; }) || closed_)
      return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Never waits: false when the queue is full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }

  // Waits for a value; nothing once the queue is closed and drained, or when st is stopped.
  std::optional<T> Receive(std::stop_token st = {}) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, st, [&] { return closed_ || !items_.empty(); }) || items_.empty())
      return std::nullopt;
    return PopLocked();
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Receivers drain what is left, then get nothing; senders fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  T PopLocked() {
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  const size_t capacity_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace utils
