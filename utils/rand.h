#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace utils {

// Fills buf from the system's cryptographic random source.
platform::error::Error RandomBytes(std::span<uint8_t> buf);

// A uniformly drawn number in [0, n) from the cryptographic random source; 0 when n <= 0.
int64_t GetRandNum(int64_t n);

// 16 bytes from the cryptographic random source.
platform::error::Result<std::string> Rand16Byte();

}  // namespace utils
