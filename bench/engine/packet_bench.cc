// The frame readers alone, over one frame's bytes handed out again and again (standing in for
// the socket's copy into user space): what decoding adds per frame.

#include <benchmark/benchmark.h>

#include <cstring>

#include "quellnet/engine/packet.h"

namespace {

using namespace quellnet::engine;

class RepeatStream final : public ByteStream {
 public:
  explicit RepeatStream(std::string frame) : frame_(std::move(frame)) {}
  platform::error::Error ReadExact(std::span<uint8_t> buf) override {
    for (size_t got = 0; got < buf.size();) {
      const size_t n = std::min(buf.size() - got, frame_.size() - pos_);
      std::memcpy(buf.data() + got, frame_.data() + pos_, n);
      got += n;
      pos_ = (pos_ + n) % frame_.size();
    }
    return {};
  }
  platform::error::Error WriteAll(std::string_view) override { return {}; }
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override {}
  std::string RemoteAddr() const override { return "mem:0"; }

 private:
  std::string frame_;
  size_t pos_ = 0;
};

// Arguments: the payload's size, and whether it rides in Dataplus behind a small Data (the
// overlay's head and body) rather than alone in Data.
void BM_RecvPackage(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  const bool withHead = state.range(1) != 0;
  auto frame = withHead ? MarshalPacket(7, std::string(64, 'h'), payload)
                        : MarshalPacket(7, payload, std::nullopt);
  RepeatStream s(*frame);
  for (auto _ : state) {
    auto p = RecvPackage(s);
    if (!p) {
      state.SkipWithError("read failed");
      return;
    }
    benchmark::DoNotOptimize(p->Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame->size()));
}
BENCHMARK(BM_RecvPackage)->ArgsProduct({{1024, 64 * 1024}, {0, 1}})->MinTime(0.5);

// A WebSocket message decoded by the copying reader (0) or by the one that takes the message (1).
// Each round first copies the frame into a new message, standing in for the connection's read.
void BM_RecvWsPackage(benchmark::State& state) {
  const std::string payload(static_cast<size_t>(state.range(0)), 'p');
  const bool taking = state.range(1) != 0;
  const std::string frame = *MarshalPacket(7, payload, std::nullopt);
  for (auto _ : state) {
    std::string message = frame;
    auto p = taking ? RecvWsPackageTaking(std::move(message)) : RecvWsPackage(message);
    if (!p) {
      state.SkipWithError("decode failed");
      return;
    }
    benchmark::DoNotOptimize(p->Data.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_RecvWsPackage)->ArgsProduct({{1024, 64 * 1024}, {0, 1}})->MinTime(0.5);

}  // namespace
