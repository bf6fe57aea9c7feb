// A value at rest made from the stored formulas, opened through its owner's check value, and the
// same bytes recomputed by python3's hashlib.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "keystore/v2/aes.h"
#include "keystore/v2/config/check_hash.h"
#include "platform/testenv/testenv.h"

namespace keystore::v2 {
namespace open_test {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(OpenTest, ValueOpensOnlyThroughItsCheckValue) {
  const std::string password = "密码 pass";
  const std::string salt("\x9a\x01\x00\xfe salt sixteen", 16);
  ASSERT_EQ(salt.size(), 16u);
  const std::string value(64, '\x5e');

  // The owner's stored check value, tuned as if 10,000 rounds took 250 ms, and the value at rest
  // under the one-iteration hash with the salt as IV.
  auto reads = std::make_shared<int>(0);
  config::MonotonicClock clock = [reads] {
    return std::chrono::nanoseconds((*reads)++ == 0 ? 0 : 250'000'000);
  };
  ::testing::internal::CaptureStdout();
  auto check = config::GetCheckHashForDifficult(password, salt, clock);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(check.has_value());
  ASSERT_EQ(check->rounds, 30000u);
  auto [cipher, err] = EncryptCBC(value, config::GetCheckHashForEasy(password, salt)->hash, salt);
  ASSERT_TRUE(err.CheckSuccess());

  auto key = config::OpenPassword(password, salt, check->rounds, check->hash);
  ASSERT_TRUE(key.has_value());
  auto [opened, openErr] = DecryptCBC(cipher, *key, salt);
  EXPECT_TRUE(openErr.CheckSuccess());
  EXPECT_EQ(opened, value);

  // A wrong password yields no key at all, so there is nothing to decrypt with.
  for (const std::string wrong : {"密码 pas", "密码 passs", ""}) {
    auto refused = config::OpenPassword(wrong, salt, check->rounds, check->hash);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), config::ErrPasswordMismatch);
  }

  std::string path = ::testing::TempDir() + "open_" + std::to_string(getpid()) + ".txt";
  {
    std::ofstream out(path);
    out << Hex(password) << '\n'
        << Hex(salt) << '\n'
        << check->rounds << '\n'
        << Hex(check->hash) << '\n'
        << Hex(*key) << '\n'
        << Hex(cipher) << '\n'
        << Hex(value) << '\n';
  }
  EXPECT_EQ(std::system(("/usr/bin/python3 " +
                         platform::testenv::SourcePath("keystore/v2/open_check.py") + " " + path)
                            .c_str()),
            0);
  std::remove(path.c_str());
}

}  // namespace open_test
}  // namespace keystore::v2
