/*
 * Checks subject matching at two levels: how genParts cuts a filter, and which stored subjects
 * SubjectTree hands back for one. Fixed tables pin the edge cases, and a randomised test compares
 * the tree with BruteMatch, a plain token matcher that shares no code with it. Matched collects
 * the subjects passed to the callback, so both tree tests can compare whole result sets.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "wuzoim/filestore/stree/stree.h"

namespace wuzoim::filestore::stree {
namespace {

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // Running i up to and including s.size() flushes the last token, so an empty string gives one
  // empty token and "a." gives two.
  for (size_t i = 0; i <= s.size(); i++) {
    if (i == s.size() || s[i] == '.') {
      out.emplace_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// Token by token: "*" takes one token, a last ">" one or more, anything else itself.
bool BruteMatch(std::string_view subject, std::string_view filter) {
  auto st = Split(subject), ft = Split(filter);
  for (size_t i = 0; i < ft.size(); i++) {
    // "foo.>" does not match "foo": i is 1 and there is one token, so 1 > 1 fails.
    if (ft[i] == ">" && i + 1 == ft.size()) return st.size() > i;
    if (i >= st.size()) return false;
    if (ft[i] != "*" && ft[i] != st[i]) return false;
  }
  return st.size() == ft.size();
}

// A multiset keeps repeats, so a subject reported twice fails the comparison instead of going
// unnoticed.
std::multiset<std::string> Matched(SubjectTree<int>& t, std::string_view filter) {
  std::multiset<std::string> out;
  t.Match(filter, [&](std::string_view s, int&) { out.emplace(s); });
  return out;
}

TEST(GenParts, Examples) {
  struct {
    const char* filter;
    std::vector<std::string_view> parts;
  } cases[] = {
      {"foo.bar", {"foo.bar"}},
      {"foo.*", {"foo.", "*"}},
      {"foo.*.bar", {"foo.", "*", "bar"}},
      {"foo.>", {"foo.", ">"}},
      {"foo.*.>", {"foo.", "*", ">"}},
      {"*.foo", {"*", "foo"}},
      {"*.*", {"*", "*"}},
      {"*", {"*"}},
      {">", {">"}},
      {"a.*b.c", {"a.*b.c"}},
      {"a.*.b.*.c", {"a.", "*", "b.", "*", "c"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string_view> parts;
    EXPECT_EQ(genParts(c.filter, parts), c.parts) << c.filter;
  }
}

TEST(Match, EdgeCases) {
  SubjectTree<int> t;
  for (std::string s : {"foo", "foo.bar", "foo.baz", "foo.bar.baz", "foobar.x", "foo.x.bar",
                        "foo.bar.qux.baz", "a.*b.c", "bar", "foo.bar.qux"}) {
    t.Insert(s, 0);
  }
  using S = std::multiset<std::string>;
  struct {
    const char* filter;
    S want;
  } cases[] = {
      {"foo.*", {"foo.bar", "foo.baz"}},
      {"foo.>",
       {"foo.bar", "foo.baz", "foo.bar.baz", "foo.x.bar", "foo.bar.qux.baz", "foo.bar.qux"}},
      {"*", {"foo", "bar"}},
      {"*.bar", {"foo.bar"}},
      {"foo.*.baz", {"foo.bar.baz"}},
      {"foo.bar", {"foo.bar"}},
      {"a.*b.c", {"a.*b.c"}},
      {"nope", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Matched(t, c.filter), c.want) << c.filter;
  EXPECT_EQ(Matched(t, ">").size(), 10u);
  EXPECT_TRUE(Matched(t, "").empty());

  // The two subjects share "foo.ba" and part in the middle of a token, so a match has to carry the
  // wildcard across that split.
  SubjectTree<int> two;
  two.Insert("foo.bar", 1);
  two.Insert("foo.baz", 2);
  EXPECT_EQ(Matched(two, "foo.*"), (S{"foo.bar", "foo.baz"}));
  EXPECT_EQ(Matched(two, "*.bar"), (S{"foo.bar"}));

  SubjectTree<int> empty;
  EXPECT_TRUE(Matched(empty, ">").empty());
}

TEST(Match, AgreesWithTokenMatcher) {
  // The fixed seed gives the same subjects and filters on each run, so a failure can be
  // reproduced.
  std::mt19937 rng(11);
  // Literals that begin with one another, such as "fo" and "foo", make subjects diverge inside a
  // token as well as at a separator.
  const char* literals[] = {"a", "b", "ab", "ba", "foo", "fo", "x"};
  auto token = [&] { return std::string(literals[rng() % std::size(literals)]); };
  auto subject = [&] {
    std::string s = token();
    for (int n = static_cast<int>(rng() % 4); n > 0; n--) s += "." + token();
    return s;
  };
  auto filter = [&] {
    int n = 1 + static_cast<int>(rng() % 4);
    std::string f;
    for (int i = 0; i < n; i++) {
      if (i) f += ".";
      unsigned r = rng() % 6;
      if (r == 0) {
        f += "*";
      } else if (r == 1 && i + 1 == n) {
        f += ">";
      } else {
        f += token();
      }
    }
    return f;
  };
  for (int round = 0; round < 30; round++) {
    SubjectTree<int> t;
    std::set<std::string> stored;
    for (int k = 0; k < 200; k++) {
      std::string s = subject();
      // Random subjects repeat; the set keeps one of each, so the comparison also requires that
      // inserting a subject again adds no second entry.
      stored.insert(s);
      t.Insert(s, 0);
    }
    for (int k = 0; k < 200; k++) {
      std::string f = filter();
      std::multiset<std::string> want;
      for (const auto& s : stored) {
        if (BruteMatch(s, f)) want.insert(s);
      }
      ASSERT_EQ(Matched(t, f), want) << f;
    }
  }
}

}  // namespace
}  // namespace wuzoim::filestore::stree
