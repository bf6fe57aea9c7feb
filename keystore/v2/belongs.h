#pragma once

// Values at rest are AES-CBC without authentication, so a damaged ciphertext opened with the right
// key can decrypt to another value under a padding that stays whole: a flipped bit garbles its
// block and one bit of the next. Every opened key is therefore checked against what is stored
// beside it before it is used or returned, and refused as damaged when it does not belong there.

#include <string_view>

#include "keystore/v2/coin_address_info.h"

namespace keystore::v2 {

// An Ed25519 private key in its stored form: a seed followed by that seed's public key.
bool Ed25519Whole(std::string_view prk);

// Whether puk and prk, opened from r, are a key pair of r's coin and puk gives r's stored address.
// Keys of a coin this build has no builder for have nothing to be checked against, and pass.
bool KeysBelong(const CoinAddressInfo& r, std::string_view puk, std::string_view prk);

}  // namespace keystore::v2
