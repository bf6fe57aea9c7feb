/*
 * Checks which entry the bounded cache gives up and which values it refuses to store. The table
 * replays short scripts of operations and compares the evicted keys, in order, with those recorded
 * by OnEvicted; a separate test covers empty optionals and null pointers, which must neither take
 * a slot nor overwrite a value.
 */
#include "utils/cache.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace utils {
namespace {

// One row per case: the operations run on a cache, and what then answers.
TEST(Cache, Cases) {
  struct Op {
    char kind;  // 'a' add, 'g' get, 'o' remove oldest
    std::string key;
    int value;
  };
  // In the re-adding row, a and b fill the bound of 2, and adding a again moves it ahead of b
  // without growing the list. Adding c then makes 3 entries, so b, now the oldest, is evicted.
  const struct {
    const char* name;
    int64_t bound;
    std::vector<Op> ops;
    std::vector<std::string> evicted;
    std::vector<std::pair<std::string, std::optional<int>>> after;
  } cases[] = {
      {"oldest goes",
       2,
       {{'a', "a", 1}, {'a', "b", 2}, {'a', "c", 3}},
       {"a"},
       {{"a", std::nullopt}, {"b", 2}, {"c", 3}}},
      {"a read keeps a",
       2,
       {{'a', "a", 1}, {'a', "b", 2}, {'g', "a", 0}, {'a', "c", 3}},
       {"b"},
       {{"a", 1}, {"b", std::nullopt}, {"c", 3}}},
      {"re-adding replaces, refreshes and keeps the count",
       2,
       {{'a', "a", 1}, {'a', "b", 2}, {'a', "a", 10}, {'a', "c", 3}},
       {"b"},
       {{"a", 10}, {"b", std::nullopt}, {"c", 3}}},
      {"a miss changes nothing",
       2,
       {{'a', "a", 1}, {'a', "b", 2}, {'g', "x", 0}, {'a', "c", 3}},
       {"a"},
       {{"b", 2}, {"c", 3}}},
      {"bound 0 never evicts",
       0,
       {{'a', "a", 1}, {'a', "b", 2}, {'a', "c", 3}, {'a', "d", 4}},
       {},
       {{"a", 1}, {"d", 4}}},
      {"remove oldest",
       0,
       {{'a', "a", 1}, {'a', "b", 2}, {'o', "", 0}},
       {"a"},
       {{"a", std::nullopt}, {"b", 2}}},
      {"remove oldest on empty", 3, {{'o', "", 0}, {'o', "", 0}}, {}, {{"a", std::nullopt}}},
  };
  for (const auto& c : cases) {
    auto cache = NewCache<std::string, int>(c.bound);
    std::vector<std::string> evicted;
    // Set before the operations run, since the callback fires inside the Add or RemoveOldest that
    // evicts.
    cache.OnEvicted = [&](const std::string& k, const int&) { evicted.push_back(k); };
    for (const auto& op : c.ops) {
      if (op.kind == 'a') cache.Add(op.key, op.value);
      if (op.kind == 'g') (void)cache.Get(op.key);
      if (op.kind == 'o') cache.RemoveOldest();
    }
    EXPECT_EQ(evicted, c.evicted) << c.name;
    // These reads reorder the entries too, but with no Add after them nothing more can be evicted,
    // so their order does not matter.
    for (const auto& [k, v] : c.after) EXPECT_EQ(cache.Get(k), v) << c.name << " " << k;
  }
}

TEST(Cache, AbsentValuesAreIgnored) {
  Cache<std::string, std::optional<int>> opt(2);
  opt.Add("a", std::nullopt);
  // Get wraps the stored optional in another one, so nullopt here means there is no entry, not an
  // entry holding an empty value.
  EXPECT_EQ(opt.Get("a"), std::nullopt);
  opt.Add("a", 1);
  opt.Add("a", std::nullopt);  // keeps 1
  EXPECT_EQ(opt.Get("a"), std::optional<int>(1));

  Cache<int, std::shared_ptr<std::string>> ptr(1);
  int evictions = 0;
  ptr.OnEvicted = [&](const int&, const std::shared_ptr<std::string>& v) {
    EXPECT_EQ(*v, "one");
    evictions++;
  };
  ptr.Add(1, std::make_shared<std::string>("one"));
  ptr.Add(2, nullptr);  // would evict 1 if it counted
  EXPECT_EQ(evictions, 0);
  EXPECT_FALSE(ptr.Get(2).has_value());
  // A real value does count: the size becomes 2 against a bound of 1, and key 1, the older, is
  // evicted.
  ptr.Add(2, std::make_shared<std::string>("two"));
  EXPECT_EQ(evictions, 1);
  // The inner star opens the optional from Get, the outer one follows the shared_ptr.
  EXPECT_EQ(**ptr.Get(2), "two");

  Cache<int, const char*> raw;
  raw.Add(1, nullptr);
  EXPECT_FALSE(raw.Get(1).has_value());
}

}  // namespace
}  // namespace utils
