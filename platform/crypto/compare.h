#pragma once

#include <string_view>

namespace platform::crypto {

// Equal lengths and bytes, in time that depends on the length only: for comparing secrets and
// their hashes without telling how many leading bytes matched.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace platform::crypto
