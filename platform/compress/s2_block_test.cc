/*
 * Checks the S2 block decoder against blocks spelled out byte by byte, and the encoder and decoder
 * against libsnappy. Small helpers build a length header, literals and copies, Cat joins them, and
 * Decode sizes the output from the header before decoding. Short blocks stay in the decoder's
 * careful code, while blocks padded with long literals reach its fast loop. Damaged blocks must
 * fail with ErrCorrupt itself, not just with some error.
 */
#include "platform/compress/s2_block.h"

#include <gtest/gtest.h>
#include <snappy.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/compress/s2_testdata.h"

namespace platform::compress {
namespace s2_block_test {

using Bytes = std::vector<uint8_t>;

// Takes ints so that values such as 0x8a need no cast at the call; only the low 8 bits of each are
// kept.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The tag holds size - 1 above two zero bits, so "abcd" gives 12 and then its four bytes. s must
// have 1 to 60 bytes: from 61 on the tag would announce extra length bytes that are not written
// here.
Bytes Lit(std::string_view s) {  // a short literal element
  Bytes out(s.size() + 1);
  out[0] = static_cast<uint8_t>((s.size() - 1) << 2);
  std::copy(s.begin(), s.end(), out.begin() + 1);
  return out;
}

// Output is sized from the block's own header because S2DecodeBlock refuses a destination of
// another length. A bad header therefore fails here, before any allocation.
platform::error::Result<std::string> Decode(const Bytes& block) {
  auto len = S2DecodedLen(block);
  if (!len) return platform::error::Fail(len.error());
  std::string out(len->decodedLen, '\0');
  if (auto e = S2DecodeBlock(block, {reinterpret_cast<uint8_t*>(out.data()), out.size()})) {
    return platform::error::Fail(e);
  }
  return out;
}

// Hand-built blocks: repeat copies (one-byte-offset copies with offset 0) in each length form.
TEST(S2BlockTest, RepeatOffsets) {
  // A repeat's length field of 0 to 4 means 4 to 8 bytes; 5, 6 and 7 announce one, two or three
  // extra bytes. For example 0x15 has field 5, so {0x15, 0, 2} copies 2 + 8 = 10 bytes, which with
  // the literal and the first copy makes 1 + 4 + 10 = 15. These blocks are shorter than the 65
  // input bytes the fast loop asks for.
  const struct {
    const char* name;
    Bytes block;
    std::string want;
  } cases[] = {
      {"repeat of a two-byte-offset copy", Cat({B({12}), Lit("abcd"), B({0x0e, 4, 0}), B({1, 0})}),
       "abcdabcdabcd"},
      {"length 8 from the tag", Cat({B({13}), Lit("a"), B({0x01, 1}), B({0x11, 0})}),
       std::string(13, 'a')},
      {"one extra byte: 8 + n", Cat({B({15}), Lit("a"), B({0x01, 1}), B({0x15, 0, 2})}),
       std::string(15, 'a')},
      {"two extra bytes: 260 + n",
       Cat({B({0x8a, 0x02}), Lit("ab"), B({0x01, 2}), B({0x19, 0, 0, 0})}),
       [] {
         // 266 bytes in all: 2 from the literal, 4 from the first copy and 260 from the repeat.
         // The header agrees: 0x8a, 0x02 is 10 + 2 * 128.
         std::string s;
         for (int i = 0; i < 133; ++i) s += "ab";
         return s;
       }()},
      {"three extra bytes: 65540 + n",
       Cat({B({0x8a, 0x80, 0x04}), Lit("x"), B({0x01, 1}), B({0x1d, 0, 1, 0, 0})}),
       std::string(65546, 'x')},
      {"follows the latest offset",
       Cat({B({22}), Lit("0123456789"), B({0x01, 10}), B({0x0e, 5, 0}), B({1, 0})}),
       "0123456789012390123901"},
      {"a literal in between keeps the offset",
       Cat({B({11}), Lit("ab"), B({0x01, 2}), Lit("Z"), B({1, 0})}), "abababZbZbZ"},
      {"after a four-byte-offset copy",
       Cat({B({10}), Lit("xyz"), B({0x0b, 3, 0, 0, 0}), B({1, 0})}), "xyzxyzxyzx"},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.block);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(S2BlockTest, CorruptBlocks) {
  // The declared length matters as much as the elements: "copy past the declared length" announces
  // 5 bytes, but 2 literal bytes and a copy of 4 would make 6. In the 32-bit case the last byte
  // adds 0x10 << 28, which is exactly 2^32.
  const struct {
    const char* name;
    Bytes block;
  } cases[] = {
      {"empty", {}},
      {"length varint runs out", B({0x80})},
      {"length above 32 bits", B({0x80, 0x80, 0x80, 0x80, 0x10})},
      {"repeat before any copy", Cat({B({8}), Lit("abcd"), B({1, 0})})},
      {"repeat extra bytes missing", Cat({B({20}), Lit("a"), B({0x01, 1}), B({0x19, 0, 0})})},
      {"offset before the start", Cat({B({8}), Lit("abc"), B({0x01, 4})})},
      {"zero two-byte offset", Cat({B({8}), Lit("abcd"), B({0x0e, 0, 0})})},
      {"copy past the declared length", Cat({B({5}), Lit("ab"), B({0x01, 2})})},
      {"literal past the input", Cat({B({5}), B({4 << 2}), B({'a', 'b'})})},
      {"long literal length missing", B({70, 60 << 2})},
      {"fewer bytes than declared", Cat({B({5}), Lit("abcd")})},
      {"copy offset bytes missing", Cat({B({9}), Lit("abcd"), B({0x0e, 4})})},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.block);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), ErrCorrupt) << c.name;
  }
  // A destination of the wrong size is refused before anything is written.
  Bytes ok = Cat({B({4}), Lit("abcd")});
  // The block itself is valid and declares 4 bytes, so only the fifth destination byte can cause
  // the refusal.
  std::vector<uint8_t> dst(5);
  EXPECT_EQ(S2DecodeBlock(ok, dst), ErrCorrupt);
}

// The same elements decoded well away from both ends of the buffers, where the decoder takes its
// unchecked path, between literals long enough to give it room on both sides.
TEST(S2BlockTest, ElementsBetweenLongLiterals) {
  // 60 bytes is the longest literal Lit can express, and it fixes how far back the first element
  // may reach: offset 60 is valid, 61 is not.
  const std::string head(60, 'h');
  std::string tail;
  // Cycling letters expose a tail that lands a few bytes off, which a run of one character would
  // hide.
  for (int i = 0; i < 60; ++i) tail += static_cast<char>('A' + i % 26);
  // decodedLen must be exactly what the elements decode to, since it goes into the header. The two
  // tails leave 122 input and 120 output bytes after the elements, above the 65 and 64 the fast
  // loop needs.
  auto wrap = [&](const Bytes& elements, size_t decodedLen) {
    Bytes len;
    // Writes the total as a varint, low seven bits first, with the high bit set on all but the
    // last byte: 288 becomes 0xa0, 0x02.
    for (size_t n = head.size() + decodedLen + 2 * tail.size();; n >>= 7) {
      len.push_back(static_cast<uint8_t>(n < 0x80 ? n : (n & 0x7f) | 0x80));
      if (n < 0x80) break;
    }
    return Cat({len, Lit(head), elements, Lit(tail), Lit(tail)});
  };
  // len must be 1 to 64, as len - 1 has six bits in the tag. A copy of 64 from 36 back starts with
  // tag 255, then offset byte 36.
  auto copy4 = [](size_t len, uint32_t off) {
    return B({static_cast<int>(((len - 1) << 2) | 3), static_cast<int>(off & 0xff),
              static_cast<int>((off >> 8) & 0xff), static_cast<int>(off >> 16), 0});
  };
  // The offset must stay below 65536 to fit its two bytes.
  auto copy2 = [](size_t len, uint32_t off) {
    return B({static_cast<int>(((len - 1) << 2) | 2), static_cast<int>(off & 0xff),
              static_cast<int>(off >> 8)});
  };
  const std::string abc = "abcdefghijklmnopqrstuvwxyz0123456789";  // 36 bytes
  // Works out the expected bytes from the definition of an overlapping copy, one at a time,
  // independently of the decoder's wide moves. A period of 3 after abc repeats "789". The period
  // must not exceed from.size().
  auto periodic = [](const std::string& from, size_t period, size_t len) {
    std::string s;
    for (size_t i = 0; i < len; ++i) s += from[from.size() - period + i % period];
    return s;
  };
  // The offsets pick the decoder's different ways of copying: 16 and up moves 16 bytes at a time,
  // 8 to 15 moves 8, and below 8 builds the pattern in a register. The repeat has offset 0, so it
  // leaves the fast loop and relies on the last offset having been kept.
  const struct {
    const char* name;
    Bytes elements;
    std::string want;  // what the elements decode to after the head
  } good[] = {
      {"far copy then a repeat", Cat({Lit(abc), copy4(64, 36), B({0x11, 0})}),
       abc + periodic(abc, 36, 72)},
      {"64 bytes from 20 back", Cat({Lit(abc), copy2(64, 20)}), abc + periodic(abc, 20, 64)},
      {"64 bytes from 16 back", Cat({Lit(abc), copy2(64, 16)}), abc + periodic(abc, 16, 64)},
      {"64 bytes from 9 back", Cat({Lit(abc), copy2(64, 9)}), abc + periodic(abc, 9, 64)},
      {"four-byte offset under 16", Cat({Lit(abc), copy4(40, 3)}), abc + periodic(abc, 3, 40)},
      {"17 bytes from 17 back", Cat({Lit(abc), copy2(17, 17)}), abc + periodic(abc, 17, 17)},
      {"one-byte offset above 255",
       Cat({Lit(abc), Lit(abc), Lit(abc), Lit(abc), Lit(abc), Lit(abc), Lit(abc), Lit(abc),
            B({0x01 | (7 << 2) | (1 << 5), 30})}),
       [&] {
         // The tag gives length 7 + 4 = 11 and offset 256 + 30 = 286. With 288 bytes of abc
         // written, the copy starts at index 2 and yields "cdefghijklm".
         std::string s;
         for (int i = 0; i < 8; ++i) s += abc;
         return s + s.substr(s.size() - 286, 11);
       }()},
  };
  for (const auto& c : good) {
    auto got = Decode(wrap(c.elements, c.want.size()));
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Text();
    EXPECT_EQ(*got, head + c.want + tail + tail) << c.name;
  }
  // decodedLen is what the copy would produce with a valid offset, so the header gives no reason
  // of its own to fail.
  const struct {
    const char* name;
    Bytes elements;
    size_t decodedLen;
  } bad[] = {
      {"zero four-byte offset", copy4(10, 0), 10},
      {"zero two-byte offset", copy2(10, 0), 10},
      {"four-byte offset before the start", copy4(10, 61), 10},
      {"two-byte offset before the start", copy2(10, 61), 10},
      {"one-byte offset before the start", B({0x01 | (1 << 5), 0}), 4},
      {"four-byte offset of 2^32 - 1", copy4(10, 0xffffffff), 10},
  };
  for (const auto& c : bad) {
    auto got = Decode(wrap(c.elements, c.decodedLen));
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error(), ErrCorrupt) << c.name;
  }
}

// Our blocks decode with libsnappy and libsnappy's blocks decode with us, over sizes around the
// encoder's thresholds and every kind of content.
TEST(S2BlockTest, InteroperatesWithSnappy) {
  std::vector<Bytes> inputs;
  // Up to 16 bytes the encoder emits a single literal; 17 enters the match search but leaves
  // before comparing anything, and 18 is the first size that compares. Offsets from 65536 up need
  // the four-byte copy form.
  for (size_t n : {0, 1, 4, 16, 17, 18, 100, 4096, 65535, 65536, 65537, 1 << 20}) {
    inputs.push_back(testdata::Text(n));
    inputs.push_back(testdata::Runs(n));
  }
  inputs.push_back(testdata::Random(70000));
  inputs.push_back(testdata::FarRepeats(1 << 20));
  for (const auto& in : inputs) {
    SCOPED_TRACE(in.size());
    // S2EncodeBlock gets a bare pointer and no size, so the buffer must hold the worst case first
    // and is cut to the returned length afterwards.
    Bytes enc(S2MaxEncodedLen(in.size()));
    enc.resize(S2EncodeBlock(in, enc.data()));
    EXPECT_LE(enc.size(), snappy::MaxCompressedLength(in.size()));
    std::string viaSnappy;
    // Snappy has no repeat copies, so this also holds the encoder to plain literals and copies.
    ASSERT_TRUE(
        snappy::Uncompress(reinterpret_cast<const char*>(enc.data()), enc.size(), &viaSnappy));
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing up to a megabyte of content.
    EXPECT_TRUE(viaSnappy == std::string(in.begin(), in.end()));

    std::string snap;
    snappy::Compress(reinterpret_cast<const char*>(in.data()), in.size(), &snap);
    auto got = Decode(Bytes(snap.begin(), snap.end()));
    ASSERT_TRUE(got.has_value()) << got.error().Text();
    EXPECT_TRUE(*got == std::string(in.begin(), in.end()));
  }
  // Compressible content must actually shrink.
  const auto text = testdata::Text(1 << 20);
  Bytes enc(S2MaxEncodedLen(text.size()));
  EXPECT_LT(S2EncodeBlock(text, enc.data()), text.size() / 2);
}

}  // namespace s2_block_test
}  // namespace platform::compress
