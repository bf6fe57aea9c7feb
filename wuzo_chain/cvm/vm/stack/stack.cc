/*
 * Keeps the operand words in a vector whose back is the top of the stack. Nothing here checks
 * depth: callers ask CheckStackDepth first, then push or pop.
 */
#include "wuzo_chain/cvm/vm/stack/stack.h"

#include <algorithm>
#include <limits>

namespace wuzo_chain::cvm::vm::stack {

const Error ErrStackUnderFlow = Error::New("stack under flow");
const Error ErrStackOverFlow = Error::New("stack over flow");

namespace {

// Most frames need no more; a call makes a frame, so a larger reserve would cost every call.
constexpr int64_t kReserve = 16;

}  // namespace

// Stack(0) takes the largest int64_t as its limit, so CheckStackDepth needs no case for "no
// limit".
Stack::Stack(int64_t max) : max_(max > 0 ? max : std::numeric_limits<int64_t>::max()) {
  data_.reserve(static_cast<size_t>(std::min<int64_t>(max_, kReserve)));
}

void Stack::Clear() {
  // vector::clear keeps the capacity, so above 64 words the storage is swapped away and at most 16
  // are reserved anew.
  if (data_.capacity() > 4 * kReserve) {
    std::vector<Int>().swap(data_);
    data_.reserve(static_cast<size_t>(std::min<int64_t>(max_, kReserve)));
  } else {
    data_.clear();
  }
}

void Stack::PushN(std::vector<Int> i) {
  for (Int& w : i) data_.push_back(std::move(w));
}

std::vector<Int> Stack::PopN(int64_t n) {
  std::vector<Int> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) out.push_back(Pop());
  return out;
}

std::vector<Int> Stack::PeekN(int64_t n) const {
  if (Len() < n) return {};
  return std::vector<Int>(data_.end() - n, data_.end());
}

}  // namespace wuzo_chain::cvm::vm::stack
