// How often a forwarded message's body is copied on the forwarding node: every copy into a
// buffer of its own is an allocation at least the body's size, which this binary counts on the
// forwarding thread.

#include <gtest/gtest.h>

#include "quellnet/engine/testing/counted_new.h"
#include "quellnet/message_center/routing_fixture.h"

namespace {

constexpr size_t kLarge = 64 << 10;
thread_local bool counting = false;
thread_local int large = 0;

}  // namespace

void OnAllocation(size_t n) noexcept {
  if (counting && n >= kLarge) large++;
}

namespace quellnet::message_center {
namespace {

using namespace testing;

// The body goes on as received: the hop copies it into each frame it sends (the fixture's
// sessions record it, as a transport's session builds its frame), into what the rendezvous table
// keeps of a request passing through (its tag), and for a kind-18 message into the body it
// decodes to choose the next hops; nowhere else.
TEST(RoutingCopies, ForwardCopiesTheBodyOnlyWhereItMust) {
  struct Case {
    const char* name;
    uint64_t version;
    bool onebyone;
    int copies;
  };
  for (const Case& c : {Case{"exact", version_p2p, false, 2}, Case{"onebyone", 18, true, 3}}) {
    SCOPED_TRACE(c.name);
    Host h(ID(0x10));
    auto up = h.Connect(ID(0x90), "", "up"), down = h.Connect(ID(0x05), "", "down");
    h.Know(ID(0x90), false);
    h.Know(ID(0x05), false);
    // Each goes on to the down peer only.
    Message m;
    if (c.onebyone) {
      m.Head.emplace();
      m.Head->Sender = m.Head->RecvId = ID(0x90);
      m.Head->OneByOne = true;
    } else {
      m = NodeMessage(ID(0x90), ID(0x05), true);
    }
    MessageBody b;
    b.MessageId = 1;
    b.Content = std::string("\x09\x00", 2);  // every destination there is
    b.Hash = std::string(kLarge, 'h');
    m.DataPlus = b.Proto().value();
    large = 0;
    counting = true;
    h.Forward(m, ID(0x90), c.version);
    counting = false;
    h.engine->tasks().Wait();
    EXPECT_EQ(up->count(), 0u);
    EXPECT_EQ(down->count(), 1u);
    EXPECT_EQ(large, c.copies);
  }
}

}  // namespace
}  // namespace quellnet::message_center
