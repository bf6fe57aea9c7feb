#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "wuzoim/filestore/errors.h"

namespace wuzoim::filestore {

inline constexpr std::string_view kMessageTTLHeader = "Mlog-TTL";

// A view of the value of header `key` in a header block, when the key begins a line there.
std::optional<std::span<const uint8_t>> sliceHeader(std::string_view key,
                                                    std::span<const uint8_t> hdr);
// A copy of that value.
std::optional<std::string> getHeader(std::string_view key, std::span<const uint8_t> hdr);

// The message's TTL in seconds: 0 without one, -1 for "never"; 10165 when it cannot be read.
Result<int64_t> getMessageTTL(std::span<const uint8_t> hdr);
Result<int64_t> parseMessageTTL(std::string_view ttl);
// Plain decimal digits as a number; -1 for an empty text, any other byte, or a value that does
// not fit in 63 bits.
int64_t parseInt64(std::string_view text);

// A signed sequence of decimal numbers with fractions and units (ns, us, µs, μs, ms, s, m, h),
// or "0"; nanoseconds, or none when the text is not such a duration or overflows.
std::optional<int64_t> ParseDuration(std::string_view text);

}  // namespace wuzoim::filestore
