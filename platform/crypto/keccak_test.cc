/*
 * Checks the Keccak hasher against fixed digests, against digests that a Python script writes
 * while the test runs, and against OpenSSL's SHA3-256 with the other pad byte. A last test cuts
 * one input into different Update calls and expects the same digest. The random inputs come from
 * fixed seeds, so a failure can be repeated.
 */
#include "platform/crypto/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/testenv/testenv.h"

namespace platform::crypto {
namespace keccak_test {

using Bytes = std::vector<uint8_t>;

std::string Hex(std::span<const uint8_t> b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

Bytes Unhex(const std::string& s) {
  Bytes out;
  // Comparing i + 1 avoids the wrap that size() - 1 would give for an empty string; an odd last
  // digit is left out.
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return out;
}

Bytes RandomBytes(std::mt19937_64& rng, size_t n) {
  Bytes b(n);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

Digest256 Sponge(std::span<const uint8_t> data, uint8_t pad) {
  Keccak256Hasher h(pad);
  h.Update(data);
  return h.Final();
}

TEST(KeccakTest, PublishedVectors) {
  EXPECT_EQ(Hex(Keccak256("")), "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(Hex(Keccak256("abc")),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(KeccakTest, AgreesWithPycryptodome) {
  const std::string dir = testenv::TempDir("keccak");
  const std::string out = dir + "/vectors.txt";
  const std::string script =
      testenv::Get("MORVELA_SOURCE_DIR") + "/platform/crypto/testdata/keccak_crosscheck.py";
  ASSERT_EQ(std::system(("/usr/bin/python3 " + script + " " + out).c_str()), 0);
  std::ifstream in(out);
  std::string input, digest;
  int lines = 0;
  while (in >> input >> digest) {
    // The empty input is written as "-", since >> skips whitespace and could not read an empty
    // word.
    const Bytes data = input == "-" ? Bytes{} : Unhex(input);
    ASSERT_EQ(Hex(Keccak256(data)), digest) << "input of " << data.size() << " bytes";
    ++lines;
  }
  // Without this an empty or cut-off vector file would pass, as the loop would have little or
  // nothing to compare.
  EXPECT_GT(lines, 200);
  std::filesystem::remove_all(dir);
}

// With the SHA3 pad byte the same sponge is OpenSSL's SHA3-256: a check of the permutation
// that does not depend on the vectors above.
TEST(KeccakTest, Sha3PadAgreesWithOpenSsl) {
  std::mt19937_64 rng(7);
  // The fixed lengths sit around block ends: 135 leaves one byte for both pad bytes, 136 fills a
  // block so that the padding needs another, and 272 is two full blocks.
  std::vector<size_t> lengths = {0, 1, 135, 136, 137, 272, 1000};
  for (int i = 0; i < 100; ++i) lengths.push_back(rng() % 1001);
  for (size_t n : lengths) {
    const Bytes data = RandomBytes(rng, n);
    Digest256 want;
    unsigned int len = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), want.data(), &len, EVP_sha3_256(), nullptr), 1);
    ASSERT_EQ(Hex(Sponge(data, kSha3Pad)), Hex(want)) << n << " bytes";
    // The pad byte alone must change the digest, which would not hold if the hasher ignored it.
    ASSERT_NE(Hex(Sponge(data, kKeccakPad)), Hex(want)) << n << " bytes";
  }
}

TEST(KeccakTest, IncrementalEqualsOneShotAtEverySplit) {
  std::mt19937_64 rng(11);
  // These 413 bytes are three full blocks and a tail of 5, so the splits fall on every offset
  // within a block.
  const Bytes data = RandomBytes(rng, 3 * kKeccak256Rate + 5);
  const std::string want = Hex(Keccak256(data));
  const std::span<const uint8_t> all(data);
  // One hasher serves all rounds, so the test also shows that Final leaves it ready for a new
  // message.
  Keccak256Hasher h;
  for (size_t i = 0; i <= data.size(); ++i) {
    h.Update(all.first(i));
    h.Update(all.subspan(i));
    ASSERT_EQ(Hex(h.Final()), want) << "split at " << i;
  }
  // Many small pieces, crossing block ends at every offset.
  for (size_t step = 1; step <= 17; ++step) {
    for (size_t i = 0; i < data.size(); i += step)
      h.Update(all.subspan(i, std::min(step, data.size() - i)));
    ASSERT_EQ(Hex(h.Final()), want) << "pieces of " << step;
  }
}

}  // namespace keccak_test
}  // namespace platform::crypto
