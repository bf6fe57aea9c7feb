/*
 * Checks the stack's word order, its copy and exchange operations and its depth check. Of builds a
 * stack from small numbers and Values turns words back into integers to compare.
 */
#include "wuzo_chain/cvm/vm/stack/stack.h"

#include <gtest/gtest.h>

namespace wuzo_chain::cvm::vm::stack {
namespace {

// Keeps just the lowest 64-bit word of a value, which is enough for the small numbers used here.
std::vector<int64_t> Values(const std::vector<Int>& v) {
  std::vector<int64_t> out;
  for (const Int& w : v) out.push_back(static_cast<int64_t>(w.words()[0]));
  return out;
}

Stack Of(std::initializer_list<int64_t> bottomFirst) {
  Stack s(1024);
  for (int64_t v : bottomFirst) s.Push(Int::New(v));
  return s;
}

TEST(Stack, PopNTopFirstPeekNBottomFirst) {
  Stack s = Of({1, 2, 3, 4});
  EXPECT_EQ(Values(s.PeekN(3)), (std::vector<int64_t>{2, 3, 4}));
  EXPECT_EQ(s.Len(), 4);
  EXPECT_TRUE(s.PeekN(5).empty());
  EXPECT_EQ(Values(s.PopN(3)), (std::vector<int64_t>{4, 3, 2}));
  EXPECT_EQ(Values(s.GetData()), (std::vector<int64_t>{1}));
}

TEST(Stack, DupCopiesSwapExchanges) {
  Stack s = Of({7});
  s.Dup(1);
  // Back() changes the top in place; the 7 below it staying 7 shows that Dup made a separate word.
  s.Back().Add(Int::New(1));
  EXPECT_EQ(Values(s.GetData()), (std::vector<int64_t>{7, 8}));

  struct Case {
    int64_t n;
    std::vector<int64_t> want;
  };
  for (const Case& c : {Case{1, {1, 3, 2}}, Case{2, {3, 2, 1}}}) {
    Stack t = Of({1, 2, 3});
    t.Swap(c.n);
    EXPECT_EQ(Values(t.GetData()), c.want) << c.n;
  }
}

TEST(Stack, DepthCheckAtTheLimit) {
  Stack s(1024);
  for (int i = 0; i < 1023; ++i) s.Push(Int::New(i));
  // With 1023 words held, 1024 - 1 >= 1023 leaves room for one more; with 1024 held it does not.
  EXPECT_TRUE(s.CheckStackDepth(0, 1).ok());
  s.Push(Int::New(0));
  EXPECT_EQ(s.CheckStackDepth(0, 1), ErrStackOverFlow);
  EXPECT_EQ(s.CheckStackDepth(1025, 0), ErrStackUnderFlow);
  EXPECT_TRUE(s.CheckStackDepth(1024, 0).ok());

  Stack unlimited(0);
  EXPECT_TRUE(unlimited.CheckStackDepth(0, 1 << 20).ok());
  EXPECT_EQ(unlimited.Peek(), nullptr);
}

}  // namespace
}  // namespace wuzo_chain::cvm::vm::stack
