/*
 * Checks hex decoding against fixed examples, and gzip output by unpacking it again with the
 * system's gzip and zcat, which must be installed.
 */
#include "wuzo_chain/cvm/common/bytes.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/testenv/testenv.h"

namespace wuzo_chain::cvm::common {
namespace {

using B = std::vector<uint8_t>;

TEST(BytesTest, HexWithoutErrors) {
  EXPECT_EQ(FromHex("0x1"), B{0x01});
  EXPECT_EQ(FromHex("0X0a0B"), (B{0x0a, 0x0b}));
  EXPECT_EQ(FromHex("abc"), (B{0x0a, 0xbc}));
  EXPECT_EQ(Hex2Bytes("0x1"), B{});
  EXPECT_EQ(Hex2Bytes("12zz34"), B{0x12});
  EXPECT_EQ(Hex2Bytes("0x123"), B{0x12});
  EXPECT_EQ(Hex2Bytes("0x0x12"), B{});  // only one prefix is dropped
  EXPECT_EQ(Hex2Bytes(""), B{});
}

// Collects the command's standard output until it ends; a non-zero exit fails the test, but the
// output is still returned.
std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  return out;
}

// The compressed bytes are the compressor's business; the stream must be valid gzip that gives
// the input back.
TEST(BytesTest, ZipBytesIsGzipOfTheInput) {
  const std::string dir = platform::testenv::TempDir("zipbytes");
  std::mt19937 rng(3);
  B random(100000);
  for (auto& c : random) c = static_cast<uint8_t>(rng());
  const std::string text(50000, 'x');
  // Empty input, a long run of one byte, and random bytes, which barely compress, so the output
  // buffer must hold slightly more than the input.
  for (const B& input : {B{}, B(text.begin(), text.end()), random}) {
    auto zipped = ZipBytes(input);
    ASSERT_TRUE(zipped.has_value()) << zipped.error().Text();
    const std::string file = dir + "/data.gz";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // gzip reads it.
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(zipped->data()), zipped->size());
    EXPECT_EQ(std::system(("gzip -t " + file).c_str()), 0);
    const std::string back = RunCommand("zcat " + file);
    // EXPECT_TRUE keeps a mismatch from printing both buffers.
    EXPECT_TRUE(B(back.begin(), back.end()) == input) << input.size() << " bytes";
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wuzo_chain::cvm::common
