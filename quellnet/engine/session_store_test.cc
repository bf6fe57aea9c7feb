/*
 * Checks the store's filing, lookup, renaming and removal with sessions that have no transport.
 * Make takes an index from the store without filing the session, so each test chooses which maps
 * it enters. The last test runs a chain of changes on one store and compares the derived count and
 * ring names after each step.
 */
#include "quellnet/engine/session_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace quellnet::engine {
namespace {

// Supplies what sessionBase leaves abstract; Send succeeds at once without sending anything.
class FakeSession final : public sessionBase {
 public:
  FakeSession(uint64_t index, std::string area, std::string name, uint8_t type = CONN_TYPE_TCP)
      : sessionBase(std::move(area), type), index_(index) {
    SetBaseName(name);
  }
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override { return ""; }
  platform::error::Error Send(uint64_t, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::chrono::nanoseconds) override {
    return {};
  }

 private:
  const uint64_t index_;
};

SessionPtr Make(sessionStore& s, std::string area, std::string name) {
  return std::make_shared<FakeSession>(s.nextIndex(), std::move(area), std::move(name));
}

std::vector<uint64_t> Indexes(std::vector<SessionPtr> v) {
  std::vector<uint64_t> out;
  for (auto& s : v) out.push_back(s->GetIndex());
  // The store lists come from unordered maps, so indexes are sorted before they are compared.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionStore, IndexesOnlyGrow) {
  sessionStore s(1);
  // From a first index of 1 these get 1, 2 and 3, as declarators in one declaration are
  // initialised in order.
  auto a = Make(s, "A", "p"), b = Make(s, "A", "p"), c = Make(s, "A", "p");
  EXPECT_EQ(b->GetIndex(), a->GetIndex() + 1);
  EXPECT_EQ(c->GetIndex(), a->GetIndex() + 2);
  s.addSession("p", b, "", "A");
  s.removeSession("A", *b);
  // Index 2 is free again after the removal, yet the next one is 4: numbers are not reused.
  EXPECT_EQ(Make(s, "A", "p")->GetIndex(), a->GetIndex() + 3);
}

TEST(SessionStore, Filing) {
  sessionStore s(1);
  auto kad = Make(s, "A", "p"), down = Make(s, "A", "q"), up = Make(s, "A", "r");
  s.addSession("p", kad, "", "A");
  s.addSession("q", down, "down", "A");
  s.addSession("r", up, "up", "A");
  EXPECT_EQ(Indexes(s.getAllSession("A")), Indexes({kad, down, up}));
  EXPECT_EQ(Indexes(s.getAllDownSession("A")), Indexes({down}));
  EXPECT_EQ(Indexes(s.getAllUpSession("A")), Indexes({up}));
  EXPECT_TRUE(s.getAllUpSession("B").empty());
  EXPECT_EQ(s.getSessionCnt("A"), 3);
  EXPECT_EQ(s.getSessionCnt("B"), 0);

  // Filed again: its name list stays as it was.
  s.addSession("other", kad, "", "A");
  // The index was already filed, so "other" never got a list.
  EXPECT_FALSE(s.getSession("A", "other").second);
  EXPECT_EQ(s.getSessionAll("A", "p").first.size(), 1u);

  // One-by-one filing appends to the name list each time.
  auto obo = Make(s, "A", "o");
  s.addOnlyUpSession("o", obo, "A");
  s.addOnlyUpSession("o", obo, "A");
  // Two calls make two name entries but one new index, so the count goes from 3 to 4.
  EXPECT_EQ(s.getSessionAll("A", "o").first.size(), 2u);
  EXPECT_EQ(s.getSessionCnt("A"), 4);
  EXPECT_TRUE(s.checkInSessionByIndex(*obo));
  // Make alone files nothing, so the store does not know this index.
  EXPECT_FALSE(s.checkInSessionByIndex(*Make(s, "A", "x")));
}

TEST(SessionStore, Queries) {
  sessionStore s(1);
  auto inB = Make(s, "B", "p"), inA1 = Make(s, "A", "p"), inA2 = Make(s, "A", "p");
  s.addSession("p", inB, "", "B");
  s.addSession("p", inA1, "", "A");
  s.addSession("p", inA2, "", "A");
  // The list for "p" holds sessions of both areas; the one in B must be passed over.
  EXPECT_EQ(s.getSession("A", "p").first, inA1);
  EXPECT_EQ(s.getSession("B", "p").first, inB);
  auto [all, found] = s.getSessionAll("C", "p");
  // The name is known although area C has none of its sessions, which differs from the unknown
  // name below.
  EXPECT_TRUE(found);
  EXPECT_TRUE(all.empty());
  auto [none, foundNone] = s.getSessionAll("A", "nobody");
  EXPECT_FALSE(foundNone);
  EXPECT_TRUE(none.empty());
}

TEST(SessionStore, Removal) {
  sessionStore s(1);
  auto onlyUp = Make(s, "A", "p");
  s.addOnlyUpSession("p", onlyUp, "A");
  s.addOnlyUpSession("p", onlyUp, "A");
  // One removal empties the ring and the index but takes a single name entry.
  s.removeSession("A", *onlyUp);
  EXPECT_TRUE(s.getAllUpSession("A").empty());
  EXPECT_FALSE(s.checkInSessionByIndex(*onlyUp));
  auto [rest, found] = s.getSessionAll("A", "p");
  EXPECT_EQ(rest.size(), 1u);  // it was in the list twice

  // In the up map alone (AddUpSession), still found and taken out.
  sessionStore t(1);
  auto upOnly = Make(t, "A", "u");
  t.addUpSession("A", upOnly);
  // No name list exists for "u", and the ring entry must go all the same.
  t.removeSession("A", *upOnly);
  EXPECT_TRUE(t.getAllUpSession("A").empty());
}

TEST(SessionStore, RemoveCustomSessionLeavesTheOthersOfItsName) {
  sessionStore s(1);
  auto a = Make(s, "A", "p"), b = Make(s, "A", "p");
  s.addSession("p", a, "", "A");
  s.addSession("p", b, "", "A");
  s.removeCustomSession(*a);
  EXPECT_EQ(s.getSession("A", "p").first, b);
  EXPECT_EQ(s.getAllSession("A").size(), 2u);  // a stays filed by index
  s.removeCustomSession(*b);
  // Removing the last entry drops the name itself, so even the found flag turns false.
  EXPECT_FALSE(s.getSessionAll("A", "p").second);
}

TEST(SessionStore, Rename) {
  sessionStore s(1);
  auto a = Make(s, "A", "old");
  s.addSession("old", a, "", "A");
  // The order matters: with SetName first, the store would look for a list called "new", find none
  // and leave the session under "old".
  s.renameSession(a->GetIndex(), "new");
  a->SetName("new");
  EXPECT_EQ(s.getSession("A", "new").first, a);
  EXPECT_FALSE(s.getSessionAll("A", "old").second);
  s.renameSession(12345, "x");  // not filed: nothing
  EXPECT_FALSE(s.getSessionAll("A", "x").second);
}

TEST(SessionStore, ConnTypeTexts) {
  // The 3 lies beyond the known types and checks the fallback text.
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "TCP"}, {1, "QUIC"}, {2, "Websocket"}, {3, "UNKNOWN"}};
  for (auto [type, text] : cases) EXPECT_EQ(FakeSession(1, "A", "p", type).GetConnType(), text);
}

// The count and the down-up names follow every change to the store, each step checked against
// a scan of the store's own lists; a question between changes gets the list kept, not a new one.
TEST(SessionStore, CountsAndRingNamesFollowTheChanges) {
  sessionStore s(1);
  auto a = Make(s, "A", "a"), b = Make(s, "A", "b"), c = Make(s, "A", "c"), d = Make(s, "B", "d");
  auto named = [](std::vector<SessionPtr> v) {
    std::vector<std::string> out;
    for (auto& x : v) out.push_back(x->GetName());
    return out;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    int64_t countA, countB;
  };
  // The steps share one store and build on each other, so their order is part of the test. Putting
  // a in the down ring leaves the count at 3, since its index was already filed; taking c out of
  // the up ring leaves it at 3 too. Removing b gives 2, and filing c again through
  // addOnlyDownSession keeps 2 because its index never left.
  const std::vector<Step> steps = {
      {"plain", [&] { s.addSession("a", a, "", "A"); }, 1, 0},
      {"down", [&] { s.addSession("b", b, "down", "A"); }, 2, 0},
      {"up", [&] { s.addSession("c", c, "up", "A"); }, 3, 0},
      {"other area", [&] { s.addSession("d", d, "up", "B"); }, 3, 1},
      {"filed twice", [&] { s.addSession("c", c, "up", "A"); }, 3, 1},
      {"ring only", [&] { s.addDownSession("A", a); }, 3, 1},
      {"rename", [&] { s.renameSession(a->GetIndex(), "a2"); }, 3, 1},
      {"left the up ring", [&] { s.delNodeUpSession("A", *c); }, 3, 1},
      {"removed", [&] { s.removeSession("A", *b); }, 2, 1},
      {"removed twice", [&] { s.removeSession("A", *b); }, 2, 1},
      {"only down", [&] { s.addOnlyDownSession("c", c, "A"); }, 2, 1},
      {"all gone",
       [&] {
         // These removals empty both areas, so the count and the ring names must fall back to 0
         // and an empty list.
         s.removeSession("A", *a);
         s.removeSession("A", *c);
         s.removeSession("B", *d);
       },
       0, 0},
  };
  for (const Step& st : steps) {
    st.change();
    // The store has already listed "a2" while the session still had its old name; the session
    // catches up here, before the names are compared.
    if (std::string(st.what) == "rename") static_cast<FakeSession&>(*a).SetName("a2");
    EXPECT_EQ(s.getSessionCnt("A"), st.countA) << st.what;
    EXPECT_EQ(s.getSessionCnt("B"), st.countB) << st.what;
    for (const char* area : {"A", "B"}) {
      // Down names come first and up names after, the order in which the store joins them. Within
      // a ring, both sides walk the same unchanged map, so no sorting is needed.
      std::vector<std::string> want = named(s.getAllDownSession(area));
      for (auto& n : named(s.getAllUpSession(area))) want.push_back(n);
      EXPECT_EQ(*s.getDownUpNames(area), want) << st.what << " " << area;
    }
    // Compares the pointers, not the contents. An area without ring names passes as well, since
    // both calls return the one shared empty list.
    EXPECT_EQ(s.getDownUpNames("A"), s.getDownUpNames("A")) << st.what;
  }
}

}  // namespace
}  // namespace quellnet::engine
