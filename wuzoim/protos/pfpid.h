#pragma once

#include <cstdint>
#include <string_view>

namespace wuzoim::protos {

// The avatar id of a profile, carried as decimal text: an optional sign and digits. Anything else
// reads as 0, and a number beyond the 64-bit range as the nearest limit; it never fails.
int64_t PfpIdValue(std::string_view text);

}  // namespace wuzoim::protos
