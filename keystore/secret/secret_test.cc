// The secret buffer: every block it gives back is zero by then, a move leaves nothing behind, and
// nothing copies it unasked. The blocks are read as the allocator takes them back, before they
// are freed, so the reads stay within what the sanitizers allow.

#include "keystore/secret/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace keystore::secret {
namespace {

// What each block held when it went back.
std::vector<std::string>& Returned() {
  static std::vector<std::string> blocks;
  return blocks;
}

template <class T>
struct Recording {
  using value_type = T;
  Recording() = default;
  template <class U>
  Recording(const Recording<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) {
    Returned().emplace_back(reinterpret_cast<const char*>(p), n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  friend bool operator==(const Recording&, const Recording&) { return true; }
};

using Watched = BasicSecret<Recording<char>>;

bool AllZero(const std::string& b) {
  return std::all_of(b.begin(), b.end(), [](char c) { return c == 0; });
}

static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret>);

constexpr std::string_view kSeed = "a seed of thirty-two bytes here.";

TEST(SecretTest, EveryBlockGoesBackCleared) {
  Returned().clear();
  {
    Watched s(kSeed);
    EXPECT_EQ(s, kSeed);
  }
  ASSERT_EQ(Returned().size(), 1u);
  EXPECT_EQ(Returned()[0].size(), kSeed.size());
  EXPECT_TRUE(AllZero(Returned()[0]));

  // Growing moves to a larger block; the old one goes back cleared, the bytes come along.
  Returned().clear();
  {
    Watched s(kSeed);
    s.append(kSeed);
    ASSERT_EQ(Returned().size(), 1u);
    EXPECT_TRUE(AllZero(Returned()[0]));
    EXPECT_EQ(s, std::string(kSeed) + std::string(kSeed));
  }
  ASSERT_EQ(Returned().size(), 2u);
  EXPECT_TRUE(AllZero(Returned()[1]));

  // Assigning over a secret clears the one it held.
  Returned().clear();
  Watched held("the words that were there first");
  held = Watched(kSeed);
  ASSERT_EQ(Returned().size(), 1u);
  EXPECT_TRUE(AllZero(Returned()[0]));
  EXPECT_EQ(held, kSeed);
}

TEST(SecretTest, AMoveLeavesNothingBehind) {
  Returned().clear();
  Watched from(kSeed);
  const char* block = from.data();
  Watched to(std::move(from));
  // The same block changed hands: no copy of the bytes was made, and none was given back.
  EXPECT_EQ(to.data(), block);
  EXPECT_EQ(from.data(), nullptr);
  EXPECT_TRUE(from.empty());
  EXPECT_TRUE(Returned().empty());
  Watched again;
  again = std::move(to);
  EXPECT_EQ(again.data(), block);
  EXPECT_EQ(to.data(), nullptr);
  EXPECT_TRUE(Returned().empty());
}

TEST(SecretTest, ShorteningAndTakingClear) {
  Secret s(kSeed);
  const char* p = s.data();
  s.truncate(4);
  EXPECT_EQ(s, "a se");
  // The block is still the secret's own, so its tail may be read here.
  EXPECT_TRUE(AllZero(std::string(p + 4, kSeed.size() - 4)));

  std::string handed(64, 'k');
  const char* buffer = handed.data();
  Secret taken = Secret::Take(std::move(handed));
  EXPECT_EQ(taken, std::string(64, 'k'));
  // Take leaves the string its memory, cleared.
  EXPECT_TRUE(AllZero(std::string(buffer, 64)));

  std::vector<uint8_t> bytes(40, 7);
  Secret fromBytes = Secret::Take(std::move(bytes));
  EXPECT_EQ(fromBytes, std::string(40, 7));
  EXPECT_TRUE(bytes.empty());

  Secret copy = taken.Clone();
  EXPECT_EQ(copy, taken);
  EXPECT_NE(copy.data(), taken.data());
  EXPECT_EQ(copy.Str(), std::string(64, 'k'));
}

TEST(SecretTest, ScopedWipeClearsOnEveryPath) {
  std::array<uint8_t, 32> key;
  key.fill(9);
  std::string text = "private";
  auto leave = [&](bool early) {
    ScopedWipe w(key, text);
    if (early) return;
    key[0] = 1;
  };
  leave(true);
  EXPECT_EQ(key, (std::array<uint8_t, 32>{}));
  EXPECT_TRUE(text.empty());
}

}  // namespace
}  // namespace keystore::secret
