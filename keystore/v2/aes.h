#pragma once

// AES-CBC with PKCS#7 padding: the form of every value the key store keeps at rest.

#include <string>
#include <string_view>
#include <utility>

#include "keystore/secret/secret.h"
#include "utils/error.h"

namespace keystore::v2 {

// Appends n bytes of value n, n = blockSize - (length mod blockSize): 1 to blockSize bytes.
std::string PKCS7Padding(std::string_view ciphertext, int blockSize);

// A 16-byte iv, else code 40013; a 16-, 24- or 32-byte key, else code 2 with the cipher's text.
// The padded copy of the plaintext is a secret's.
std::pair<std::string, utils::ERROR> EncryptCBC(std::string_view plantText, std::string_view key,
                                                std::string_view iv);

// As EncryptCBC for iv and key; an empty ciphertext gives 40013. The padding must be whole: a last
// byte n of 1 to 16, no more than the plaintext, and n bytes of value n. Anything else, which is
// what a wrong key gives in all but about one case in 256, is refused with code 2 and no bytes.
// The plaintext is a secret.
std::pair<secret::Secret, utils::ERROR> DecryptCBC(std::string_view ciphertext,
                                                   std::string_view key, std::string_view iv);

// DecryptCBC of a value at rest, under a key that matched its owner's check value: a padding
// that is not whole can then only be damage, and is refused with 40007.
std::pair<secret::Secret, utils::ERROR> DecryptStored(std::string_view ciphertext,
                                                      std::string_view key, std::string_view iv);

}  // namespace keystore::v2
