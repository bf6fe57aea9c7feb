/*
 * Hashes data in one library call and aborts the process on a digest length outside 1 to 64 or on
 * a library failure.
 */
#include "platform/crypto/blake2b.h"

#include <blake2.h>

#include <cstdlib>

namespace platform::crypto {

std::string Blake2b(std::span<const uint8_t> data, size_t outLen) {
  if (outLen == 0 || outLen > BLAKE2B_OUTBYTES) std::abort();
  std::string out(outLen, '\0');
  if (blake2b(reinterpret_cast<uint8_t*>(out.data()), data.data(), nullptr, outLen, data.size(),
              0) != 0)
    std::abort();
  return out;
}

}  // namespace platform::crypto
