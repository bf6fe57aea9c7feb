#pragma once

// Hashes and address texts shared by the Bitcoin-family builders: Base58Check bytes, BIP-340
// tagged hashes, SegWit and Taproot texts, and CashAddr.

#include <cstdint>
#include <string>
#include <string_view>

#include "keystore/v2/coin_address/wif.h"
#include "platform/error/error.h"

namespace keystore::v2::coin_address {

// SHA-256(SHA-256(data)), 32 bytes.
std::string doubleSHA256(std::string_view data);

// versionByte ‖ hash ‖ the first 4 bytes of doubleSHA256(versionByte ‖ hash).
std::string versionByteAddHashByCreateAddress(uint8_t versionByte, std::string_view hash);

// SHA-256(SHA-256(tag) ‖ SHA-256(tag) ‖ msg).
std::string taggedHash(std::string_view tag, std::string_view msg);

// Witness version 0 as Bech32, 1 as Bech32m; the text is decoded again before it is given out.
platform::error::Result<std::string> encodeSegWitAddress(std::string_view hrp,
                                                         uint8_t witnessVersion,
                                                         std::string_view witnessProgram);

// A version 1 output of the 32-byte x coordinate, under the SegWit part of net.
platform::error::Result<std::string> encodeTaprootAddress(std::string_view outX, const Params& net);

struct SegWitProgram {
  uint8_t version = 0;
  std::string program;
};

// The human-readable part is not compared with anything; versions 2 to 16 take either checksum.
platform::error::Result<SegWitProgram> decodeSegWitAddress(std::string_view address);

// The CashAddr text of a payload under a prefix, without the prefix and its ':'.
// versionByte 0 is a P2PKH output of a 160-bit hash.
std::string EncodeCashAddr(std::string_view prefix, uint8_t versionByte, std::string_view hash);

}  // namespace keystore::v2::coin_address
