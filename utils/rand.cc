/*
 * Draws random bytes and numbers from getrandom. GetRandNum and Rand16Byte both go through
 * RandomBytes, which either fills the whole buffer or returns an error.
 */
#include "utils/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>

namespace utils {

platform::error::Error RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before any byte arrived, so the same remainder is asked for
      // again.
      if (errno == EINTR) continue;
      return platform::error::Error::New(std::string("getrandom: ") + std::strerror(errno));
    }
    // getrandom may deliver fewer bytes than asked for; the loop fetches the rest.
    done += static_cast<size_t>(n);
  }
  return {};
}

int64_t GetRandNum(int64_t n) {
  if (n <= 0) return 0;
  const auto un = static_cast<uint64_t>(n);
  // Draws below 2^64 mod n are rejected so that every residue is equally likely.
  const uint64_t threshold = (0 - un) % un;
  for (;;) {
    uint64_t r = 0;
    if (!RandomBytes({reinterpret_cast<uint8_t*>(&r), sizeof r}).ok()) return 0;
    // For n = 7, 2^64 mod 7 is 2, so draws 0 and 1 are repeated and the remaining count divides
    // evenly by 7.
    if (r >= threshold) return static_cast<int64_t>(r % un);
  }
}

platform::error::Result<std::string> Rand16Byte() {
  uint8_t b[16] = {};
  if (auto err = RandomBytes(b); !err.ok()) return platform::error::Fail(err);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace utils
