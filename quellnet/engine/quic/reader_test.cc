// The reading side of a session on a loop over QUIC, whose stream hands its own buffers over and
// receives a large body onto its frame: frames of every size, written in any pieces, reach the
// handler whole and in order, also while a budget of one dispatch at a time holds the reading
// back after nearly every frame.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "quellnet/engine/quic/testbed.h"

namespace quellnet::engine::quic {
namespace {

using namespace testbed;

TEST(QuicReader, FramesArriveWholeAndInOrderInAnyPieces) {
  Settings s = QuicScaled();
  s.maxDispatchPerPeer = 1;
  s.KeepConnTimeout = std::chrono::seconds(60);
  Node b(kQuic, 2, true, s);
  std::mutex mu;
  std::vector<std::string> got;
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    // Slow enough that the next frames wait for the budget.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard l(mu);
    got.push_back(std::move(p.Data));
  });
  // Bodies around the sizes the reader treats apart: inside one read, across the size from which
  // a body's rest is received onto its frame, and far past it, with small frames right behind
  // large ones so that they arrive together.
  const size_t sizes[] = {0, 1, 100, 65535, 65536, 70000, 3, 200000, 7, 1 << 20, 0, 5, 131072, 9};
  std::string wire;
  std::vector<std::string> sent;
  for (size_t n : sizes) {
    std::string data(n, static_cast<char>('a' + sent.size() % 26));
    if (!data.empty()) data[0] = static_cast<char>(sent.size());
    wire += *MarshalPacket(7, data, std::nullopt);
    sent.push_back(std::move(data));
  }
  for (size_t split : {size_t{4093}, size_t{100000}, wire.size()}) {
    Raw peer{kQuic.rawDial(b.port)};
    peer.Handshake(kArea, ID(9), "m9");
    {
      std::lock_guard l(mu);
      got.clear();
    }
    for (size_t at = 0; at < wire.size(); at += split) {
      ASSERT_FALSE(peer.Send(std::string_view(wire).substr(at, split)));
    }
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return got.size() == sent.size();
    })) << "pieces of "
        << split;
    std::lock_guard l(mu);
    for (size_t i = 0; i < sent.size(); i++) {
      ASSERT_EQ(got[i].size(), sent[i].size()) << "pieces of " << split << ", frame " << i;
      EXPECT_TRUE(got[i] == sent[i]) << "pieces of " << split << ", frame " << i;
    }
  }
}

}  // namespace
}  // namespace quellnet::engine::quic
