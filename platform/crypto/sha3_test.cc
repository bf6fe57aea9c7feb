/*
 * Checks Sha3_256 against fixed digests, then against Python's hashlib and the openssl command.
 * The second test writes random inputs to files, hashes the same bytes in-process, and hands the
 * paths to both tools in one order, so that result i of each tool belongs to length i.
 */
#include "platform/crypto/sha3.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

namespace platform::crypto {
namespace sha3_test {

std::string Hex(std::string_view b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// Collects standard output only. A command that can't be started gives an empty string, and the
// exit status is dropped, so a missing tool shows up in the caller as digests that don't match.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) pclose(p);
  return out;
}

TEST(Sha3_256, PublishedDigests) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
      {"abc", "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "41c0dba2a9d6240849100376a8235e2c82e1b9998a999e21db32dd97496d3376"},
      {std::string(1000000, 'a'),
       "5c8875ae474a3634ba4fd55ec85bffd661f32aca75c6d699d0cdcb6c115891c1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Hex(Sha3_256(c.in)), c.want) << c.in.size();
}

TEST(Sha3_256, AgreesWithPythonAndOpenssl) {
  // Lengths around the 136-byte rate, where padding falls into a block of its own.
  std::mt19937_64 rng(20240315);
  // With 135 bytes, one byte of the block is left for padding; with 136 the padding needs a second
  // block. The lengths 271 to 273 repeat this around two blocks, 2 × 136 = 272.
  std::vector<size_t> lengths = {0, 1, 135, 136, 137, 271, 272, 273, 4096};
  for (int i = 0; i < 12; i++) lengths.push_back(rng() % 2000);
  const std::string dir = ::testing::TempDir() + "/sha3_cross_" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  std::vector<std::string> paths, want;
  for (size_t i = 0; i < lengths.size(); i++) {
    std::string data(lengths[i], '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    paths.push_back(dir + "/" + std::to_string(i));
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // tools read it.
    std::ofstream(paths.back(), std::ios::binary) << data;
    want.push_back(Hex(Sha3_256(data)));
  }
  std::string files;
  for (const auto& p : paths) files += " " + p;

  std::istringstream py(
      Shell("/usr/bin/python3 -c 'import hashlib,sys\n"
            "for p in sys.argv[1:]: print(hashlib.sha3_256(open(p,\"rb\").read()).hexdigest())'" +
            files));
  std::istringstream ssl(Shell("openssl dgst -sha3-256 -r" + files));
  for (size_t i = 0; i < paths.size(); i++) {
    std::string a, b, name;
    py >> a;
    // With -r each line is the digest followed by the file name; the name is read only to reach
    // the next digest.
    ssl >> b >> name;
    EXPECT_EQ(a, want[i]) << lengths[i];
    EXPECT_EQ(b, want[i]) << lengths[i];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace sha3_test
}  // namespace platform::crypto
