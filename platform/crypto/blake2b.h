#pragma once

// Unkeyed BLAKE2b with a digest length of the caller's choice.

#include <cstddef>
#include <span>
#include <string>

namespace platform::crypto {

// outLen from 1 to 64; the length is part of the hash's parameters, so a short digest is not a
// prefix of a longer one.
std::string Blake2b(std::span<const uint8_t> data, size_t outLen);

}  // namespace platform::crypto
