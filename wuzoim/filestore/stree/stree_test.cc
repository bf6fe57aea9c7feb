/*
 * Checks the subject tree through its public methods, using the Dump text to see the inner shape.
 * Small hand-built trees pin down splits, node kinds, collapsing after deletes and early stops in
 * walks. A seeded random run then applies the same operations to the tree and to a std::map and
 * compares results, sizes, order and value addresses.
 */
#include "wuzoim/filestore/stree/stree.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>

namespace wuzoim::filestore::stree {
namespace {

std::string Dumped(SubjectTree<int>& t) {
  std::ostringstream out;
  t.Dump(out);
  return out.str();
}

// The root line starts with "-- " and one more space, so the kind begins at offset 4 and runs to
// the next space.
std::string RootKind(SubjectTree<int>& t) {
  std::string d = Dumped(t);
  return d.substr(4, d.find(' ', 4) - 4);
}

std::vector<std::string> Ordered(SubjectTree<int>& t) {
  std::vector<std::string> out;
  t.IterOrdered([&](std::string_view s, int&) {
    out.emplace_back(s);
    return true;
  });
  return out;
}

TEST(SubjectTree, Shapes) {
  SubjectTree<int> t;
  EXPECT_EQ(Dumped(t), "EMPTY\n\n");

  t.Insert("foo.bar", 1);
  t.Insert("foo.baz", 2);
  EXPECT_EQ(t.Size(), 2);
  // The dump lists children in the order they were added. Splitting the leaf adds the new z before
  // the old r, so the order here is not sorted.
  EXPECT_EQ(Dumped(t),
            "--  NODE4 Prefix: \"foo.ba\"\n"
            "  |__  LEAF: Suffix: \"z\" Value: 2\n"
            "  |__  LEAF: Suffix: \"r\" Value: 1\n"
            "\n");

  SubjectTree<int> u;
  u.Insert("foo", 1);
  u.Insert("foo.bar", 2);
  EXPECT_EQ(Dumped(u),
            "--  NODE4 Prefix: \"foo\"\n"
            "  |__  LEAF: Suffix: \".bar\" Value: 2\n"
            "  |__  LEAF: Suffix: \"\" Value: 1\n"
            "\n");
  // The ordered walk has to turn the dump's order round, with the empty suffix first.
  EXPECT_EQ(Ordered(u), (std::vector<std::string>{"foo", "foo.bar"}));

  // A subject that leaves an inner node's prefix splits it; escapes in the dump.
  u.Insert("fo\tx", 3);
  // The prefix foo and the new subject share two bytes, so a node for fo goes on top and the old
  // node keeps o with its two leaves untouched. Here the old node is added before the new leaf.
  EXPECT_EQ(Dumped(u),
            "--  NODE4 Prefix: \"fo\"\n"
            "  |__  NODE4 Prefix: \"o\"\n"
            "    |__  LEAF: Suffix: \".bar\" Value: 2\n"
            "    |__  LEAF: Suffix: \"\" Value: 1\n"
            "  |__  LEAF: Suffix: \"\\tx\" Value: 3\n"
            "\n");
}

TEST(SubjectTree, InsertTwiceAndRefusedByte) {
  SubjectTree<int> t;
  auto [prev, updated] = t.Insert("a.b", 1);
  EXPECT_FALSE(prev);
  EXPECT_FALSE(updated);
  std::tie(prev, updated) = t.Insert("a.b", 2);
  ASSERT_TRUE(prev);
  EXPECT_EQ(*prev, 1);
  EXPECT_TRUE(updated);
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(*t.Find("a.b"), 2);

  // The dump is compared as well as the size, to show that a refused insert leaves no half-made
  // split behind.
  std::string before = Dumped(t);
  std::tie(prev, updated) = t.Insert(std::string("a.\x7f"), 3);
  EXPECT_FALSE(prev);
  EXPECT_FALSE(updated);
  EXPECT_EQ(t.Size(), 1);
  EXPECT_EQ(Dumped(t), before);
  EXPECT_EQ(t.Find(std::string("a.\x7f")), nullptr);
}

TEST(SubjectTree, KindsGrowAndShrink) {
  // Single-byte subjects all hang below the root, so its kind follows the child count.
  struct Step {
    // The counts stand in pairs around each limit, such as 4 and 5 or 48 and 49, so a kind that
    // changes one child too early or too late fails.
    int children;
    const char* kind;
  } steps[] = {{2, "NODE4"},   {4, "NODE4"},   {5, "NODE10"},  {10, "NODE10"},  {11, "NODE16"},
               {16, "NODE16"}, {17, "NODE48"}, {48, "NODE48"}, {49, "NODE256"}, {60, "NODE256"}};
  // The 60 subjects use bytes 40 to 99, all below the refused byte 127.
  auto subj = [](int i) { return std::string(1, static_cast<char>(40 + i)); };
  SubjectTree<int> t;
  int n = 0;
  for (const Step& s : steps) {
    for (; n < s.children; n++) t.Insert(subj(n), n);
    EXPECT_EQ(RootKind(t), s.kind) << s.children;
  }
  for (int i = 0; i < n; i++) ASSERT_EQ(*t.Find(subj(i)), i);
  EXPECT_EQ(Ordered(t).size(), 60u);
  // The same counts on the way down: at 48 children the root must be NODE48 again, so shrinking
  // follows the same limits as growing.
  for (auto it = std::rbegin(steps); it != std::rend(steps); ++it) {
    while (n > it->children) {
      n--;
      ASSERT_TRUE(t.Delete(subj(n)));
    }
    EXPECT_EQ(RootKind(t), it->kind) << it->children;
    for (int i = 0; i < n; i++) ASSERT_EQ(*t.Find(subj(i)), i);
  }
  // And the other way round once more: growing back after a shrink.
  t.Insert(subj(n), n);
  EXPECT_EQ(RootKind(t), "NODE4");
  t.Insert(subj(n + 1), n + 1);
  t.Insert(subj(n + 2), n + 2);
  EXPECT_EQ(RootKind(t), "NODE10");
  ASSERT_TRUE(t.Delete(subj(n + 2)));
  ASSERT_TRUE(t.Delete(subj(n + 1)));
  ASSERT_TRUE(t.Delete(subj(n)));
  // This leaves one child, and the root gives way to that leaf. Its subject is byte 40, an opening
  // parenthesis.
  ASSERT_TRUE(t.Delete(subj(1)));
  EXPECT_EQ(Dumped(t), "--  LEAF: Suffix: \"(\" Value: 0\n\n");
}

TEST(SubjectTree, DeleteCollapsesAndKeepsReferences) {
  SubjectTree<int> t;
  t.Insert("foo.bar", 1);
  t.Insert("foo.baz", 2);
  // The pointer is taken while the leaf is below a node. The delete then moves the leaf up to the
  // root and lengthens its suffix from z to foo.baz, and the address must survive that.
  int* ref = t.Find("foo.baz");
  ASSERT_NE(ref, nullptr);
  auto gone = t.Delete("foo.bar");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, 1);
  EXPECT_EQ(Dumped(t), "--  LEAF: Suffix: \"foo.baz\" Value: 2\n\n");
  EXPECT_EQ(t.Find("foo.baz"), ref);
  *ref = 7;
  EXPECT_EQ(*t.Find("foo.baz"), 7);

  SubjectTree<int> u;
  u.Insert("foo.bar.baz", 1);
  u.Insert("foo.bar.qux", 2);
  std::string before = Dumped(u);
  // The misses end at different points: foo is shorter than the root prefix foo.bar., while
  // foo.bar.bazz gets as far as the leaf baz and fails on its suffix.
  EXPECT_FALSE(u.Delete("foo"));
  EXPECT_FALSE(u.Delete(""));
  EXPECT_FALSE(u.Delete("foo.bar.bazz"));
  EXPECT_EQ(Dumped(u), before);
  EXPECT_EQ(u.Size(), 2);
}

TEST(SubjectTree, WalksStopEarly) {
  SubjectTree<int> t;
  for (std::string s : {"c", "a", "b.x", "b"}) t.Insert(s, 0);
  int seen = 0;
  t.IterFast([&](std::string_view, int&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
  std::vector<std::string> got;
  // The third callback returns false inside the node for b, one level below the root, so the stop
  // has to travel up before c would be visited.
  t.IterOrdered([&](std::string_view s, int&) {
    got.emplace_back(s);
    return got.size() < 3;
  });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "b.x"}));
}

TEST(SubjectTree, AgreesWithMap) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  // Short subjects over few bytes, so that they share prefixes and end inside each other.
  const std::string alphabet = "ab.c";
  auto randomSubject = [&] {
    std::string s;
    int len = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < len; i++) s.push_back(alphabet[rng() % alphabet.size()]);
    // About one subject in twenty gets a last byte from 128 to 255, which checks that bytes order
    // as unsigned, as in std::map. Byte 127 cannot occur, so no insert is refused.
    if (rng() % 20 == 0) s.push_back(static_cast<char>(128 + rng() % 128));
    return s;
  };
  for (int round = 0; round < 20; round++) {
    SubjectTree<int> t;
    std::map<std::string, int> model;
    // Holds the address seen when a subject was first inserted. Overwrites do not renew it and a
    // delete drops it, so the check after the operations shows that splits, growth and shrinking
    // never moved a live value.
    std::map<std::string, int*> refs;
    for (int op = 0; op < 2000; op++) {
      std::string s = randomSubject();
      int v = static_cast<int>(rng());
      // Two cases of three insert, so the tree fills up while deletes still hit often.
      switch (rng() % 3) {
        case 0:
        case 1: {
          auto [prev, updated] = t.Insert(s, v);
          auto it = model.find(s);
          ASSERT_EQ(updated, it != model.end()) << s;
          if (updated) {
            ASSERT_EQ(*prev, it->second);
          }
          model[s] = v;
          if (!refs.contains(s)) refs[s] = t.Find(s);
          break;
        }
        default: {
          auto gone = t.Delete(s);
          auto it = model.find(s);
          ASSERT_EQ(gone.has_value(), it != model.end()) << s;
          if (gone) {
            ASSERT_EQ(*gone, it->second);
            model.erase(it);
            refs.erase(s);
          }
        }
      }
      ASSERT_EQ(t.Size(), static_cast<int64_t>(model.size()));
    }
    for (auto& [s, v] : model) {
      int* p = t.Find(s);
      ASSERT_NE(p, nullptr) << s;
      ASSERT_EQ(*p, v) << s;
      ASSERT_EQ(refs[s], p) << s;
    }
    std::vector<std::string> want;
    for (auto& [s, v] : model) want.push_back(s);
    ASSERT_EQ(Ordered(t), want);
    size_t fast = 0;
    // The fast walk promises no order, so each entry is looked up in the model and the count shows
    // that none is left out.
    t.IterFast([&](std::string_view s, int& v) {
      fast++;
      EXPECT_EQ(model.at(std::string(s)), v);
      return true;
    });
    EXPECT_EQ(fast, model.size());
    // Fresh random subjects also test lookups that miss, often next to stored subjects.
    for (int k = 0; k < 50; k++) {
      std::string s = randomSubject();
      EXPECT_EQ(t.Find(s) != nullptr, model.contains(s)) << s;
    }
  }
}

}  // namespace
}  // namespace wuzoim::filestore::stree
