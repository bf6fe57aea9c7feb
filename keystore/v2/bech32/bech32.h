#pragma once

// Bech32 (BIP-173) and Bech32m (BIP-350) texts. Data values are 5-bit groups, one per byte,
// without the checksum; ConvertBits regroups 8-bit programs into them and back.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace keystore::v2::bech32 {

using Version = uint8_t;
inline constexpr Version Version0 = 0;  // Bech32
inline constexpr Version VersionM = 1;  // Bech32m
inline constexpr Version VersionUnknown = 2;

using ChecksumConst = int;
inline constexpr ChecksumConst Version0Const = 1;
inline constexpr ChecksumConst VersionMConst = 0x2bc830a3;

extern const std::map<Version, ChecksumConst> VersionToConsts;
extern const std::map<ChecksumConst, Version> ConstsToVersion;

// The kinds of failure. An error returned here is one of these or carries one as its cause (so
// Is tells the kind), with the offending value in its text.
extern const platform::error::Error ErrMixedCase;
extern const platform::error::Error ErrInvalidBitGroups;
extern const platform::error::Error ErrInvalidIncompleteGroup;
extern const platform::error::Error ErrInvalidLength;          // the string's length
extern const platform::error::Error ErrInvalidCharacter;       // the character
extern const platform::error::Error ErrInvalidSeparatorIndex;  // the last '1', -1 if none
extern const platform::error::Error ErrNonCharsetChar;         // the character's code
extern const platform::error::Error ErrInvalidChecksum;  // both expected checksums, the actual
extern const platform::error::Error ErrInvalidDataByte;  // the value

struct Decoded {
  std::string hrp;   // lower case
  std::string data;  // 5-bit values
  Version version = VersionUnknown;
};

// hrp is lower-cased and not otherwise checked; no length limit applies.
platform::error::Result<std::string> Encode(std::string_view hrp, std::string_view data);
platform::error::Result<std::string> EncodeM(std::string_view hrp, std::string_view data);

// At most 90 characters.
platform::error::Result<Decoded> DecodeGeneric(std::string_view bech);
platform::error::Result<Decoded> DecodeNoLimitWithVersion(std::string_view bech);

platform::error::Result<std::string> ConvertBits(std::string_view data, uint8_t fromBits,
                                                 uint8_t toBits, bool pad);

}  // namespace keystore::v2::bech32
