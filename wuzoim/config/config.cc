/*
 * Derives the 32-byte area name as the SHA-256 digest of a fixed label, once on the first call,
 * and returns that same array afterwards.
 */
#include "wuzoim/config/config.h"

#include <openssl/sha.h>

#include <string_view>

namespace wuzoim::config {

const std::array<uint8_t, 32>& AreaName() {
  static const std::array<uint8_t, 32> name = [] {
    constexpr std::string_view kText = "wuzoim-im-area";
    std::array<uint8_t, 32> d{};
    SHA256(reinterpret_cast<const unsigned char*>(kText.data()), kText.size(), d.data());
    return d;
  }();
  return name;
}

}  // namespace wuzoim::config
