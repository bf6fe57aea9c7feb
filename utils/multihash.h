#pragma once

// The names, codes and default digest lengths of the multihash format's hash functions. The
// tables are filled at start-up (utils::Init) and only read afterwards.

#include <cstdint>
#include <map>
#include <string>

namespace utils {

inline constexpr uint64_t ID = 0x00;
inline constexpr uint64_t SHA1 = 0x11;
inline constexpr uint64_t SHA2_256 = 0x12;
inline constexpr uint64_t SHA2_512 = 0x13;
inline constexpr uint64_t SHA3_224 = 0x17;
inline constexpr uint64_t SHA3_256 = 0x16;
inline constexpr uint64_t SHA3_384 = 0x15;
inline constexpr uint64_t SHA3_512 = 0x14;
inline constexpr uint64_t SHA3 = SHA3_512;
inline constexpr uint64_t SHAKE_128 = 0x18;
inline constexpr uint64_t SHAKE_256 = 0x19;
inline constexpr uint64_t KECCAK_224 = 0x1A;
inline constexpr uint64_t KECCAK_256 = 0x1B;
inline constexpr uint64_t KECCAK_384 = 0x1C;
inline constexpr uint64_t KECCAK_512 = 0x1D;
inline constexpr uint64_t MURMUR3 = 0x22;
inline constexpr uint64_t DBL_SHA2_256 = 0x56;

inline constexpr uint64_t BLAKE2B_MIN = 0xb201;
inline constexpr uint64_t BLAKE2B_MAX = 0xb240;
inline constexpr uint64_t BLAKE2S_MIN = 0xb241;
inline constexpr uint64_t BLAKE2S_MAX = 0xb260;

inline constexpr uint64_t B = 1;
inline constexpr uint64_t KB = uint64_t{1} << 10;
inline constexpr uint64_t MB = uint64_t{1} << 20;
inline constexpr uint64_t GB = uint64_t{1} << 30;
inline constexpr uint64_t TB = uint64_t{1} << 40;
inline constexpr uint64_t PB = uint64_t{1} << 50;
inline constexpr uint64_t EB = uint64_t{1} << 60;

// Name to code ("sha3" is an alias of sha3-512), code to name, and code to default length in
// bytes (-1 for the identity).
const std::map<std::string, uint64_t>& Names();
const std::map<uint64_t, std::string>& Codes();
const std::map<uint64_t, int>& DefaultLengths();

// Start-up steps: the fixed rows, then, after the console logger, the BLAKE2 rows.
void InitMultihashTables();
void AddBlake2Rows();

}  // namespace utils
