// Rendezvous of requests and answers, on an injected clock: a wait that the test does not end
// with an answer ends only when the test moves the clock.

#include "quellnet/message_center/flood/flood.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/clock/testing/manual_clock.h"
#include "quellnet/config/config.h"
#include "quellnet/engine/testing.h"
#include "utils/fake_clock.h"

namespace quellnet::message_center::flood {
namespace {

using namespace std::chrono_literals;
using platform::error::Error;

// Nothing advances the clock, and a count of 0 waits shows that the 30 s were never started. The
// process-wide functions must behave like a table of one's own.
TEST(Flood, UnregisteredTagTimesOutAtOnce) {
  utils::FakeClock clock;
  WaitRecvOne t;
  auto r = t.WaitResponse("never", 30s, clock);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), config::ERROR_wait_msg_timeout);
  EXPECT_EQ(r.error().Text(), "wait message timeout");
  EXPECT_EQ(clock.Waits(), 0);
  EXPECT_FALSE(t.ResponseBytes("never", "x"));  // dropped, nothing stored
  EXPECT_EQ(t.Length(), 0u);

  auto p = WaitResponse("never-in-process", 30s, clock);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), config::ERROR_wait_msg_timeout);
  EXPECT_FALSE(ResponseBytes("never-in-process", "x"));
  EXPECT_EQ(clock.Waits(), 0);
}

// Covers the overload that sleeps on a stop token: one wait ended by time, one by an answer.
TEST(Flood, WaitOnAPlatformClock) {
  platform::clock::testing::ManualClock clock;
  WaitRecvGroup t;
  t.RegisterRequest("1", "late");
  t.RegisterRequest("1", "answered");
  std::atomic<int> timedOut{0};
  clock.Start([&](std::stop_token) {
    auto r = t.WaitResponse("1", "late", 5s, clock);
    if (!r && r.error() == config::ERROR_wait_msg_timeout) timedOut++;
  });
  // The task must have taken its deadline before the clock moves. Taken after the 4 s step it
  // would lie at 9 s, and the time-out would not show at 5 s.
  clock.Settle();
  clock.Advance(4s);
  EXPECT_EQ(timedOut, 0);
  clock.Advance(1s);
  EXPECT_EQ(timedOut, 1);
  // An answer ends the wait without the clock moving.
  std::thread answer([&] { EXPECT_TRUE(t.GetGroup("1")->ResponseBytes("answered", "bytes")); });
  // The answer may come before or during this wait; both must work. The thread's GetGroup cannot
  // return null, since "answered" keeps the group alive until its answer is taken.
  auto r = t.WaitResponse("1", "answered", 30s, clock);
  answer.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "bytes");
  EXPECT_EQ(t.Groups(), 0u);
}

// Runs each kind of answer through the byte form, with the case's name as its tag, then tries the
// value form and a type mismatch.
TEST(Flood, AnswersAndTheirKinds) {
  utils::FakeClock clock;
  WaitRecvOne t;
  struct Case {
    const char* what;
    std::any answer;
    bool ok;
    std::string err;
  };
  const std::string marker = config::CLASS_router_err;
  // The marker counts only as a whole, so the 17 bytes of "marker and a byte" must come back as
  // plain bytes.
  ASSERT_EQ(marker.size(), 16u);
  const Case cases[] = {
      {"bytes", Bytes("answer"), true, ""},
      {"none", Bytes(), true, ""},
      {"empty", Bytes(""), true, ""},
      {"marker", Bytes(marker), false, "Routing message to recv node err"},
      {"marker and a byte", Bytes(marker + "x"), true, ""},
      {"error", Error::New("remote refused"), false, "remote refused"},
  };
  for (const Case& c : cases) {
    // Delivered before the wait starts: taken at once.
    t.RegisterRequest(c.what);
    ASSERT_TRUE(t.ResponseItr(c.what, c.answer)) << c.what;
    auto r = t.WaitResponse(c.what, 10s, clock);
    EXPECT_EQ(r.has_value(), c.ok) << c.what;
    if (c.ok) {
      // A case marked ok must hold Bytes, or this cast throws.
      EXPECT_EQ(*r, std::any_cast<Bytes>(c.answer)) << c.what;
    } else {
      EXPECT_EQ(r.error().Text(), c.err) << c.what;
    }
    EXPECT_FALSE(t.FindRequest(c.what)) << c.what;  // the wait removed the tag
  }
  EXPECT_EQ(clock.Waits(), 0);

  // The value form returns what came, of whatever kind.
  t.RegisterRequest("n");
  ASSERT_TRUE(t.ResponseItr("n", 42));
  auto v = t.WaitResponseItr("n", 1s, clock);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::any_cast<int>(*v), 42);
  t.RegisterRequest("m");
  ASSERT_TRUE(t.ResponseBytes("m", marker));
  // The value form reports the marker as an error too, because both forms end in Finish.
  EXPECT_EQ(t.WaitResponseItr("m", 1s, clock).error(), ErrRouterMarker);
  // The byte form refuses a value that is not bytes.
  t.RegisterRequest("k");
  ASSERT_TRUE(t.ResponseItr("k", 42));
  EXPECT_FALSE(t.WaitResponse("k", 1s, clock));
}

TEST(Flood, FirstOfTwoAnswersIsKept) {
  utils::FakeClock clock;
  WaitRecvOne t;
  t.RegisterRequest("tag");
  t.RegisterRequest("tag");  // the first registration stays in force
  EXPECT_TRUE(t.ResponseBytes("tag", "first"));
  // True although the answer is dropped: the result tells whether the tag is known, not whether
  // the answer was kept.
  EXPECT_TRUE(t.ResponseBytes("tag", "second"));
  auto r = t.WaitResponse("tag", 10s, clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "first");

  // This table is shared by the whole test process, so the tag must not be one that another test
  // leaves behind.
  RegisterRequest("process-tag");
  EXPECT_TRUE(ResponseBytes("process-tag", "one"));
  EXPECT_TRUE(ResponseBytes("process-tag", "two"));
  EXPECT_EQ(*WaitResponse("process-tag", 10s, clock), "one");
  RemoveRequest("process-tag");
}

TEST(Flood, ShortWaitWarnsAndStillWorks) {
  const std::string warning = "WaitResponse Timeout time is less than 1 second";
  engine::testing::LogFile();
  // Earlier tests in the same process may have logged this warning, so only the increase is
  // checked.
  const int before = engine::testing::CountIn(engine::testing::LogText(), warning);
  utils::FakeClock clock;
  WaitRecvOne t;

  // Answered during the wait.
  t.RegisterRequest("a");
  platform::error::Result<Bytes> got;
  std::thread waiter([&] { got = t.WaitResponse("a", 500ms, clock); });
  // Holds the answer back until the waiter sleeps; otherwise it could be there before the wait
  // began, and the wake-up would go untested.
  clock.AwaitWaits(1);
  EXPECT_TRUE(t.ResponseBytes("a", "in time"));
  waiter.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "in time");

  // Not answered: ends when the clock passes 500 ms, not before.
  t.RegisterRequest("b");
  std::atomic<bool> done{false};
  std::thread late([&] {
    got = t.WaitResponse("b", 500ms, clock);
    done = true;
  });
  // The count runs on from the first wait, hence 2.
  clock.AwaitWaits(2);
  // The first wait ended without moving the clock, so this deadline is 500 ms: 499 ms must leave
  // the wait running and 1 ms more must end it.
  clock.Advance(499ms);
  std::this_thread::yield();
  EXPECT_FALSE(done);
  clock.Advance(1ms);
  late.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), config::ERROR_wait_msg_timeout);
  EXPECT_FALSE(t.FindRequest("b"));
  EXPECT_FALSE(t.ResponseBytes("b", "too late"));

  // Two warnings, one for each 500 ms wait; that the first was answered in time makes no
  // difference.
  EXPECT_EQ(engine::testing::CountIn(engine::testing::LogText(), warning), before + 2);
  t.RegisterRequest("c");
  ASSERT_TRUE(t.ResponseItr("c", 1));
  EXPECT_TRUE(t.WaitResponseItr("c", 100ms, clock));
  // An absolute count, so it holds only while no earlier test makes a WaitResponseItr wait of
  // under a second.
  EXPECT_EQ(engine::testing::CountIn(engine::testing::LogText(),
                                     "WaitResponseItr Timeout time is less than 1 second"),
            1);
  t.RegisterRequest("d");
  ASSERT_TRUE(t.ResponseBytes("d", "x"));
  // The limit is strict: exactly 1 s is not below it.
  EXPECT_TRUE(t.WaitResponse("d", 1s, clock));  // a second or more: no warning
  EXPECT_EQ(engine::testing::CountIn(engine::testing::LogText(), warning), before + 2);
}

TEST(Flood, ZeroTimeoutPolls) {
  utils::FakeClock clock;
  WaitRecvOne t;
  t.RegisterRequest("p");
  EXPECT_EQ(t.WaitResponse("p", 0s, clock).error(), config::ERROR_wait_msg_timeout);
  // An empty poll uses up the registration too, so polling again needs a new one.
  EXPECT_FALSE(t.FindRequest("p"));
  t.RegisterRequest("q");
  ASSERT_TRUE(t.ResponseBytes("q", "here"));
  EXPECT_EQ(*t.WaitResponse("q", 0s, clock), "here");
  EXPECT_EQ(clock.Waits(), 0);
}

// Follows groups from first tag to last, with tag "t1" in both "7" and "8" to show that equal tags
// in different groups stay apart.
TEST(Flood, GroupsLiveWhileTheyHaveTags) {
  utils::FakeClock clock;
  WaitRecvGroup g;
  EXPECT_EQ(g.GetGroup("7"), nullptr);
  EXPECT_EQ(g.WaitResponse("7", "t", 10s, clock).error(), config::ERROR_wait_msg_timeout);
  g.RemoveRequest("7", "t");  // no group: nothing

  g.RegisterRequest("7", "t1");
  g.RegisterRequest("7", "t2");
  g.RegisterRequest("8", "t1");
  // Held to the end of the test: this keeps the dropped group's memory in use, so the new group
  // made below cannot get the same address and the pointer comparison means something.
  auto seven = g.GetGroup("7");
  ASSERT_NE(seven, nullptr);
  EXPECT_EQ(seven->Length(), 2u);
  EXPECT_EQ(g.Groups(), 2u);
  EXPECT_EQ(seven->GetAllChan().size(), 2u);

  // Answers go to the group of the session they came on, not to another group's equal tag.
  EXPECT_TRUE(seven->ResponseBytes("t1", "for seven"));
  EXPECT_EQ(*g.WaitResponse("7", "t1", 10s, clock), "for seven");
  EXPECT_TRUE(g.GetGroup("8")->FindRequest("t1"));
  EXPECT_TRUE(seven->ResponseItr("t2", Error::New("no route")));
  EXPECT_EQ(g.WaitResponse("7", "t2", 10s, clock).error().Text(), "no route");
  EXPECT_EQ(g.GetGroup("7"), nullptr);  // the wait took the last tag: the group went with it

  g.RemoveRequest("8", "t1");
  EXPECT_EQ(g.GetGroup("8"), nullptr);
  EXPECT_EQ(g.Groups(), 0u);
  // The old group can still be called through the pointer, but its table is empty, so the answer
  // is refused.
  EXPECT_FALSE(seven->ResponseBytes("t1", "to a dropped group"));

  g.RegisterRequest("7", "t3");  // a new group, not the dropped one
  ASSERT_NE(g.GetGroup("7"), nullptr);
  EXPECT_NE(g.GetGroup("7"), seven);
  EXPECT_TRUE(g.GetGroup("7")->FindRequest("t3"));
}

// Four threads use one group with a tag each, so a removal by one often empties the group just as
// another registers. Between its own registration and removal a thread must find its tag; each
// miss counts as lost.
TEST(Flood, RegistrationNeverLandsInADroppedGroup) {
  WaitRecvGroup g;
  std::atomic<int> lost{0};
  std::vector<std::thread> ts;
  for (int k = 0; k < 4; k++) {
    ts.emplace_back([&, k] {
      const std::string tag = "tag" + std::to_string(k);
      for (int i = 0; i < 2000; i++) {
        g.RegisterRequest("1", tag);
        auto group = g.GetGroup("1");
        if (!group || !group->FindRequest(tag)) lost++;
        g.RemoveRequest("1", tag);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(g.Groups(), 0u);
}

// A deliverer that found the queue before the wait ended may put its answer after the wait has
// gone: the answer is dropped and nothing breaks.
TEST(Flood, LateAnswerRacingTheTimeout) {
  utils::FakeClock clock;
  WaitRecvOne t;
  t.RegisterRequest("held");
  // Gets the queue itself, as a deliverer holds it between looking up the tag and putting the
  // answer.
  auto held = t.GetAllChan();
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(t.WaitResponse("held", 0s, clock).error(), config::ERROR_wait_msg_timeout);
  // The timed-out wait left the slot empty, so the first late answer fits and the second finds it
  // full.
  EXPECT_TRUE(held[0]->Put(Bytes("late")));
  EXPECT_FALSE(held[0]->Put(Bytes("later")));
  EXPECT_FALSE(t.ResponseBytes("held", "after removal"));

  // The same as a race on the real clock: waits with short limits against deliverers.
  WaitRecvGroup g;
  // other collects results that should not occur: wrong bytes, or an error that is not the
  // time-out.
  std::atomic<int> answered{0}, timedOut{0}, other{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> deliverers;
  for (int k = 0; k < 3; k++) {
    deliverers.emplace_back([&] {
      // The deliverers keep hitting tags 0 to 49, registered or not. The 300 rounds use each tag
      // six times, so an answer may meet a tag just as it is registered or removed.
      while (!stop) {
        for (int i = 0; i < 50; i++) {
          if (auto grp = g.GetGroup("race")) grp->ResponseBytes(std::to_string(i), "answer");
          ResponseBytes("process-race-" + std::to_string(i), "answer");
        }
      }
    });
  }
  for (int round = 0; round < 300; round++) {
    const std::string tag = std::to_string(round % 50);
    g.RegisterRequest("race", tag);
    // Odd rounds only poll and even ones wait up to 1 ms, so both ways of ending a wait meet the
    // deliverers.
    auto r = g.WaitResponse("race", tag, round % 2 ? 0ms : 1ms);
    // The wait has already removed the tag, so this must do nothing, even if the group is gone.
    g.RemoveRequest("race", tag);
    if (r) {
      (*r == "answer" ? answered : other)++;
    } else {
      (r.error() == config::ERROR_wait_msg_timeout ? timedOut : other)++;
    }
    const std::string ptag = "process-race-" + tag;
    RegisterRequest(ptag);
    auto p = WaitResponse(ptag, round % 2 ? 0ms : 1ms);
    RemoveRequest(ptag);
    if (p && *p != "answer") other++;
  }
  stop = true;
  for (auto& d : deliverers) d.join();
  EXPECT_EQ(other, 0);
  // Only the group waits are counted here, one for each round; the process-wide waits add to other
  // alone.
  EXPECT_EQ(answered + timedOut, 300);
  EXPECT_EQ(g.Groups(), 0u);
}

}  // namespace
}  // namespace quellnet::message_center::flood
