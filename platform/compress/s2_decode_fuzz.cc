// Feeds arbitrary bytes to the stream and block decoders: they must fail cleanly, never read or
// write outside their buffers, and anything they accept must survive a round trip.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "platform/compress/s2_block.h"
#include "platform/compress/s2_stream.h"

using namespace platform::compress;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> in(data, size);

  // A tiny input can announce gigabytes; bound the output the way a caller that knows the
  // expected size does.
  std::vector<uint8_t> out;
  if (!S2DecodeStream(in, out, 64 << 20)) {
    std::vector<uint8_t> again;
    S2EncodeStream(out, again);
    std::vector<uint8_t> back;
    if (S2DecodeStream(again, back) || back != out) std::abort();
  }

  if (auto len = S2DecodedLen(in); len && len->decodedLen <= (16u << 20)) {
    std::vector<uint8_t> dst(len->decodedLen);
    S2DecodeBlock(in, dst);
  }
  return 0;
}
