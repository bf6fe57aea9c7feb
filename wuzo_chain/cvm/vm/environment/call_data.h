#pragma once

// The call data of a frame: bytes of its own, or a view of its caller's memory. A caller stands
// still while its callee runs, so the view stays valid for the callee's whole run and a call
// hands its input over without copying it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace wuzo_chain::cvm::vm::environment {

class CallData {
 public:
  CallData() = default;
  // Implicit: a top-level frame's data arrives as a byte string.
  CallData(std::vector<uint8_t> bytes)  // NOLINT(google-explicit-constructor)
      : owner_(std::make_shared<const std::vector<uint8_t>>(std::move(bytes))), view_(*owner_) {}
  // Bytes that must outlive the frame; nothing is copied.
  static CallData View(std::span<const uint8_t> bytes) {
    CallData d;
    d.view_ = bytes;
    return d;
  }

  const uint8_t* data() const { return view_.data(); }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::span<const uint8_t>::iterator begin() const { return view_.begin(); }
  std::span<const uint8_t>::iterator end() const { return view_.end(); }
  operator std::span<const uint8_t>() const { return view_; }  // NOLINT
  // Borrowed bytes: a copy of the frame's context that outlives the frame must drop them.
  bool IsView() const { return owner_ == nullptr && !view_.empty(); }
  void clear() { *this = CallData(); }

  friend bool operator==(const CallData& a, const std::vector<uint8_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::shared_ptr<const std::vector<uint8_t>> owner_;
  std::span<const uint8_t> view_;
};

}  // namespace wuzo_chain::cvm::vm::environment
