// The reading side of a session on a loop over QUIC, whose stream hands its own buffers over and
// receives a large body onto its frame: frames of every size reach the handler whole and in
// order, also while a budget of one dispatch at a time holds the reading back after nearly every
// frame.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace {

using namespace testbed;

TEST(QuicReader, FramesOfEverySizeArriveWholeAndInOrder) {
  Settings s = QuicScaled();
  s.maxDispatchPerPeer = 1;
  s.KeepConnTimeout = std::chrono::seconds(60);
  Node a(kQuic, 1, false, s), b(kQuic, 2, true, s);
  std::mutex mu;
  std::vector<std::string> got;
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    {
      std::lock_guard l(mu);
      got.push_back(std::move(p.Data));
    }
    // Meanwhile the next frames wait for the budget.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  });
  auto c = Dialled(a.Dial(b));
  ASSERT_TRUE(c);
  Raw peer{kQuic.rawDial(b.port)};
  peer.Handshake(kArea, ID(9), "m9");
  // Bodies around the sizes the reader treats apart: inside one read, across the size from which
  // a body's rest is received onto its frame, and far past it, with small frames right behind
  // large ones. Sent by a session, frame by frame, and by a raw peer in one write, so that the
  // frames after a large one arrive with its last bytes.
  const size_t sizes[] = {0, 1, 100, 65535, 65536, 70000, 3, 200000, 7, 1 << 20, 0, 5, 131072, 9};
  std::vector<std::string> sent;
  std::string wire;
  for (size_t n : sizes) {
    std::string data(n, static_cast<char>('a' + sent.size() % 26));
    if (!data.empty()) data[0] = static_cast<char>(sent.size());
    ASSERT_FALSE(c->Send(7, data, std::nullopt, std::chrono::seconds(0)));
    wire += *MarshalPacket(7, data, std::nullopt);
    sent.push_back(std::move(data));
  }
  auto arrived = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard l(mu);
      return got.size() == n;
    });
  };
  ASSERT_TRUE(arrived(sent.size()));
  ASSERT_FALSE(peer.Send(wire));
  std::vector<std::string> twice = sent;
  twice.insert(twice.end(), sent.begin(), sent.end());
  ASSERT_TRUE(arrived(twice.size()));
  std::lock_guard l(mu);
  for (size_t i = 0; i < twice.size(); i++) {
    ASSERT_EQ(got[i].size(), twice[i].size()) << "frame " << i;
    EXPECT_TRUE(got[i] == twice[i]) << "frame " << i;
  }
}

}  // namespace
}  // namespace quellnet::engine::quic
