/*
 * Turns hashes, public-key coordinates and witness programs into the checksummed bytes or texts of
 * Bitcoin-style addresses, and reads SegWit texts back. The SegWit path regroups bytes into 5-bit
 * values, picks the checksum by witness version and sends the text through the decoder, so the
 * decoder's rules bind the encoder too. Taproot is a thin layer over that path, while CashAddr
 * computes its own checksum here.
 */
#include "keystore/v2/coin_address/bitcoin_encoding.h"

#include <fmt/format.h>

#include "keystore/v2/bech32/bech32.h"
#include "platform/crypto/sha2.h"

namespace keystore::v2::coin_address {

using platform::error::Fail;
using platform::error::Result;

std::string doubleSHA256(std::string_view data) {
  return platform::crypto::Sha256(platform::crypto::Sha256(data));
}

// The result is raw bytes, not yet Base58: a 20-byte hash gives 1 + 20 + 4 = 25 bytes.
std::string versionByteAddHashByCreateAddress(uint8_t versionByte, std::string_view hash) {
  std::string out(1, static_cast<char>(versionByte));
  out.append(hash);
  out.append(doubleSHA256(out).substr(0, 4));
  return out;
}

std::string taggedHash(std::string_view tag, std::string_view msg) {
  const std::string t = platform::crypto::Sha256(tag);
  return platform::crypto::Sha256(t + t + std::string(msg));
}

Result<std::string> encodeSegWitAddress(std::string_view hrp, uint8_t witnessVersion,
                                        std::string_view witnessProgram) {
  auto groups = bech32::ConvertBits(witnessProgram, 8, 5, true);
  if (!groups) return Fail(groups.error());
  // The version goes in front as a 5-bit value of its own, outside the regrouping: a 20-byte
  // program makes 32 groups, so data holds 33.
  const std::string data = std::string(1, static_cast<char>(witnessVersion)) + *groups;
  Result<std::string> text;
  if (witnessVersion == 0) {
    text = bech32::Encode(hrp, data);
  } else if (witnessVersion == 1) {
    text = bech32::EncodeM(hrp, data);
  } else {
    return Fail(fmt::format("unsupported witness version {}", witnessVersion));
  }
  if (!text) return text;
  // Nothing above checks the program's length; a 25-byte version 0 program is turned down here at
  // the latest.
  auto back = decodeSegWitAddress(*text);
  if (!back) return Fail("invalid segwit address: " + back.error().Text());
  if (back->version != witnessVersion || back->program != witnessProgram) {
    return Fail("invalid segwit address");
  }
  return text;
}

Result<std::string> encodeTaprootAddress(std::string_view outX, const Params& net) {
  if (outX.size() != 32) return Fail("witness program must be 32 bytes for p2tr");
  std::string hrp = net.Bech32HRPSegwit;
  for (char& c : hrp) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return encodeSegWitAddress(hrp, 1, outX);
}

Result<SegWitProgram> decodeSegWitAddress(std::string_view address) {
  auto d = bech32::DecodeGeneric(address);
  if (!d) return Fail(d.error());
  if (d->data.empty()) return Fail("no witness version");
  SegWitProgram out;
  out.version = static_cast<uint8_t>(d->data[0]);
  if (out.version > 16) return Fail(fmt::format("invalid witness version: {}", out.version));
  // The check for empty data above makes substr(1) valid. Padding is off: 52 groups carry 260
  // bits, 256 for the 32 bytes and 4 left over.
  auto program = bech32::ConvertBits(std::string_view(d->data).substr(1), 5, 8, false);
  if (!program) return Fail(program.error());
  out.program = std::move(*program);
  if (out.program.size() < 2 || out.program.size() > 40) return Fail("invalid data length");
  if (out.version == 0) {
    if (out.program.size() != 20 && out.program.size() != 32) {
      return Fail(fmt::format("invalid data length for witness version 0: {}", out.program.size()));
    }
    if (d->version != bech32::Version0) {
      return Fail("invalid checksum expected bech32 encoding for address with witness version 0");
    }
  } else if (out.version == 1 && d->version != bech32::VersionM) {
    return Fail("invalid checksum expected bech32m encoding for address with witness version 1");
  }
  return out;
}

namespace {

constexpr char kCashAddrCharset[] = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";

// Keeps a 40-bit remainder: each step takes off the top five bits, shifts the other 35 up, mixes
// in the next value and XORs in one constant for each set bit taken off. Values must be below 32.
uint64_t CashAddrPolyMod(const std::string& v) {
  uint64_t c = 1;
  for (unsigned char d : v) {
    const uint8_t c0 = static_cast<uint8_t>(c >> 35);
    c = ((c & 0x07ffffffffULL) << 5) ^ d;
    if (c0 & 0x01) c ^= 0x98f2bc8e61ULL;
    if (c0 & 0x02) c ^= 0x79b76d99e2ULL;
    if (c0 & 0x04) c ^= 0xf33e5fb3c4ULL;
    if (c0 & 0x08) c ^= 0xae2eabe2a8ULL;
    if (c0 & 0x10) c ^= 0x1e4f43e470ULL;
  }
  return c ^ 1;
}

}  // namespace

std::string EncodeCashAddr(std::string_view prefix, uint8_t versionByte, std::string_view hash) {
  const std::string payload = std::string(1, static_cast<char>(versionByte)) + std::string(hash);
  // 8-bit to 5-bit with padding cannot fail.
  const std::string groups = *bech32::ConvertBits(payload, 8, 5, true);
  std::string values;
  // Only the low five bits count, so 'b' (0x62) becomes 2 and the case of a letter makes no
  // difference.
  for (char c : prefix) values.push_back(static_cast<char>(c & 0x1f));
  values.push_back(0);
  values += groups;
  // Eight zero values hold the place of the checksum, whose 40 bits fill eight characters; without
  // them the remainder would differ.
  values.append(8, '\0');
  const uint64_t mod = CashAddrPolyMod(values);
  std::string out;
  for (unsigned char g : groups) out.push_back(kCashAddrCharset[g]);
  // Highest group first, with shifts from 35 down to 0. A 20-byte hash gives 34 payload characters
  // and 8 of checksum.
  for (int i = 0; i < 8; ++i) out.push_back(kCashAddrCharset[(mod >> (5 * (7 - i))) & 0x1f]);
  return out;
}

}  // namespace keystore::v2::coin_address
