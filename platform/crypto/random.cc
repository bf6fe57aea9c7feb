/*
 * Fills a buffer by calling getrandom until it is full, since one call may return fewer bytes or
 * be interrupted by a signal.
 */
#include "platform/crypto/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace platform::crypto {

platform::error::Result<size_t> ReadRandom(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // An error after some bytes is reported as a short count, so callers must compare the count
      // with the size they asked for.
      if (got > 0) break;
      return platform::error::Fail(std::string("getrandom: ") + std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace platform::crypto
