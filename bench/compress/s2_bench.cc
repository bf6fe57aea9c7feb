// S2 decoding against libsnappy's decoder on the same Snappy-compatible blocks (made by
// libsnappy's own compressor), plus our framed-stream decoding with its checksums beside the
// block decoder on the same blocks.
#include <benchmark/benchmark.h>
#include <snappy.h>

#include <string>
#include <vector>

#include "platform/compress/crc32c.h"
#include "platform/compress/s2_block.h"
#include "platform/compress/s2_stream.h"
#include "platform/compress/s2_testdata.h"
#include "platform/memory/huge_pages.h"

namespace {

namespace pc = platform::compress;

std::vector<uint8_t> Input(int kind) {
  constexpr size_t kSize = 1 << 20;
  switch (kind) {
    case 0:
      return pc::testdata::Text(kSize);
    case 1:
      return pc::testdata::Runs(kSize);
    case 2:
      return pc::testdata::FarRepeats(kSize);
    case 3:
      return pc::testdata::JsonLog(kSize);
    default:
      return pc::testdata::Random(kSize);
  }
}

const char* const kKindNames[] = {"text", "runs", "far_repeats", "json", "binary"};

std::string SnappyBlock(const std::vector<uint8_t>& in) {
  std::string out;
  snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &out);
  return out;
}

void BM_SnappyDecode(benchmark::State& state) {
  const auto in = Input(static_cast<int>(state.range(0)));
  const std::string block = SnappyBlock(in);
  std::vector<char> out(in.size());
  for (auto _ : state) {
    if (!snappy::RawUncompress(block.data(), block.size(), out.data())) state.SkipWithError("bad");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

void BM_S2Decode(benchmark::State& state) {
  const auto in = Input(static_cast<int>(state.range(0)));
  const std::string block = SnappyBlock(in);
  const std::span<const uint8_t> src(reinterpret_cast<const uint8_t*>(block.data()), block.size());
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    if (pc::S2DecodeBlock(src, out)) state.SkipWithError("bad");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

// The block decoder on the very blocks the framed stream below carries (one chunk per MiB), so
// the two differ only by the framing and the checksums.
void BM_S2DecodeOwnBlock(benchmark::State& state) {
  const auto in = Input(static_cast<int>(state.range(0)));
  std::vector<uint8_t> block(pc::S2MaxEncodedLen(in.size()));
  block.resize(pc::S2EncodeBlock(in, block.data()));
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    if (pc::S2DecodeBlock(block, out)) state.SkipWithError("bad");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

// The framed stream decoded into a container whose capacity is kept between runs, as the block
// decoder's output buffer is above.
template <class Out>
void BM_S2DecodeStreamInto(benchmark::State& state) {
  const auto in = Input(static_cast<int>(state.range(0)));
  std::vector<uint8_t> stream;
  pc::S2EncodeStream(in, stream);
  Out out;
  out.reserve(in.size());
  for (auto _ : state) {
    out.clear();
    if (pc::S2DecodeStream(stream, out)) state.SkipWithError("bad");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
}

// Into the container the message store decodes into, which grows without filling what the
// decoder is about to overwrite.
void BM_S2DecodeStream(benchmark::State& state) {
  BM_S2DecodeStreamInto<platform::memory::HugePageString>(state);
}

// A vector zero-fills every chunk before the decoder writes it: this differs from the above by
// that fill.
void BM_S2DecodeStreamVector(benchmark::State& state) {
  BM_S2DecodeStreamInto<std::vector<uint8_t>>(state);
}

void BM_S2EncodeStream(benchmark::State& state) {
  const auto in = Input(static_cast<int>(state.range(0)));
  std::vector<uint8_t> out;
  for (auto _ : state) {
    out.clear();
    pc::S2EncodeStream(in, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.SetLabel(kKindNames[state.range(0)]);
  state.counters["ratio"] = static_cast<double>(in.size()) / static_cast<double>(out.size());
}

void BM_Crc32c(benchmark::State& state) {
  const auto in = pc::testdata::Random(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(pc::Crc32c(in));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
}

BENCHMARK(BM_SnappyDecode)->DenseRange(0, 4);
BENCHMARK(BM_S2Decode)->DenseRange(0, 4);
BENCHMARK(BM_S2DecodeOwnBlock)->DenseRange(0, 4);
BENCHMARK(BM_S2DecodeStream)->DenseRange(0, 4);
BENCHMARK(BM_S2DecodeStreamVector)->DenseRange(0, 4);
BENCHMARK(BM_S2EncodeStream)->DenseRange(0, 4);
BENCHMARK(BM_Crc32c);

}  // namespace
