#pragma once

// Contract code as the frames of a run hold it: one immutable buffer per code, shared by
// reference, so that calling or reading a large contract copies nothing. Its jump analysis is
// made once, on first use, and shared with the buffer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace wuzo_chain::cvm::vm::environment {

class SharedCode {
 public:
  SharedCode() = default;
  // Implicit: code arrives as a byte string.
  SharedCode(std::vector<uint8_t> bytes);  // NOLINT(google-explicit-constructor)

  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  std::vector<uint8_t>::const_iterator begin() const { return Bytes().begin(); }
  std::vector<uint8_t>::const_iterator end() const { return Bytes().end(); }
  operator std::span<const uint8_t>() const { return Bytes(); }  // NOLINT
  const std::vector<uint8_t>& Bytes() const;

  // Whether the byte at pos is the operand of a PUSH; pos must lie inside the code.
  bool IsPushData(uint64_t pos) const;
  // Whether both hold the same buffer, not merely equal bytes.
  bool SameBuffer(const SharedCode& o) const { return body_ == o.body_; }

  friend bool operator==(const SharedCode& a, const SharedCode& b) {
    return a.body_ == b.body_ || a.Bytes() == b.Bytes();
  }
  friend bool operator==(const SharedCode& a, const std::vector<uint8_t>& b) {
    return a.Bytes() == b;
  }

 private:
  struct Body {
    explicit Body(std::vector<uint8_t> b) : bytes(std::move(b)) {}
    const std::vector<uint8_t> bytes;
    mutable std::once_flag marked;
    mutable std::vector<bool> pushData;  // one flag per position, set by the first jump check
  };
  std::shared_ptr<const Body> body_;  // null for empty code
  // The interpreter reads a byte per opcode: no indirection through the body.
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace wuzo_chain::cvm::vm::environment
