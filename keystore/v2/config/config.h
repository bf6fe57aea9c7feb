#pragma once

// Settings and version numbers of the key store, fixed for the life of the process.

#include <cstdint>

namespace keystore::v2::config {

// Own-coin addresses in their short form. No operation changes it; tests set it to reach both
// forms.
inline bool ShortAddress = true;
// Network and key-agreement keys from the HKDF chain. As ShortAddress.
inline bool HkdfChain = true;

// The iteration count that the slow check hash measures first.
inline constexpr uint64_t roundsDefault = 10000;
// The most iterations a tuned check hash may take: a coarse clock that measured a few
// nanoseconds would otherwise store a count no later check could finish.
inline constexpr uint64_t roundsMax = 10'000'000;

inline constexpr uint64_t VERSION_v1 = 1;
inline constexpr uint64_t VERSION_v2 = 2;

}  // namespace keystore::v2::config
