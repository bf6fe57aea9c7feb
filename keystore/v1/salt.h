#pragma once

#include <string_view>

namespace keystore::v1 {

// The key store's fixed salt: the salt of the key chain that derives network and key-agreement
// keys, and the IV of the legacy re-encryption. A format constant, the same in every
// installation; it is not a secret, and another value derives other keys from every mnemonic.
inline constexpr std::string_view Salt = "mvK7q2RxT9pLw4Zc";

}  // namespace keystore::v1
