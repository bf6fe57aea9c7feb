/*
 * Checks the hashing against fixed reference values, with a fake clock in place of real time so
 * that the tuned iteration count and the printed line are predictable. The reference hashes share
 * one password and one salt and differ only in their rounds. They are kept as hex and compared
 * through Hex; the OpenPassword test turns one back into raw bytes, the form in which a check
 * value is compared. One run uses the real clock and can therefore assert only a range.
 */
#include "keystore/v2/config/check_hash.h"

#include <gtest/gtest.h>

#include <vector>

#include "keystore/v2/config/config.h"

namespace keystore::v2::config {
namespace {

std::string Hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

const std::string kPassword = "pass密码";
const std::string kSalt = [] {
  std::string s;
  // The salt is the bytes 0 to 15, built one by one because its first byte is zero and a plain C
  // string would end there.
  for (int i = 0; i < 16; ++i) s.push_back(static_cast<char>(i));
  return s;
}();

// As python3's hashlib.pbkdf2_hmac("sha256", password, salt, rounds, 32) gives them.
const std::string kHash1 = "0243ee493c6d17faee7f6cf6ffd19397789ab903c1d2004478295c82649397ff";
const std::string kHash10000 = "3c5bbd5b30a3fb4b92b6b9ea4a6dc41a81f41710dfa6fb60f028006e26300627";
const std::string kHash30000 = "dc54a067bea680f88f05989d98a425e76901f082dc2004b358ce4d1476573a7d";
const std::string kHash110000 = "bc08c07c942ff71d8136004485b07854b9cea74fcec8ed58f32a86f80dea50d6";

// A clock that reads 0 and then elapsed.
MonotonicClock Measuring(std::chrono::nanoseconds elapsed) {
  // The read count sits behind a pointer because a lambda's call operator is const by default, and
  // copies of the clock then go on counting together.
  auto reads = std::make_shared<int>(0);
  return [reads, elapsed] { return (*reads)++ == 0 ? std::chrono::nanoseconds(0) : elapsed; };
}

TEST(CheckHashTest, RoundsArePureInTheMeasuredTime) {
  struct Case {
    uint64_t ns;
    uint64_t rounds;
  };
  // Several cases sit on the edges: 499,999,999 ns still gives 1 + 1 = 2 units, one nanosecond
  // more gives the default; 500,500 ns gives 999 + 1 = 1,000 units, exactly the maximum, and
  // 500,000 ns reaches it through the cap.
  for (const Case& c :
       {Case{48'513'000, 110'000}, Case{250'000'000, 30'000}, Case{499'999'999, 20'000},
        Case{500'000'000, 10'000}, Case{3'000'000'000, 10'000}, Case{500'500, 10'000'000},
        Case{500'000, 10'000'000}, Case{1, 10'000'000}, Case{0, 10'000'000}}) {
    EXPECT_EQ(RoundsForElapsed(c.ns), c.rounds) << c.ns;
  }
  EXPECT_EQ(RoundsForElapsed(1), roundsMax);
}

TEST(CheckHashTest, DifficultHashFollowsTheClock) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    uint64_t rounds;
    std::string hash, line;
  };
  using std::chrono::nanoseconds;
  const Case cases[] = {
      {nanoseconds(48'513'000), 110'000, kHash110000, "x: 48.513ms\n"},
      {nanoseconds(250'000'000), 30'000, kHash30000, "x: 250ms\n"},
      {nanoseconds(500'000'000), 10'000, kHash10000, "x: 500ms\n"},
      {nanoseconds(1'234'567'891), 10'000, kHash10000, "x: 1.234567891s\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    auto h = GetCheckHashForDifficult(kPassword, kSalt, Measuring(c.elapsed));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->rounds, c.rounds);
    EXPECT_EQ(Hex(h->hash), c.hash);
  }
  // The real clock: whatever it measures, the count lies in range and the hash validates.
  ::testing::internal::CaptureStdout();
  auto real = GetCheckHashForDifficult("pw", kSalt);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // measured duration open.
  EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind("x: ", 0), 0u);
  ASSERT_TRUE(real.has_value());
  EXPECT_GE(real->rounds, roundsDefault);
  EXPECT_LE(real->rounds, roundsMax);
  EXPECT_TRUE(ValidateCheckHash("pw", real->hash, kSalt, real->rounds).value());
}

TEST(CheckHashTest, DurationTexts) {
  EXPECT_EQ(DurationText(1), "1ns");
  EXPECT_EQ(DurationText(999), "999ns");
  EXPECT_EQ(DurationText(1'500), "1.5µs");
  EXPECT_EQ(DurationText(48'513'000), "48.513ms");
  EXPECT_EQ(DurationText(2'000'000'000), "2s");
}

TEST(CheckHashTest, EasyHashAndValidation) {
  auto easy = GetCheckHashForEasy(kPassword, kSalt);
  ASSERT_TRUE(easy.has_value());
  EXPECT_EQ(easy->rounds, 1u);
  EXPECT_EQ(Hex(easy->hash), kHash1);

  const std::string stored = easy->hash;
  EXPECT_TRUE(ValidateCheckHash(kPassword, stored, kSalt, 1).value());
  EXPECT_FALSE(ValidateCheckHash("pass", stored, kSalt, 1).value());
  EXPECT_FALSE(ValidateCheckHash(kPassword, stored, kSalt, 2).value());
  EXPECT_FALSE(ValidateCheckHash(kPassword, stored.substr(0, 31), kSalt, 1).value());
  EXPECT_FALSE(ValidateCheckHash(kPassword, stored + "x", kSalt, 1).value());
  // Zero iterations must be an error rather than a mismatch, hence has_value and not value().
  EXPECT_FALSE(ValidateCheckHash(kPassword, stored, kSalt, 0).has_value());
}

TEST(CheckHashTest, OpenPasswordGivesTheKeyOnlyForTheRightPassword) {
  const std::string check = [] {
    std::string s;
    for (size_t i = 0; i < kHash10000.size(); i += 2) {
      s.push_back(static_cast<char>(std::stoi(kHash10000.substr(i, 2), nullptr, 16)));
    }
    return s;
  }();
  auto key = OpenPassword(kPassword, kSalt, 10000, check);
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(Hex(*key), kHash1);
  auto wrong = OpenPassword("pass", kSalt, 10000, check);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), ErrPasswordMismatch);
  // The right password with one iteration too many is reported just like a wrong password, so the
  // stored count matters as much as the hash.
  EXPECT_EQ(OpenPassword(kPassword, kSalt, 10001, check).error(), ErrPasswordMismatch);
  EXPECT_FALSE(OpenPassword(kPassword, kSalt, 0, check).has_value());
}

}  // namespace
}  // namespace keystore::v2::config
