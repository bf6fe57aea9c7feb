/*
 * Turns a password and a salt into PBKDF2 hashes and checks passwords against them. One timed run
 * of roundsDefault iterations measures the machine, RoundsForElapsed turns that time into an
 * iteration count, and on a fast machine a second run with that count gives the result. The count
 * has to be kept beside the hash, since ValidateCheckHash repeats the derivation with the same
 * salt and rounds. Hashing failures travel as errors, apart from a plain false for a mismatch.
 */
#include "keystore/v2/config/check_hash.h"

#include <fmt/format.h>

#include <cstdio>

#include "keystore/v2/config/config.h"
#include "platform/crypto/compare.h"
#include "platform/crypto/pbkdf2.h"

namespace keystore::v2::config {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error ErrPasswordMismatch = Error::New("password does not match its check value");

namespace {

constexpr uint64_t kHalfSecondNs = 500'000'000;
constexpr size_t kHashSize = 32;

Result<std::string> Hash(std::string_view text, std::string_view salt, uint64_t rounds) {
  return platform::crypto::Pbkdf2HmacSha256(text, salt, rounds, kHashSize);
}

std::chrono::nanoseconds Now(const MonotonicClock& clock) {
  if (clock) return clock();
  return std::chrono::steady_clock::now().time_since_epoch();
}

}  // namespace

uint64_t RoundsForElapsed(uint64_t elapsedNs) {
  if (elapsedNs == 0) elapsedNs = 1;
  if (elapsedNs >= kHalfSecondNs) return roundsDefault;
  // The cap below is tested on units, before the multiplication: 48,513,000 ns gives 10 + 1 = 11
  // units, so 110,000 iterations, while 500,000 ns gives 1,001 units, above the limit of 1,000,
  // and returns roundsMax.
  uint64_t units = kHalfSecondNs / elapsedNs + 1;
  if (units > roundsMax / roundsDefault) return roundsMax;
  return units * roundsDefault;
}

std::string DurationText(uint64_t ns) {
  struct Unit {
    uint64_t size;
    int digits;
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const Unit& u : kUnits) {
    if (ns < u.size) continue;
    // The remainder is padded to the unit's full width before its trailing zeros go: 1,050,000 ns
    // leaves 050000 and reads 1.05ms, where an unpadded 50000 would read 1.5ms.
    std::string frac = fmt::format("{:0{}}", ns % u.size, u.digits);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return fmt::format("{}{}{}{}", ns / u.size, frac.empty() ? "" : ".", frac, u.name);
  }
  return fmt::format("{}ns", ns);
}

Result<CheckHash> GetCheckHashForDifficult(std::string_view plantText, std::string_view salt,
                                           const MonotonicClock& clock) {
  auto start = Now(clock);
  auto first = Hash(plantText, salt, roundsDefault);
  auto elapsed = Now(clock) - start;
  // A clock that stood still or stepped back counts as 1 ns; a negative count cast to unsigned
  // would look like a very slow machine and keep the rounds at roundsDefault.
  uint64_t d = elapsed.count() <= 0 ? 1 : static_cast<uint64_t>(elapsed.count());
  std::string line = "x: " + DurationText(d) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (d >= kHalfSecondNs) {
    if (!first) return Fail(first.error());
    return CheckHash{roundsDefault, std::move(*first)};
  }
  uint64_t rounds = RoundsForElapsed(d);
  auto tuned = Hash(plantText, salt, rounds);
  if (!tuned) return Fail(tuned.error());
  return CheckHash{rounds, std::move(*tuned)};
}

Result<CheckHash> GetCheckHashForEasy(std::string_view plantText, std::string_view salt) {
  auto h = Hash(plantText, salt, 1);
  if (!h) return Fail(h.error());
  return CheckHash{1, std::move(*h)};
}

Result<bool> ValidateCheckHash(std::string_view passwordHash, std::string_view checkHash,
                               std::string_view salt, uint64_t rounds) {
  auto h = Hash(passwordHash, salt, rounds);
  if (!h) return Fail(h.error());
  return platform::crypto::ConstantTimeEqual(*h, checkHash);
}

Result<std::string> OpenPassword(std::string_view password, std::string_view salt, uint64_t rounds,
                                 std::string_view storedCheck) {
  auto match = ValidateCheckHash(password, storedCheck, salt, rounds);
  if (!match) return Fail(match.error());
  if (!*match) return Fail(ErrPasswordMismatch);
  auto key = GetCheckHashForEasy(password, salt);
  if (!key) return Fail(key.error());
  return std::move(key->hash);
}

}  // namespace keystore::v2::config
