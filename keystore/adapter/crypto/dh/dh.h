#pragma once

// Key-agreement (X25519) keys as hosts see them, and their JSON form: an object with the keys
// "PublicKey" and "PrivateKey", each an array of 32 numbers.

#include <nlohmann/json.hpp>

#include "keystore/v2/coin_address/custom_keys.h"
#include "platform/error/error.h"

namespace keystore::adapter::crypto::dh {

using Key = v2::coin_address::Key;
using KeyPair = v2::coin_address::KeyPair;

nlohmann::json KeyPairToJson(const KeyPair& kp);
// Refuses anything but two arrays of 32 numbers from 0 to 255.
platform::error::Result<KeyPair> KeyPairFromJson(const nlohmann::json& j);

}  // namespace keystore::adapter::crypto::dh
