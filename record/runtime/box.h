#pragma once

#include <memory>
#include <utility>

namespace record::runtime {

// An owned nested record that is either absent (null) or present, copied deeply with its owner.
// T may be incomplete where a Box<T> member is declared.
template <class T>
class Box {
 public:
  Box() = default;
  Box(std::nullptr_t) {}
  explicit Box(T value) : p_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullptr_t) {
    p_.reset();
    return *this;
  }
  ~Box() = default;

  // Makes the record present and empty (replacing any earlier one) and returns it.
  T& emplace() {
    p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  friend bool operator==(const Box& b, std::nullptr_t) { return b.p_ == nullptr; }

 private:
  std::unique_ptr<T> p_;
};

}  // namespace record::runtime
