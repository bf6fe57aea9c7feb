/*
 * Checks the gzip functions against each other and against the system's gzip, which the tests run
 * through the shell on files in a temporary directory. Sample supplies repeatable data that the
 * tests compress, join, cut or damage. The last test runs under a fixture that lowers the piece
 * size, so that small inputs take many rounds through the zlib loops.
 */
#include "platform/compress/gzip.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "platform/testenv/testenv.h"

namespace platform::compress {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// ASSERT_EQ needs a function returning void, and on failure it leaves only Sh: the test is marked
// as failed but runs on.
void Sh(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// The fixed seed makes equal sizes give equal strings, so a test can call it again for the
// expected value. Every third byte is random and the rest follow a pattern, so the data
// compresses, but only in part.
std::string Sample(size_t n) {
  std::mt19937 rng(7);
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i % 3 == 0 ? rng() : 'a' + i % 7);
  return s;
}

TEST(Gzip, RoundTripAndTheSystemGzipReadsIt) {
  std::string dir = testenv::TempDir("gzip");
  // Size 0 still gives a complete member, since GzipCompress asks for the end in its first round.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
    std::string in = Sample(n);
    auto z = GzipCompress(in);
    ASSERT_TRUE(z);
    EXPECT_EQ(static_cast<uint8_t>((*z)[0]), 0x1f);
    auto back = GzipUncompress(*z);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, in);
    Write(dir + "/x.gz", *z);
    Sh("gzip -dc " + dir + "/x.gz > " + dir + "/x");
    EXPECT_EQ(Read(dir + "/x"), in) << n;
  }
}

TEST(Gzip, ConcatenatedMembersDecodeOneAfterAnother) {
  std::string dir = testenv::TempDir("gzip");
  Write(dir + "/a", Sample(5000));
  Write(dir + "/b", "second member");
  Sh("gzip -c " + dir + "/a > " + dir + "/a.gz && gzip -c " + dir + "/b > " + dir + "/b.gz");
  Sh("cat " + dir + "/a.gz " + dir + "/b.gz > " + dir + "/ab.gz");
  auto got = GzipUncompress(Read(dir + "/ab.gz"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, Sample(5000) + "second member");
}

TEST(Gzip, BrokenStreamsFailWithoutBytes) {
  std::string dir = testenv::TempDir("gzip");
  Write(dir + "/a", Sample(100000));
  Sh("gzip -c " + dir + "/a > " + dir + "/a.gz");
  std::string whole = Read(dir + "/a.gz");
  Sh("head -c " + std::to_string(whole.size() / 2) + " " + dir + "/a.gz > " + dir + "/cut.gz");
  std::string badCrc = whole;
  // The trailer is four bytes of CRC-32 and then four of length, so the sixth byte from the end
  // lies in the CRC and the last byte in the length.
  badCrc[badCrc.size() - 6] ^= 1;
  std::string badLen = whole;
  badLen[badLen.size() - 1] ^= 1;
  std::string corrupt = whole;
  // Damage in the compressed data can surface as different errors, so this input is only required
  // to fail, outside the table.
  corrupt[40] ^= 0x55;
  auto gz = *GzipCompress("x");
  struct Case {
    std::string in;
    error::Error want;
  };
  // Five bytes are fewer than a gzip header's ten and count as cut short, while the 13 bytes of
  // "trailing junk" are enough to be judged by their magic.
  std::vector<Case> cases = {
      {"", ErrGzipEOF},
      {Read(dir + "/cut.gz"), ErrGzipUnexpectedEOF},
      {whole.substr(0, whole.size() - 1), ErrGzipUnexpectedEOF},  // inside the trailer
      {whole.substr(0, 5), ErrGzipUnexpectedEOF},
      {"not gzip at all", ErrGzipHeader},
      {gz + "trailing junk", ErrGzipHeader},
      {badCrc, ErrGzipChecksum},
      {badLen, ErrGzipChecksum},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto got = GzipUncompress(cases[i].in);
    ASSERT_FALSE(got) << i;
    EXPECT_TRUE(error::Is(got.error(), cases[i].want)) << i << ": " << got.error().Text();
  }
  EXPECT_FALSE(GzipUncompress(corrupt));
}

// zlib counts what it is handed in 32 bits, so data longer than that goes in pieces, in and
// out. A lowered piece shows them on small data.
class GzipPieces : public testing::Test {
 protected:
  void SetUp() override { SetGzipPieceForTesting(7); }
  // The limit is global to the process, so it is put back even when a test stops early.
  void TearDown() override { SetGzipPieceForTesting(0); }
};

TEST_F(GzipPieces, DataLongerThanOnePieceGoesThroughWhole) {
  const std::string in = Sample(100000);
  auto z = GzipCompress(in);
  ASSERT_TRUE(z);
  auto back = GzipUncompress(*z);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(*back, in);
  // 23 bytes need at least four rounds of output at 7 bytes each.
  const std::string zeros(7 * 3 + 2, '\0');
  const std::string member = *GzipCompress(zeros);
  const std::string one = *GzipCompress("x");
  EXPECT_EQ(*GzipUncompress(member + one), zeros + "x");
  // Bytes after a member beyond the first piece are still read, and are no member.
  auto trailing = GzipUncompress(one + std::string(7 * 2 + 16, '\0'));
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error(), ErrGzipHeader);
  // Dropping nine bytes removes the eight-byte trailer and the last byte of the compressed data.
  EXPECT_EQ(GzipUncompress(member.substr(0, member.size() - 9)).error(), ErrGzipUnexpectedEOF);

  // The pieces change nothing in the stream itself.
  SetGzipPieceForTesting(0);
  EXPECT_EQ(*GzipCompress(in), *z);
  EXPECT_EQ(*GzipUncompress(*z), in);
}

}  // namespace
}  // namespace platform::compress
