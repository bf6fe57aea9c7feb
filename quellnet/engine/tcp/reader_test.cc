// The reading side of a session on a loop: frames of every size, whatever pieces the peer writes
// them in, reach the handler whole and in order, also while a budget of one dispatch at a time
// holds the reading back after nearly every frame; frames read apart start in the order sent; a
// frame cut short ends only its session.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "quellnet/engine/tcp/testbed.h"

namespace quellnet::engine::tcp {
namespace reader_test {

using namespace testbed;

TEST(TcpReader, FramesArriveWholeAndInOrderInAnyPieces) {
  Settings s = Scaled();
  s.maxDispatchPerPeer = 1;
  s.KeepConnTimeout = std::chrono::seconds(60);
  Node b{2, true, s};
  std::mutex mu;
  std::vector<std::string> got;
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    // Slow enough that the next frames wait for the budget.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::lock_guard l(mu);
    got.push_back(std::move(p.Data));
  });
  // Bodies around the sizes the reader treats apart: empty, inside one read, across the shared
  // buffer's size, and far past it.
  const size_t sizes[] = {0, 1, 100, 65535, 65536, 70000, 3, 200000, 7, 1 << 20, 0, 5};
  std::string wire;
  std::vector<std::string> sent;
  for (size_t n : sizes) {
    std::string data(n, static_cast<char>('a' + sent.size() % 26));
    if (!data.empty()) data[0] = static_cast<char>(sent.size());
    wire += *MarshalPacket(7, data, std::nullopt);
    sent.push_back(std::move(data));
  }
  // Pieces of 7 bytes split every length field; the larger ones split bodies and frames.
  const size_t pieces[] = {7, 4093, 65536, 100000};
  for (size_t split : pieces) {
    Raw peer = Raw::To(b.port);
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

// A frame larger than a read, then small ones read after it while its handler has not begun:
// the small ones must not start first, wherever each one runs. The handlers of one session may
// run at once on several pool threads, and two threads that took two frames in turn may begin
// them the other way round, now and then on a busy machine; a small frame run on the loop's
// thread while the large one waits in the pool begins first in most rounds.
TEST(TcpReader, FramesReadApartStartInTheOrderSent) {
  Settings s = Scaled();
  s.KeepConnTimeout = std::chrono::seconds(60);
  Node b{2, true, s};
  std::mutex mu;
  std::string started;
  b.e->RegisterMsg(kArea, 7, [&](Controller&, Packet p) {
    std::lock_guard l(mu);
    started += p.Data.empty() ? '?' : p.Data[0];
  });
  Raw peer = Raw::To(b.port);
  peer.Handshake(kArea, ID(9), "m9");
  ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
  constexpr int kRounds = 50;
  int apart = 0;  // rounds whose frames began in another order
  for (int round = 0; round < kRounds; round++) {
    std::string wire = *MarshalPacket(7, std::string(200000, 'L'), std::nullopt);
    for (char c : std::string_view("abc"))
      wire += *MarshalPacket(7, std::string(1, c), std::nullopt);
    ASSERT_FALSE(peer.Send(wire));
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard l(mu);
      return started.size() == 4;
    }));
    std::lock_guard l(mu);
    std::string begun = std::exchange(started, "");
    if (begun != "Labc") apart++;
    std::sort(begun.begin(), begun.end());
    EXPECT_EQ(begun, "Labc") << "round " << round;  // each frame once
  }
  EXPECT_LT(apart, kRounds / 10) << apart << " of " << kRounds << " rounds out of order";
}

TEST(TcpReader, FrameCutShortEndsItsSessionWithTheEnd) {
  Node b{2};
  b.e->RegisterMsg(kArea, 7, [](Controller&, Packet) {});
  const std::string frame = *MarshalPacket(7, std::string(100000, 'x'), std::nullopt);
  for (size_t cut : {size_t{3}, size_t{8}, size_t{5000}, frame.size() - 1}) {
    const int before = Lines("network error ServerConn unexpected EOF");
    Raw peer = Raw::To(b.port);
    peer.Handshake(kArea, ID(9), "m9");
    ASSERT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 1; }));
    ASSERT_FALSE(peer.Send(std::string_view(frame).substr(0, cut)));
    peer.s->Close();
    EXPECT_TRUE(Eventually([&] { return b.e->GetSessionCnt(kArea) == 0; })) << cut;
    EXPECT_TRUE(Eventually([&] {
      return Lines("network error ServerConn unexpected EOF") == before + 1;
    })) << cut;
  }
}

}  // namespace reader_test
}  // namespace quellnet::engine::tcp
