/*
 * Checks the block codec on byte images built in memory and the file rewrite on real files in a
 * temporary directory. Small hand-made images pin down header parsing and exact error texts, while
 * generated text goes through compress and decompress and must come back equal. Failure cases also
 * compare the buffer or the file with its content before the call, since a caller must still hold
 * the original bytes after an error. The file tests share a fixture that supplies the disk slot
 * callback and an optional XOR cipher, and counts how often the slot is taken.
 */
#include "wuzoim/filestore/compression.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/compress/s2_stream.h"
#include "platform/compress/s2_testdata.h"
#include "platform/testenv/testenv.h"

namespace wuzoim::filestore {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order, so a case can be written as magic, algorithm and length bytes, body
// and trailing bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A compression error is recorded without stopping the test, so the caller's comparison still runs
// on whatever was appended.
Bytes Image(StoreCompression alg, const Bytes& plain) {
  Bytes out;
  EXPECT_FALSE(CompressWithHeader(alg, plain, out));
  return out;
}

const Bytes kCmp = {'c', 'm', 'p'};
const Bytes kEight = {1, 2, 3, 4, 5, 6, 7, 8};

// Each row is a whole file image. The varint rows sit at the edge of 64 bits: nine bytes carry 63
// bits, so a tenth byte may add only 0 or 1, and 0x02 there overflows. In the algorithm 0 row the
// header claims 5 bytes but 8 follow, and it still succeeds, because the length is compared only
// when an algorithm decodes something.
TEST(CompressionTest, HeaderEdgeCases) {
  const struct {
    const char* name;
    Bytes file;
    std::string err;  // "" when DecompressIfNeeded succeeds
    Bytes want;       // the plain content on success
  } cases[] = {
      {"too short for a header", Cat({kCmp, {1}}), "", Cat({kCmp, {1}})},
      {"no magic", Cat({{'c', 'm', 'q', 1, 0}, kEight}), "", Cat({{'c', 'm', 'q', 1, 0}, kEight})},
      {"length varint runs out", Cat({kCmp, {1, 0x80}}), "metadata incomplete", {}},
      {"tenth varint byte above 1",
       Cat({kCmp, {1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}, kEight}),
       "metadata incomplete",
       {}},
      {"eleven varint bytes",
       Cat({kCmp, {1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, kEight}),
       "metadata incomplete",
       {}},
      {"algorithm 0 with 8 bytes", Cat({kCmp, {0, 0x05}, kEight}), "", kEight},
      {"algorithm 0 with fewer than 8",
       Cat({kCmp, {0, 0x05}, {1, 2, 3}}),
       "compressed buffer is too short",
       {}},
      {"algorithm 2", Cat({kCmp, {2, 8}, kEight}), "compression algorithm not known", {}},
      {"algorithm 255", Cat({kCmp, {255, 8}, kEight}), "compression algorithm not known", {}},
      {"damaged body",
       Cat({kCmp, {1, 12}, {0xff, 6, 0, 0, 'S', '2', 's', 'T', 'w', 'x'}, kEight}),
       "error reading compression reader: s2: corrupt input",
       {}},
  };
  for (const auto& c : cases) {
    // Decoding works in place, so it gets a copy and the row keeps the original for the comparison
    // below.
    Bytes buf = c.file;
    platform::error::Error e = DecompressIfNeeded(buf);
    EXPECT_EQ(e.Text(), c.err) << c.name;
    // On error the buffer must still equal the input file, so no half-decoded content is left in
    // it.
    EXPECT_EQ(buf, c.err.empty() ? c.want : c.file) << c.name;
  }

  // A failed header parse still reports the algorithm byte, never a size.
  CompressionInfo info;
  EXPECT_FALSE(info.UnmarshalMetadata(Cat({kCmp, {1, 0x80}})).has_value());
  EXPECT_EQ(info.Algorithm, S2Compression);
  EXPECT_EQ(info.OriginalSize, 0u);
}

// The header is 3 magic bytes, 1 algorithm byte and 7 bits of length per varint byte. So 127 takes
// 3+1+1 = 5 bytes, 128 needs a second varint byte and takes 6, 1<<20 has 21 bits and takes 7, and
// the largest value takes 10 varint bytes, 14 in all.
TEST(CompressionTest, MetadataRoundTrip) {
  const struct {
    uint64_t size;
    size_t len;
  } cases[] = {{0, 5}, {127, 5}, {128, 6}, {1u << 20, 7}, {~uint64_t{0}, 14}};
  for (const auto& c : cases) {
    const Bytes hdr = CompressionInfo{S2Compression, c.size}.MarshalMetadata();
    ASSERT_EQ(hdr.size(), c.len) << c.size;
    CompressionInfo back;
    // The returned length must stop at the end of the varint, although eight more bytes follow it.
    auto n = back.UnmarshalMetadata(Cat({hdr, kEight}));
    ASSERT_TRUE(n.has_value()) << c.size;
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(back.Algorithm, S2Compression);
    EXPECT_EQ(back.OriginalSize, c.size);
  }
}

TEST(CompressionTest, CodecOperations) {
  // Exactly 8 bytes: a stream of no data, then the 8 bytes.
  auto c8 = Compress(S2Compression, kEight);
  ASSERT_TRUE(c8.has_value());
  Bytes emptyStream;
  platform::compress::S2EncodeStream({}, emptyStream);
  EXPECT_EQ(*c8, Cat({emptyStream, kEight}));
  auto d8 = Decompress(S2Compression, *c8, 8);
  ASSERT_TRUE(d8.has_value());
  EXPECT_EQ(*d8, kEight);

  // The length check comes before the algorithm check: even the unknown value 7 reports a short
  // buffer when given 7 bytes. With 8 bytes, as below, the unknown algorithm is what gets
  // reported.
  for (auto alg : {NoCompression, S2Compression, static_cast<StoreCompression>(7)}) {
    EXPECT_EQ(Compress(alg, Bytes(7)).error().Text(), "uncompressed buffer is too short");
    EXPECT_EQ(Decompress(alg, Bytes(7)).error().Text(), "compressed buffer is too short");
  }
  EXPECT_EQ(Compress(static_cast<StoreCompression>(2), kEight).error().Text(),
            "compression algorithm not known");
  EXPECT_EQ(*Compress(NoCompression, kEight), kEight);
}

// A realistic block over several stream chunks: the trailing 8 bytes stay readable in the file,
// and the header records the plain length.
TEST(CompressionTest, BlockRoundTrip) {
  const Bytes plain = platform::compress::testdata::Text(2'500'000);
  const Bytes image = Image(S2Compression, plain);
  EXPECT_LT(image.size(), plain.size() / 2);
  // The last 8 bytes are stored uncompressed, so they can be compared directly with the end of the
  // image.
  EXPECT_TRUE(std::equal(plain.end() - 8, plain.end(), image.end() - 8));
  CompressionInfo info;
  ASSERT_TRUE(info.UnmarshalMetadata(image).has_value());
  EXPECT_EQ(info.OriginalSize, plain.size());

  Bytes buf = image;
  ASSERT_FALSE(DecompressIfNeeded(buf));
  EXPECT_TRUE(buf == plain);

  // The same through string buffers, as the store keeps them.
  std::string sbuf;
  ASSERT_FALSE(CompressWithHeader(S2Compression, plain, sbuf));
  EXPECT_TRUE(Bytes(sbuf.begin(), sbuf.end()) == image);
  ASSERT_FALSE(DecompressIfNeeded(sbuf));
  EXPECT_TRUE(Bytes(sbuf.begin(), sbuf.end()) == plain);

  EXPECT_EQ(Image(NoCompression, plain), plain);
}

// A compressed block whose decoded length disagrees with its header is unreadable: it is never
// handed on as shorter (or longer) block content.
TEST(CompressionTest, DecodedLengthMustMatchHeader) {
  // The body decodes to 5000 bytes, trailing 8 included, and only the claimed length varies. A
  // claim of 5001 is found wrong once everything is decoded, so the error gives both numbers. With
  // 4999 or 3, decoding stops when the output outgrows the claim, so the full length is unknown
  // and the error names only the limit.
  const Bytes plain = platform::compress::testdata::Text(5000);
  const Bytes body = *Compress(S2Compression, plain);
  const struct {
    uint64_t claimed;
    std::string err;
  } cases[] = {
      {plain.size() + 1, "decompressed size mismatch (5000 != 5001)"},
      {plain.size() - 1, "decompressed size mismatch (more than 4999 bytes)"},
      {3, "decompressed size mismatch (more than 3 bytes)"},
  };
  for (const auto& c : cases) {
    Bytes file = Cat({CompressionInfo{S2Compression, c.claimed}.MarshalMetadata(), body});
    const Bytes before = file;
    EXPECT_EQ(DecompressIfNeeded(file).Text(), c.err);
    EXPECT_EQ(file, before);
  }
}

// A file that can't be opened yields an empty vector, so existence has to be checked separately.
Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the next step reads it.
void WriteFile(const std::string& path, const Bytes& b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

class RecompressTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::testenv::TempDir("recompress"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The returned callback captures the fixture, so the block must not outlive the test. Without
  // encryption `crypt` stays empty, which stands for a block with no cipher.
  RecompressBlock Block(bool encrypted = false) {
    RecompressBlock b{.mfn = dir_ + "/1.blk",
                      .withDiskSlot =
                          [this](const std::function<void()>& fn) {
                            ++slots_;
                            fn();
                          },
                      .crypt = {}};
    // A stand-in stream cipher: a key stream that starts afresh at the first byte.
    if (encrypted) {
      b.crypt = [](std::span<uint8_t> data) {
        // The key byte depends only on the position: 7, 138, then 269 mod 256 = 13. Applying the
        // function twice from the first byte therefore restores the data, so one callback both
        // encrypts and decrypts.
        for (size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<uint8_t>(i * 131 + 7);
        return platform::error::Error();
      };
    }
    return b;
  }

  std::string dir_;
  int slots_ = 0;
};

// Runs the same steps on a plain and on an encrypted file; both must end as the same image once
// the cipher is removed.
TEST_F(RecompressTest, CompressesPlainBlockInPlace) {
  const Bytes plain = platform::compress::testdata::Text(300000);
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted);
    auto blk = Block(encrypted);
    Bytes onDisk = plain;
    if (encrypted) blk.crypt(onDisk);
    WriteFile(blk.mfn, onDisk);
    // The counter belongs to the fixture, so it would otherwise carry over from the first pass.
    slots_ = 0;

    auto r = RecompressBlockFile(blk, S2Compression);
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    ASSERT_TRUE(r->has_value());
    Bytes file = ReadFile(blk.mfn);
    EXPECT_EQ(**r, file.size());
    // One rewrite goes through the slot callback exactly twice.
    EXPECT_EQ(slots_, 2);
    EXPECT_FALSE(std::filesystem::exists(blk.mfn + ".tmp"));
    EXPECT_EQ(std::filesystem::status(blk.mfn).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // The cipher covers the whole image, header included, so it is undone from byte 0 before
    // comparing.
    if (encrypted) blk.crypt(file);
    EXPECT_EQ(file, Image(S2Compression, plain));

    // Once the file is in the configured form, a second run writes nothing.
    const auto mtime = std::filesystem::last_write_time(blk.mfn);
    auto again = RecompressBlockFile(blk, S2Compression);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
    EXPECT_EQ(std::filesystem::last_write_time(blk.mfn), mtime);
  }
}

// Every row must fail with its own error prefix, keep the block file byte for byte and leave no
// temporary file. The five-byte row has no magic, so it counts as plain content and fails on the
// 8-byte minimum.
TEST_F(RecompressTest, FailuresLeaveTheBlock) {
  const struct {
    const char* name;
    Bytes file;
    std::string err;
  } cases[] = {
      {"plain block under 8 bytes",
       {1, 2, 3, 4, 5},
       "failed to decompress original block: compressed buffer is too short"},
      {"unknown algorithm", Cat({kCmp, {9, 8}, kEight}),
       "failed to decompress original block: compression algorithm not known"},
      {"damaged header", Cat({kCmp, {1, 0x80}}),
       "failed to read existing metadata header: metadata incomplete"},
  };
  for (const auto& c : cases) {
    auto blk = Block();
    WriteFile(blk.mfn, c.file);
    auto r = RecompressBlockFile(blk, S2Compression);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Text(), c.err) << c.name;
    EXPECT_EQ(ReadFile(blk.mfn), c.file) << c.name;
    EXPECT_FALSE(std::filesystem::exists(blk.mfn + ".tmp")) << c.name;
  }
  auto missing = Block();
  missing.mfn = dir_ + "/9.blk";
  auto r = RecompressBlockFile(missing, S2Compression);
  ASSERT_FALSE(r.has_value());
  // Only the start is compared, because the temporary path follows it.
  EXPECT_TRUE(r.error().Text().starts_with("failed to read original block from disk: open "));
}

}  // namespace
}  // namespace wuzoim::filestore
