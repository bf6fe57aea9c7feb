/*
 * Exercises padding, CBC encryption and checked decryption with hand-worked paddings, damaged or
 * wrongly keyed ciphertext, and the openssl command as an independent reference. A helper that
 * encrypts blocks without padding them lets a test choose the exact bytes decryption will see,
 * which is how broken endings are reached. The tests use a fixed key and iv except where they vary
 * them, and the openssl comparison passes its data through files in the test's temporary
 * directory.
 */
#include "keystore/v2/aes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <random>

#include "keystore/v2/config/codes.h"
#include "platform/crypto/aes_cbc.h"

namespace keystore::v2 {
namespace aes_test {

std::string Hex(std::string_view b) {
  // The loop variable is unsigned because a negative char would index before the table; the high
  // half comes first, so 0x2b gives "2b".
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

const std::string kKey(32, '\x2b');
const std::string kIv(16, '\x11');

// Raw block encryption of chosen plaintext, to reach every padding the cipher can decrypt to.
std::string Raw(std::string_view plain) {
  // No padding is added here, so plain must be whole 16-byte blocks; value() counts on the cipher
  // succeeding.
  return platform::crypto::AesCbcEncryptBlocks(kKey, kIv, plain).value();
}

TEST(AesTest, Padding) {
  // An empty text still gets a full block of padding, as does a text that already fills its
  // blocks.
  EXPECT_EQ(PKCS7Padding("", 16), std::string(16, '\x10'));
  EXPECT_EQ(PKCS7Padding("abc", 4), "abc\x01");
  EXPECT_EQ(PKCS7Padding("abcd", 4), "abcd\x04\x04\x04\x04");
}

TEST(AesTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string cipher;  // for DecryptCBC
    std::string key, iv;
    uint64_t code;
    std::string plain;  // expected on success
  };
  std::string sixteen(16, 'a');
  // The 17-byte iv is paired with a key that is also wrong: the iv's code must win, which pins the
  // order of the checks. The case of 16 bytes of value 16 after a block of data shows that a whole
  // block of padding is stripped.
  const Case cases[] = {
      {"empty value", EncryptCBC("", kKey, kIv).first, kKey, kIv, 0, ""},
      {"one block of value", EncryptCBC(sixteen, kKey, kIv).first, kKey, kIv, 0, sixteen},
      {"iv of 15", Raw(sixteen), kKey, std::string(15, 'i'), config::ERROR_code_salt_size_too_small,
       ""},
      {"iv of 17", Raw(sixteen), "bad", std::string(17, 'i'),
       config::ERROR_code_salt_size_too_small, ""},
      {"key of 15", Raw(sixteen), std::string(15, 'k'), kIv, utils::ERROR_CODE_system_error_self,
       ""},
      // Mended: a last byte of 200 is no padding; it used to hand back all 16 bytes.
      {"last byte 200", Raw(std::string(15, 'p') + "\xc8"), kKey, kIv,
       utils::ERROR_CODE_system_error_self, ""},
      {"last byte 0", Raw(std::string(16, '\0')), kKey, kIv, utils::ERROR_CODE_system_error_self,
       ""},
      {"last byte 17", Raw(std::string(15, 'p') + "\x11"), kKey, kIv,
       utils::ERROR_CODE_system_error_self, ""},
      {"padding bytes differ", Raw(std::string(13, 'p') + "\x03\x02\x03"), kKey, kIv,
       utils::ERROR_CODE_system_error_self, ""},
      {"last byte 16 over 32 bytes", Raw(std::string(16, 'v') + std::string(16, '\x10')), kKey, kIv,
       0, std::string(16, 'v')},
      {"20 bytes", std::string(20, 'c'), kKey, kIv, utils::ERROR_CODE_system_error_self, ""},
      {"empty ciphertext", "", kKey, kIv, config::ERROR_code_salt_size_too_small, ""},
  };
  for (const Case& c : cases) {
    auto [plain, err] = DecryptCBC(c.cipher, c.key, c.iv);
    EXPECT_EQ(err.Code, c.code) << c.name;
    EXPECT_EQ(plain, c.plain) << c.name;
    // Code 2 carries a text; the key store's own codes carry none.
    EXPECT_EQ(err.Msg.empty(), c.code != utils::ERROR_CODE_system_error_self) << c.name;
  }
  EXPECT_EQ(EncryptCBC("", kKey, kIv).first.size(), 16u);
  auto [two, ok] = EncryptCBC(sixteen, kKey, kIv);
  EXPECT_TRUE(ok.CheckSuccess());
  // Stops the test here on a wrong size, since substr(16) below throws on a string shorter than
  // 16.
  ASSERT_EQ(two.size(), 32u);
  // The second block encrypts sixteen bytes of value 16, chained on the first.
  EXPECT_EQ(two.substr(16),
            platform::crypto::AesCbcEncryptBlocks(kKey, two.substr(0, 16), std::string(16, '\x10'))
                .value());
  for (const std::string& iv : {std::string(15, 'i'), std::string(17, 'i')}) {
    auto [bytes, err] = EncryptCBC(sixteen, kKey, iv);
    EXPECT_EQ(err.Code, config::ERROR_code_salt_size_too_small);
    EXPECT_TRUE(bytes.empty());
  }
  auto [none, bad] = EncryptCBC(sixteen, std::string(17, 'k'), kIv);
  EXPECT_EQ(bad.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_NE(bad.Msg.find("invalid key size 17"), std::string::npos);
  EXPECT_TRUE(none.empty());
}

TEST(AesTest, AlteredOrWronglyKeyedCiphertextIsRefused) {
  std::string value = "a private key of thirty-two byte";
  auto [cipher, err] = EncryptCBC(value, kKey, kIv);
  ASSERT_TRUE(err.CheckSuccess());
  EXPECT_EQ(DecryptCBC(cipher, kKey, kIv).first, value);
  std::string altered = cipher;
  // The value is 32 bytes, so the 48-byte ciphertext ends in a block that holds nothing but
  // padding. One flipped bit inside that block scrambles its whole plaintext, and the padding
  // check sees it.
  altered[altered.size() - 3] ^= 0x40;
  auto [p1, e1] = DecryptCBC(altered, kKey, kIv);
  EXPECT_EQ(e1.Code, utils::ERROR_CODE_system_error_self);
  EXPECT_TRUE(p1.empty());
  // A wrong key is caught by the padding in all but about 1 of 256 keys: of 64 keys none may pass
  // with the right value, and most are refused.
  int refused = 0;
  // The keys repeat one byte from 0x80 to 0xbf, so none equals kKey, which repeats 0x2b.
  for (int i = 0; i < 64; ++i) {
    auto [p, e] = DecryptCBC(cipher, std::string(32, static_cast<char>(0x80 + i)), kIv);
    EXPECT_NE(p, value);
    refused += e.CheckFail();
  }
  // Leaves room for 8 chance passes where about one in four runs of 64 keys would show a single
  // one; the keys are fixed, so the count is the same on each run.
  EXPECT_GE(refused, 56);
}

// Values of 0 to 64 random bytes, as openssl enc -aes-256-cbc writes them.
TEST(AesTest, AgreesWithOpensslEnc) {
  // A fixed seed makes a failing length repeatable.
  std::mt19937 rng(99);
  std::string dir = ::testing::TempDir();
  // Covers each remainder modulo 16 and the exact block multiples 0, 16, 32, 48 and 64, where a
  // full padding block is added.
  for (size_t len = 0; len <= 64; ++len) {
    std::string key(32, '\0'), iv(16, '\0'), value(len, '\0');
    for (auto* s : {&key, &iv, &value}) {
      for (char& c : *s) c = static_cast<char>(rng());
    }
    // The process id keeps test processes that run at the same time from sharing files.
    std::string in = dir + "aes_in_" + std::to_string(getpid());
    std::string out = in + ".enc";
    {
      // The inner scope closes the file, and so flushes it, before openssl reads it.
      std::unique_ptr<FILE, decltype(&fclose)> f(fopen(in.c_str(), "wb"), fclose);
      ASSERT_EQ(fwrite(value.data(), 1, value.size(), f.get()), value.size());
    }
    // With -K and -iv openssl takes the raw key and iv, so it derives nothing from a password and
    // writes no salt header: the output is bare ciphertext. The command has to be on the path.
    std::string cmd = "openssl enc -aes-256-cbc -K " + Hex(key) + " -iv " + Hex(iv) + " -in " + in +
                      " -out " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::string expected;
    {
      std::unique_ptr<FILE, decltype(&fclose)> f(fopen(out.c_str(), "rb"), fclose);
      char buf[256];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f.get())) > 0) expected.append(buf, n);
    }
    auto [cipher, err] = EncryptCBC(value, key, iv);
    ASSERT_TRUE(err.CheckSuccess());
    EXPECT_EQ(Hex(cipher), Hex(expected)) << len;
    EXPECT_EQ(DecryptCBC(cipher, key, iv).first, value) << len;
    std::remove(in.c_str());
    std::remove(out.c_str());
  }
}

}  // namespace aes_test
}  // namespace keystore::v2
