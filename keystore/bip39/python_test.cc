// Random entropies of every length against Debian's python3-mnemonic.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>

#include "keystore/bip39/bip39.h"
#include "platform/testenv/testenv.h"

namespace keystore::bip39 {
namespace python_test {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// Checks the round trip here, then hands entropy, sentence and seed, one tab-separated line each,
// to a Python script whose exit status decides.
TEST(Bip39PythonTest, AgreesWithPythonMnemonic) {
  const WordList& en = *wordlists::English();
  std::string path = ::testing::TempDir() + "bip39_cross_" + std::to_string(getpid()) + ".txt";
  std::ofstream out(path);
  // A fixed seed gives the same 100 entropies in every run.
  std::mt19937 rng(20240315);
  for (size_t len = 16; len <= 32; len += 4) {
    for (int i = 0; i < 20; ++i) {
      std::string e(len, '\0');
      for (char& c : e) c = static_cast<char>(rng());
      std::string s = NewMnemonic(e, en)->Str();
      ASSERT_EQ(EntropyFromMnemonic(s, en).value(), e);
      std::string seed = NewSeedWithErrorChecking(s, "TREZOR", en)->Str();
      out << Hex(e) << '\t' << s << '\t' << Hex(seed) << '\n';
    }
  }
  // Closed first so that the buffered lines are in the file when the script opens it.
  out.close();
  std::string cmd = "/usr/bin/python3 " +
                    platform::testenv::SourcePath("keystore/bip39/mnemonic_check.py") + " " + path;
  // EXPECT, not ASSERT, so the file is removed even when the script fails.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::remove(path.c_str());
}

}  // namespace python_test
}  // namespace keystore::bip39
