/*
 * Exercises the S2 stream decoder and encoder with chunks built by hand, with generated data and
 * against python3-snappy. The small builders compose: a chunk is a type byte, a three-byte length
 * and a body, a data chunk's body begins with a checksum, and a stream is an identifier chunk
 * followed by others. Decoding appends to the output it is given, so a buffer used again is
 * cleared first. An error converts to true, which is why success is asserted with ASSERT_FALSE.
 */
#include "platform/compress/s2_stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/compress/crc32c.h"
#include "platform/compress/internal.h"
#include "platform/compress/s2_testdata.h"
#include "platform/testenv/testenv.h"

namespace platform::compress {
namespace s2_stream_test {

using Bytes = std::vector<uint8_t>;

Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The length is written low byte first in 24 bits and does not count the four header bytes, so a
// body must stay below 16 MiB. A 10-byte body gives type, 10, 0, 0.
Bytes Chunk(uint8_t type, const Bytes& body) {
  Bytes out{type, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8),
            static_cast<uint8_t>(body.size() >> 16)};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The checksum is of the uncompressed bytes, also for a compressed chunk, and is stored masked and
// low byte first.
Bytes Crc(const Bytes& data) {
  const uint32_t c = MaskedCrc32c(data);
  return {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c >> 16),
          static_cast<uint8_t>(c >> 24)};
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kS2Id = Chunk(0xff, Str("S2sTwO"));

// A stored chunk and a compressed chunk holding a repeat copy.
const Bytes kStored = Chunk(0x01, Cat({Crc(Str("hello ")), Str("hello ")}));
// Decoded length 12, then three elements of 4 bytes: 0x0c is a literal (3 << 2, length minus one),
// 0x0e a copy with a two-byte offset of 4, and 0x01 a copy whose offset 0 means the last offset
// again, an S2 extension to Snappy. Together they give abcd three times.
const Bytes kRepeatBlock = {12, 0x0c, 'a', 'b', 'c', 'd', 0x0e, 4, 0, 0x01, 0};
const Bytes kCompressed = Chunk(0x00, Cat({Crc(Str("abcdabcdabcd")), kRepeatBlock}));

TEST(S2StreamTest, ChunkKinds) {
  const struct {
    const char* name;
    Bytes stream;
    std::string want;
  } cases[] = {
      {"empty input", {}, ""},
      {"identifier alone", kS2Id, ""},
      {"stored and compressed", Cat({kS2Id, kStored, kCompressed}), "hello abcdabcdabcd"},
      {"snappy identifier", Cat({Chunk(0xff, Str("sNaPpY")), kStored}), "hello "},
      {"padding and skippable chunks",
       Cat({kS2Id, Chunk(0xfe, Bytes(5)), kStored, Chunk(0x80, Str("x")), Chunk(0xfd, {}),
            kCompressed}),
       "hello abcdabcdabcd"},
      {"identifier again mid-stream", Cat({kS2Id, kStored, kS2Id, kStored}), "hello hello "},
      {"empty stored chunk", Cat({kS2Id, Chunk(0x01, Crc({}))}), ""},
  };
  for (const auto& c : cases) {
    // A decoder that overwrote or cleared the output would lose this prefix.
    Bytes out = Str("prefix:");
    ASSERT_FALSE(S2DecodeStream(c.stream, out)) << c.name;
    EXPECT_EQ(std::string(out.begin(), out.end()), "prefix:" + c.want) << c.name;
  }
}

TEST(S2StreamTest, BadStreams) {
  Bytes badCrc = kStored;
  // Bytes 0 to 3 are the chunk header, so this flips a bit of the checksum and leaves the data
  // intact.
  badCrc[4] ^= 1;
  // The header still announces 10 bytes, but 9 follow.
  Bytes shortChunk = Cat({kS2Id, kStored});
  shortChunk.pop_back();
  // The damaged block announces a literal of 2 bytes (0x04) and holds one. The length 0x81 0x80
  // 0x80 0x02 is a varint, 1 + (2 << 21) = 4194305, one above 4 MiB. Both oversized chunks carry
  // the checksum of no bytes, so ErrTooLarge also requires the size to be judged before the
  // checksum.
  const struct {
    const char* name;
    Bytes stream;
    platform::error::Error want;
  } cases[] = {
      {"no identifier", kStored, ErrCorrupt},
      {"wrong identifier", Cat({Chunk(0xff, Str("S2sTwo")), kStored}), ErrCorrupt},
      {"checksum mismatch", Cat({kS2Id, badCrc}), ErrCorrupt},
      {"truncated chunk", shortChunk, ErrCorrupt},
      {"truncated chunk header", Cat({kS2Id, Bytes{0x01, 4, 0}}), ErrCorrupt},
      {"data chunk without checksum", Cat({kS2Id, Chunk(0x01, Bytes{1, 2})}), ErrCorrupt},
      {"damaged block", Cat({kS2Id, Chunk(0x00, Cat({Crc(Str("ab")), Bytes{2, 0x04, 'a'}}))}),
       ErrCorrupt},
      {"reserved chunk", Cat({kS2Id, Chunk(0x02, {}), kStored}), ErrUnsupported},
      {"reserved chunk 0x7f", Cat({kS2Id, Chunk(0x7f, {})}), ErrUnsupported},
      {"stored chunk over 4 MiB",
       Cat({kS2Id, Chunk(0x01, Cat({Crc({}), Bytes(kS2MaxBlockSize + 1)}))}), ErrTooLarge},
      {"block announcing over 4 MiB",
       Cat({kS2Id, Chunk(0x00, Cat({Crc({}), Bytes{0x81, 0x80, 0x80, 0x02}}))}), ErrTooLarge},
  };
  for (const auto& c : cases) {
    Bytes out = Str("keep");
    EXPECT_EQ(S2DecodeStream(c.stream, out), c.want) << c.name;
    EXPECT_EQ(out, Str("keep")) << c.name;
  }
}

// Chunks whose checksum is of other bytes than they hold, differing in one byte. Wherever that
// byte lies the chunk is refused, while the same chunk with its right checksum decodes. The
// checksum is taken in stretches while decoding or copying, in units of the fast CRC, so the bytes
// next to where one stretch or unit may end and the next begin, and the last bytes, are tried
// most.
TEST(S2StreamTest, ChecksumCoversEveryByte) {
  const Bytes text = testdata::Text(70000);
  Bytes block(S2MaxEncodedLen(text.size()));
  block.resize(S2EncodeBlock(text, block.data()));
  const Bytes random = testdata::Random(30000);
  // Incompressible data within a compressed chunk: one literal longer than a stretch.
  const Bytes mixed = Cat({testdata::Text(10000), random, testdata::Text(10000, 7)});
  Bytes mixedBlock(S2MaxEncodedLen(mixed.size()));
  mixedBlock.resize(S2EncodeBlock(mixed, mixedBlock.data()));
  // The places of the mixed input are where its random part begins and ends, 10000 and 10000 +
  // 30000.
  const struct {
    const char* name;
    uint8_t type;
    const Bytes& decoded;
    const Bytes& body;
    std::vector<size_t> places;  // more places whose neighbours are tried: the literal's ends
  } chunks[] = {{"compressed", 0x00, text, block, {}},
                {"compressed with a long literal", 0x00, mixed, mixedBlock, {10000, 40000}},
                {"stored", 0x01, random, random, {}}};
  for (const auto& c : chunks) {
    SCOPED_TRACE(c.name);
    const size_t n = c.decoded.size();
    Bytes out;
    // The intact chunk must decode first; otherwise the refusals below could come from a badly
    // built chunk rather than from the checksum.
    ASSERT_FALSE(S2DecodeStream(Cat({kS2Id, Chunk(c.type, Cat({Crc(c.decoded), c.body}))}), out));
    ASSERT_TRUE(out == c.decoded);
    std::vector<size_t> at = {0, 1, 2};
    // i stays inside the data because the last multiple of 1024 is 69632 of 70000, 49152 of 50000
    // and 29696 of 30000. Another size must keep that gap above 3 bytes.
    for (size_t e = 1024; e < n; e += 1024) {
      for (size_t i = e - 3; i <= e + 3; ++i) at.push_back(i);
    }
    // A stretch of decoded output ends after the element that reaches the stretch's length.
    for (size_t e = detail::Crc32cStretch(); e < n; e += detail::Crc32cStretch()) {
      for (size_t i = e + 4; i < std::min(n, e + 80); ++i) at.push_back(i);
    }
    for (size_t i = n - 80; i < n; ++i) at.push_back(i);
    for (size_t e : c.places) {
      for (size_t i = e - 100; i < e + 100; ++i) at.push_back(i);
    }
    for (size_t i : at) {
      // The altered copy serves only to compute a checksum; the body stays the same, so a decoder
      // whose check ignored byte i would accept the chunk.
      Bytes other = c.decoded;
      other[i] ^= 0x20;
      out.clear();
      EXPECT_EQ(S2DecodeStream(Cat({kS2Id, Chunk(c.type, Cat({Crc(other), c.body}))}), out),
                ErrCorrupt)
          << "byte " << i;
    }
  }
}

TEST(S2StreamTest, LimitOnDecodedSize) {
  const Bytes stream = Cat({kS2Id, kStored, kCompressed});  // 6 + 12 bytes
  Bytes out;
  // The limit is inclusive: 18 decoded bytes pass at 18 and fail at 17. The first chunk's 6 bytes
  // fit under 17, yet none of them may remain in the output.
  EXPECT_FALSE(S2DecodeStream(stream, out, 18));
  out.clear();
  EXPECT_EQ(S2DecodeStream(stream, out, 17), ErrExceedsLimit);
  EXPECT_TRUE(out.empty());
}

TEST(S2StreamTest, RoundTripsAcrossChunks) {
  const std::vector<Bytes> inputs = {{},
                                     Str("x"),
                                     testdata::Text(kS2WriteBlockSize * 2 + 17),
                                     testdata::Random(100000),
                                     testdata::Runs(300000),
                                     testdata::JsonLog(kS2WriteBlockSize + 3),
                                     testdata::FarRepeats(kS2WriteBlockSize + 100)};
  for (const auto& in : inputs) {
    Bytes enc;
    S2EncodeStream(in, enc);
    ASSERT_EQ(Bytes(enc.begin(), enc.begin() + 10), kS2Id);
    Bytes dec;
    ASSERT_FALSE(S2DecodeStream(enc, dec)) << in.size();
    EXPECT_TRUE(dec == in) << in.size();
  }
  // Incompressible data is stored, not expanded beyond the framing.
  Bytes enc;
  S2EncodeStream(testdata::Random(100000), enc);
  // Offset 10 is the type of the first chunk after the identifier. The 8 bytes are its header and
  // checksum, so the 100000 bytes went into one chunk.
  EXPECT_EQ(enc[10], 0x01);
  EXPECT_EQ(enc.size(), 10u + 8u + 100000u);
}

void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A file that is missing reads as empty instead of failing, so callers must check the result.
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// python3-snappy decodes what we write (block and stream) and we decode what it writes.
TEST(S2StreamTest, CrossCheckWithPythonSnappy) {
  const std::string dir = platform::testenv::TempDir("s2cross");
  const std::vector<std::pair<std::string, Bytes>> inputs = {
      {"empty", {}},
      {"small", Str("hello hello hello hello hello")},
      {"text", testdata::Text(200000)},
      {"text_multi_chunk", testdata::Text(kS2WriteBlockSize + 5000)},
      {"runs", testdata::Runs(150000)},
      {"random", testdata::Random(70000)},
      {"far_repeats", testdata::FarRepeats(400000)},
  };
  for (const auto& [name, raw] : inputs) {
    WriteFile(dir + "/" + name + ".raw", raw);
    Bytes blk(S2MaxEncodedLen(raw.size()));
    blk.resize(S2EncodeBlock(raw, blk.data()));
    WriteFile(dir + "/" + name + ".ours.blk", blk);
    Bytes stream;
    S2EncodeStream(raw, stream);
    WriteFile(dir + "/" + name + ".ours.s2", stream);
  }
  const std::string script = platform::testenv::Get("MORVELA_SOURCE_DIR") +
                             "/platform/compress/testdata/snappy_crosscheck.py";
  // This has to run between the two loops: it is given the directory with the files written above,
  // and the .py.* files read below are expected from it.
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + dir).c_str()), 0);
  for (const auto& [name, raw] : inputs) {
    SCOPED_TRACE(name);
    const Bytes blk = ReadFile(dir + "/" + name + ".py.blk");
    auto len = S2DecodedLen(blk);
    ASSERT_TRUE(len.has_value());
    Bytes dec(len->decodedLen);
    ASSERT_FALSE(S2DecodeBlock(blk, dec));
    EXPECT_TRUE(dec == raw);
    const Bytes stream = ReadFile(dir + "/" + name + ".py.sz");
    // Even an empty input has an identifier in its stream. An empty file would decode to nothing
    // without error and let the "empty" case pass unnoticed.
    ASSERT_FALSE(stream.empty());
    dec.clear();
    ASSERT_FALSE(S2DecodeStream(stream, dec));
    EXPECT_TRUE(dec == raw);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace s2_stream_test
}  // namespace platform::compress
