#pragma once

// The operand stack of one run. Words are held by value, so a pushed word is shared with
// nothing and the in-place arithmetic of the actions cannot reach a word outside the stack.

#include <cstdint>
#include <vector>

#include "platform/error/error.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"

namespace wuzo_chain::cvm::vm::stack {

using common::cvmutils::Int;
using platform::error::Error;

extern const Error ErrStackUnderFlow;
extern const Error ErrStackOverFlow;

class Stack {
 public:
  // A limit of 0 or below means no limit.
  explicit Stack(int64_t max);

  int64_t Len() const { return static_cast<int64_t>(data_.size()); }
  // Bottom first.
  const std::vector<Int>& GetData() const { return data_; }
  int64_t Max() const { return max_; }
  Error CheckStackDepth(int64_t minRequire, int64_t willAdd) const {
    const int64_t depth = Len();
    if (depth < minRequire) return ErrStackUnderFlow;
    if (max_ - willAdd >= depth) return {};
    return ErrStackOverFlow;
  }

  // The methods below rely on the caller's depth check; none checks the limit.
  void Push(Int i) { data_.push_back(std::move(i)); }
  void PushN(std::vector<Int> i);
  Int Pop() {
    Int top = std::move(data_.back());
    data_.pop_back();
    return top;
  }
  // The top n words, top first.
  std::vector<Int> PopN(int64_t n);
  // The top, or null on an empty stack.
  const Int* Peek() const { return data_.empty() ? nullptr : &data_.back(); }
  // The top n words, bottom first; empty when fewer are held.
  std::vector<Int> PeekN(int64_t n) const;
  // Exchanges the top with the word n places below it.
  void Swap(int64_t n) { std::swap(data_[data_.size() - 1], data_[data_.size() - 1 - n]); }
  // Pushes a copy of the n-th word from the top (1 is the top).
  void Dup(int64_t n) { data_.push_back(data_[data_.size() - n]); }

  // The word n places below the top, for the actions that write their result in place.
  Int& Back(int64_t n = 0) { return data_[data_.size() - 1 - n]; }
  // Empties the stack for a frame used again; a deep stack's storage is freed.
  void Clear();
  // Removes the top n words.
  void Drop(int64_t n) { data_.resize(data_.size() - n); }

 private:
  std::vector<Int> data_;
  int64_t max_;
};

}  // namespace wuzo_chain::cvm::vm::stack
