#pragma once

// Password check values: PBKDF2-HMAC-SHA256 of the password's bytes over the owner's salt, 32
// bytes, beside their iteration count. The slow one, tuned to take about half a second, is
// stored; the one-iteration one is kept in memory for repeated checks and is also the key of the
// owner's values at rest.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace keystore::v2::config {

struct CheckHash {
  uint64_t rounds = 0;
  std::string hash;
};

// Reads a monotonic clock; an empty one is std::chrono::steady_clock.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;

// The tuned iteration count after roundsDefault iterations took elapsedNs: roundsDefault from
// half a second on, otherwise (500 ms div elapsed + 1) units of roundsDefault, at most roundsMax.
uint64_t RoundsForElapsed(uint64_t elapsedNs);

// A duration as value and unit, "48.513ms".
std::string DurationText(uint64_t ns);

// Times roundsDefault iterations (writing "x: <duration>" to standard output) and, below half a
// second, hashes again with the tuned count.
platform::error::Result<CheckHash> GetCheckHashForDifficult(std::string_view plantText,
                                                            std::string_view salt,
                                                            const MonotonicClock& clock = {});

// One iteration.
platform::error::Result<CheckHash> GetCheckHashForEasy(std::string_view plantText,
                                                       std::string_view salt);

// Whether the password's hash over salt and rounds equals checkHash, compared in constant time;
// a stored hash of another length never matches.
platform::error::Result<bool> ValidateCheckHash(std::string_view passwordHash,
                                                std::string_view checkHash, std::string_view salt,
                                                uint64_t rounds);

// A password that does not match its owner's check value.
extern const platform::error::Error ErrPasswordMismatch;

// The key that opens the owner's values at rest (the one-iteration hash), handed out only after
// the password matched the owner's stored slow check value. Decryption alone cannot tell a wrong
// key from a right one reliably, so no value is opened without passing here first.
platform::error::Result<std::string> OpenPassword(std::string_view password, std::string_view salt,
                                                  uint64_t rounds, std::string_view storedCheck);

}  // namespace keystore::v2::config
