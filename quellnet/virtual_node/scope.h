#pragma once

// A cancellation scope: cancelled by its own Cancel or by the cancellation of its parent.

#include <optional>
#include <stop_token>

namespace quellnet::virtual_node {

class Scope {
 public:
  Scope() = default;
  explicit Scope(std::stop_token parent) { parent_.emplace(std::move(parent), Canceller{&src_}); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  std::stop_token Token() const { return src_.get_token(); }
  void Cancel() { src_.request_stop(); }
  bool Cancelled() const { return src_.stop_requested(); }

 private:
  struct Canceller {
    std::stop_source* src;
    void operator()() const { src->request_stop(); }
  };
  std::stop_source src_;  // before parent_: the callback may run while parent_ is built
  std::optional<std::stop_callback<Canceller>> parent_;
};

}  // namespace quellnet::virtual_node
