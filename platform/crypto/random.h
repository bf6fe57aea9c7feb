#pragma once

#include <cstdint>
#include <span>

#include "platform/error/error.h"

namespace platform::crypto {

// Fills out from the operating system's cryptographic generator; the count filled is less than
// out.size() only when the generator stopped giving bytes.
platform::error::Result<size_t> ReadRandom(std::span<uint8_t> out);

}  // namespace platform::crypto
