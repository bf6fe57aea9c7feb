#pragma once

// Ciphers for data at rest: authenticated ciphers that seal small secrets and whole files, and
// stream ciphers whose key stream continues across appends to the same file.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/error/error.h"

namespace platform::crypto {

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;  // the tag appended by Seal
  // The ciphertext followed by the tag.
  virtual platform::error::Result<std::string> Seal(std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> plain,
                                                    std::span<const uint8_t> aad = {}) const = 0;
  // Fails when the tag does not authenticate the bytes under this key and nonce.
  virtual platform::error::Result<std::string> Open(std::span<const uint8_t> nonce,
                                                    std::span<const uint8_t> sealed,
                                                    std::span<const uint8_t> aad = {}) const = 0;
};

class StreamCipher {
 public:
  virtual ~StreamCipher() = default;
  // XORs the key stream into data in place, continuing at Position().
  virtual void XorKeyStream(std::span<uint8_t> data) = 0;
  virtual uint64_t Position() const = 0;
  // Moves to byte pos of the key stream (partial blocks included).
  virtual platform::error::Error Seek(uint64_t pos) = 0;
};

// XChaCha20-Poly1305: a 32-byte key, 24-byte nonces, 16-byte tags.
platform::error::Result<std::unique_ptr<Aead>> NewXChaCha20Poly1305(std::span<const uint8_t> key);
// AES-GCM with 16-byte nonces; a 16-, 24- or 32-byte key.
platform::error::Result<std::unique_ptr<Aead>> NewAesGcm16(std::span<const uint8_t> key);

// XChaCha20 without authentication: a 32-byte key and a 24-byte nonce.
platform::error::Result<std::unique_ptr<StreamCipher>> NewXChaCha20Stream(
    std::span<const uint8_t> key, std::span<const uint8_t> nonce);
// AES in counter mode; the 16-byte iv is the first counter block, incremented as one 128-bit
// big-endian number. A 16-, 24- or 32-byte key.
platform::error::Result<std::unique_ptr<StreamCipher>> NewAesCtr(std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> iv);

}  // namespace platform::crypto
