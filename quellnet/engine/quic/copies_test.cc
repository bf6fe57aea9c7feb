// How often a payload is copied on its way through two engines, over each transport: every copy
// into a buffer of its own is an allocation at least the payload's size, which this binary
// counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "quellnet/engine/quic/testbed.h"
#include "quellnet/engine/testing/counted_new.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<uint64_t> largeBytes{0};
constexpr size_t kPayload = 1024;

}  // namespace

void OnAllocation(size_t n) noexcept {
  if (n >= kPayload && counting.load(std::memory_order_relaxed)) {
    largeBytes.fetch_add(n, std::memory_order_relaxed);
  }
}

namespace quellnet::engine::quic {
namespace {

using namespace testbed;

class Copies : public ::testing::TestWithParam<const Transport*> {};

// Each way, the frame is built from the sender's payload once and the packet decoded from what
// was read once: a round trip is four payload copies, whether frames go one at a time (written
// by their senders) or many at once (gathered by the session's writer).
TEST_P(Copies, RoundTripCopiesThePayloadFourTimes) {
  const std::string payload(kPayload, 'p');
  Node a(*GetParam(), 1), b(*GetParam(), 2);
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet p) {
    (void)p.Session->Send(8, p.Data, std::nullopt, std::chrono::seconds(0));
  });
  std::mutex mu;
  std::condition_variable cv;
  int echoes = 0;
  a.e->RegisterMsg(kArea, 8, [&](Controller&, Packet) {
    std::lock_guard l(mu);
    echoes++;
    cv.notify_all();
  });
  auto c = Dialled(a.Dial(b));
  ASSERT_TRUE(c);
  auto rounds = [&](int n, int inFlight) {
    for (int i = 0; i < n; i++) {
      {
        std::lock_guard l(mu);
        echoes = 0;
      }
      for (int k = 0; k < inFlight; k++) {
        ASSERT_FALSE(c->Send(7, payload, std::nullopt, std::chrono::seconds(0)));
      }
      std::unique_lock l(mu);
      ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return echoes == inFlight; }));
    }
  };
  for (int inFlight : {1, 16}) {
    // The buffers that are reused grow to what the load needs first.
    rounds(20, inFlight);
    // The fewest of a few counts: a thread that reads for the first time takes a read buffer of
    // its own, as a loop's second thread or a new pool thread does now and then on a busy
    // machine, and lands in one count; a copy per message is in every one.
    constexpr int kRounds = 50;
    double perRoundTrip = 0;
    for (int count = 0; count < 5; count++) {
      largeBytes = 0;
      counting = true;
      rounds(kRounds, inFlight);
      counting = false;
      const double got = static_cast<double>(largeBytes.load()) / (kRounds * inFlight);
      perRoundTrip = count == 0 ? got : std::min(perRoundTrip, got);
    }
    // Four payloads and their frames' few bytes, and room for a buffer grown now and then.
    EXPECT_LT(perRoundTrip, 4.5 * kPayload) << GetParam()->name << " at " << inFlight;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, Copies, ::testing::Values(&kTcp, &kQuic),
                         [](const auto& info) { return std::string(info.param->name); });

}  // namespace
}  // namespace quellnet::engine::quic
