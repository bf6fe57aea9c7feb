#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "keystore/v2/coin_address/address_coin.h"
#include "wuzo_chain/cvm/common/chain_settings.h"
#include "wuzo_chain/cvm/common/cvmutils/cvm_int256.h"
#include "wuzo_chain/cvm/common/types.h"

namespace wuzo_chain::cvm::common::cvmutils {

inline constexpr size_t hashLength = 32;
inline constexpr size_t AddressLength = 20;

// A machine address: the low-order 160 bits of a word.
using Address = std::array<uint8_t, AddressLength>;

// Package values, valid after Init.
extern common::Hash BlankHash;       // 32 zero bytes
extern common::Hash ZeroHash;        // Keccak-256 of empty input, the code hash of empty code
extern common::Address ZeroAddress;  // 20 zero bytes

// The 32-byte big-endian form of the magnitude; the low-order 32 bytes of a longer one.
std::array<uint8_t, hashLength> CVMIntToHashBytes(const Int& i);
// The first 32 bytes of data, read big-endian after left-padding shorter data with zeros.
Int BytesDataToCVMIntHash(std::span<const uint8_t> data);
// Exactly size bytes of src from offset on, zero-filled where src ends.
std::vector<uint8_t> GetDataFrom(std::span<const uint8_t> src, uint64_t offset, uint64_t size);
// The same into dst, which receives dst.size() bytes.
void CopyDataFrom(std::span<uint8_t> dst, std::span<const uint8_t> src, uint64_t offset);

// Keccak-256 (not SHA3-256).
std::vector<uint8_t> Keccak256(std::span<const uint8_t> data);
common::Hash Keccak256Hash(std::span<const uint8_t> data);
// The digest of the pieces one after the other.
std::vector<uint8_t> Keccak256ByDatas(std::span<const std::span<const uint8_t>> data);

// The low-order 20 bytes of the magnitude, left-padded.
Address BigToAddress(const Int& b);

using keystore::v2::coin_address::AddressCoin;

// The chain address whose key hash is the given machine address: the prefix, the input, the
// first 4 bytes of SHA-256(SHA-256(prefix ‖ input)) and the prefix length. An empty AddrPre is
// set to "IM" first.
AddressCoin AddressToAddressCoin(common::ChainSettings& settings,
                                 std::span<const uint8_t> publicRIPEMD160);
// The 20 bytes after the prefix, or the zero address when the chain address is shorter than the
// prefix and 20 bytes. An empty AddrPre is set to "IM" first.
common::Address AddressCoinToAddress(common::ChainSettings& settings, const AddressCoin& addr);

// The name hash of a dotted name, labels hashed as given (no normalisation).
common::Hash NameHash(std::string_view inputName);

}  // namespace wuzo_chain::cvm::common::cvmutils
