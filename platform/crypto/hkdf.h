#pragma once

// HKDF-SHA256 (RFC 5869) read as a stream: consecutive reads continue one output, which ends
// after 255 hash lengths (8160 bytes).

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace platform::crypto {

inline constexpr size_t kHkdfSha256MaxOutput = 255 * 32;

class HkdfSha256Reader {
 public:
  HkdfSha256Reader(std::string_view secret, std::string_view salt, std::string_view info);

  // The next n bytes of the output, fewer (down to none) once the output is used up.
  platform::error::Result<std::string> Read(size_t n);

 private:
  std::string secret_, salt_, info_;
  std::string out_;  // the output so far; a longer one starts with the same bytes
  size_t pos_ = 0;
};

// The first length bytes of the output, at most kHkdfSha256MaxOutput.
platform::error::Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                                                std::string_view info, size_t length);

}  // namespace platform::crypto
