#pragma once

// AES in CBC mode over whole blocks, padding off: the caller pads and unpads, so that what a
// padding failure means stays the caller's decision.

#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::crypto {

inline constexpr size_t kAesBlockSize = 16;

// A 16-, 24- or 32-byte key selects AES-128, -192 or -256; the iv has 16 bytes and the data a
// multiple of 16. Anything else fails with a text naming the wrong size.
platform::error::Result<std::string> AesCbcEncryptBlocks(std::string_view key, std::string_view iv,
                                                         std::string_view plain);
platform::error::Result<std::string> AesCbcDecryptBlocks(std::string_view key, std::string_view iv,
                                                         std::string_view cipher);

}  // namespace platform::crypto
