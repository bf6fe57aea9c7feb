/*
 * Encodes and decodes Bech32 and Bech32m strings and regroups bits between byte and 5-bit form.
 * Both encoders share one routine that lower-cases the prefix, maps values to characters and
 * appends a checksum made with the version's constant. Decoding runs the other way: it checks
 * length, characters and case, splits at the last '1', maps characters back to values and lets the
 * checksum's result tell the version. Neither direction regroups bits, so a caller with 8-bit data
 * converts it before encoding and after decoding.
 */
#include "keystore/v2/bech32/bech32.h"

#include <fmt/format.h>

#include <array>

namespace keystore::v2::bech32 {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

// The two maps must mirror each other. Encoding looks its version up here with at(), which throws
// if it is absent, and decoding refuses a checksum whose constant the second map lacks.
const std::map<Version, ChecksumConst> VersionToConsts = {{Version0, Version0Const},
                                                          {VersionM, VersionMConst}};
const std::map<ChecksumConst, Version> ConstsToVersion = {{Version0Const, Version0},
                                                          {VersionMConst, VersionM}};

const Error ErrMixedCase = Error::New("string not all lowercase or all uppercase");
const Error ErrInvalidBitGroups = Error::New("only bit groups between 1 and 8 allowed");
const Error ErrInvalidIncompleteGroup = Error::New("invalid incomplete group");
const Error ErrInvalidLength = Error::New("invalid bech32 string length");
const Error ErrInvalidCharacter = Error::New("invalid character in string");
const Error ErrInvalidSeparatorIndex = Error::New("invalid separator index");
const Error ErrNonCharsetChar = Error::New("invalid character not part of charset");
const Error ErrInvalidChecksum = Error::New("invalid checksum");
const Error ErrInvalidDataByte = Error::New("invalid data byte");

namespace {

constexpr std::string_view kCharset = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
// The generator terms of the BIP-173 checksum, one for each of the five bits that a step shifts
// out.
constexpr std::array<uint32_t, 5> gen = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                         0x2a1462b3};

constexpr std::array<int8_t, 256> MakeReverse() {
  std::array<int8_t, 256> r{};
  // -1 marks a character outside the charset. Upper-case letters are among them, so text must be
  // lower-cased before the lookup.
  r.fill(-1);
  for (size_t i = 0; i < kCharset.size(); ++i) r[static_cast<uint8_t>(kCharset[i])] = i;
  return r;
}
constexpr std::array<int8_t, 256> kReverse = MakeReverse();

std::unexpected<Error> Kind(const Error& kind, std::string text) {
  return Fail(Error::WithCause(std::move(text), kind));
}

// The character as text: a byte above 0x7f stands for the code point of that value.
std::string Character(uint8_t c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  // Two-byte UTF-8: 0xff becomes c3 bf.
  return {static_cast<char>(0xc0 | c >> 6), static_cast<char>(0x80 | (c & 0x3f))};
}

// Runs the checksum over the prefix, the values and the six checksum values. With a checksum
// given, a valid string yields its version's constant. With none, six zeros hold its place, and
// the result XORed with the constant holds the checksum to write.
uint32_t Polymod(std::string_view hrp, std::string_view values, std::string_view checksum) {
  uint32_t chk = 1;
  auto step = [&](uint8_t v) {
    uint32_t top = chk >> 25;
    // chk stays within 30 bits: the top five are taken out before the shift and fed back through
    // gen.
    chk = (chk & 0x1ffffff) << 5 ^ v;
    for (int i = 0; i < 5; ++i) {
      if ((top >> i) & 1) chk ^= gen[i];
    }
  };
  // The prefix goes in as its high bits, a zero, then its low five bits: "a" (0x61) gives 3, 0, 1.
  for (unsigned char c : hrp) step(c >> 5);
  step(0);
  for (unsigned char c : hrp) step(c & 31);
  for (unsigned char v : values) step(v);
  if (checksum.empty()) {
    for (int i = 0; i < 6; ++i) step(0);
  } else {
    for (unsigned char v : checksum) step(v);
  }
  return chk;
}

std::string ChecksumText(std::string_view hrp, std::string_view values, ChecksumConst k) {
  uint32_t p = Polymod(hrp, values, {}) ^ static_cast<uint32_t>(k);
  std::string out;
  // The six groups are read from the top down, with shifts 25, 20, 15, 10, 5 and 0.
  for (int i = 0; i < 6; ++i) out.push_back(kCharset[(p >> (25 - 5 * i)) & 31]);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<std::string> EncodeGeneric(std::string_view hrp, std::string_view data, Version version) {
  std::string h = Lower(hrp);
  std::string out = h + "1";
  for (unsigned char v : data) {
    // Also keeps the charset index below within its 32 characters.
    if (v > 31) return Kind(ErrInvalidDataByte, fmt::format("invalid data byte: {}", v));
    out.push_back(kCharset[v]);
  }
  out += ChecksumText(h, data, VersionToConsts.at(version));
  return out;
}

}  // namespace

Result<std::string> Encode(std::string_view hrp, std::string_view data) {
  return EncodeGeneric(hrp, data, Version0);
}

Result<std::string> EncodeM(std::string_view hrp, std::string_view data) {
  return EncodeGeneric(hrp, data, VersionM);
}

Result<Decoded> DecodeGeneric(std::string_view bech) {
  if (bech.size() > 90) {
    return Kind(ErrInvalidLength, fmt::format("invalid bech32 string length {}", bech.size()));
  }
  return DecodeNoLimitWithVersion(bech);
}

Result<Decoded> DecodeNoLimitWithVersion(std::string_view bech) {
  // The shortest string has a one-character prefix, the separator and six checksum characters.
  if (bech.size() < 8) {
    return Kind(ErrInvalidLength, fmt::format("invalid bech32 string length {}", bech.size()));
  }
  bool lower = false, upper = false;
  for (unsigned char c : bech) {
    if (c < 33 || c > 126) {
      return Kind(ErrInvalidCharacter,
                  fmt::format("invalid character in string: '{}'", Character(c)));
    }
    lower |= c >= 'a' && c <= 'z';
    upper |= c >= 'A' && c <= 'Z';
    // Tested inside the loop, so the fault met first is the one reported. Digits and signs set
    // neither flag.
    if (lower && upper) return Fail(ErrMixedCase);
  }
  const std::string s = Lower(bech);

  // The charset has no '1' but a prefix may hold one, so the last is the separator.
  size_t sep = s.rfind('1');
  // Six characters must follow the separator: in "li1dgmt3" it is at 2, and 2 + 7 exceeds the
  // length of 8. This also keeps the subtractions of 6 below from wrapping.
  if (sep == std::string::npos || sep == 0 || sep + 7 > s.size()) {
    long long at = sep == std::string::npos ? -1 : static_cast<long long>(sep);
    return Kind(ErrInvalidSeparatorIndex, fmt::format("invalid separator index {}", at));
  }
  Decoded d;
  d.hrp = s.substr(0, sep);
  std::string values;
  for (size_t i = sep + 1; i < s.size(); ++i) {
    int8_t v = kReverse[static_cast<uint8_t>(s[i])];
    if (v < 0) {
      return Kind(ErrNonCharsetChar, fmt::format("invalid character not part of charset: {}",
                                                 static_cast<uint8_t>(s[i])));
    }
    values.push_back(static_cast<char>(v));
  }
  std::string_view payload = std::string_view(values).substr(0, values.size() - 6);
  std::string_view checksum = std::string_view(values).substr(values.size() - 6);
  auto found = ConstsToVersion.find(static_cast<ChecksumConst>(Polymod(d.hrp, payload, checksum)));
  if (found == ConstsToVersion.end()) {
    return Kind(ErrInvalidChecksum,
                fmt::format("invalid checksum (expected (bech32={}, bech32m={}), got {})",
                            ChecksumText(d.hrp, payload, Version0Const),
                            ChecksumText(d.hrp, payload, VersionMConst), s.substr(s.size() - 6)));
  }
  d.data = std::string(payload);
  d.version = found->second;
  return d;
}

Result<std::string> ConvertBits(std::string_view data, uint8_t fromBits, uint8_t toBits, bool pad) {
  if (fromBits < 1 || fromBits > 8 || toBits < 1 || toBits > 8) return Fail(ErrInvalidBitGroups);
  std::string out;
  out.reserve(data.size() * fromBits / toBits + 1);
  uint32_t acc = 0;
  int bits = 0;
  const uint32_t fromMask = (1u << fromBits) - 1, toMask = (1u << toBits) - 1;
  for (unsigned char c : data) {
    // Fewer than toBits bits are left over, at most 7, and up to 8 come in, so 16 bits hold all
    // that still counts. From 5 to 8 bits, 1f 1c gives acc 0x3fc with 10 bits: ff goes out and two
    // zero bits stay.
    acc = (acc << fromBits | (c & fromMask)) & 0xffff;
    bits += fromBits;
    while (bits >= toBits) {
      bits -= toBits;
      out.push_back(static_cast<char>((acc >> bits) & toMask));
    }
  }
  // With pad, leftover bits are filled with zeros on the right: 0x61 from 8 to 5 bits gives 12,
  // then 001 becomes 00100, or 4. Without it, the leftover must be at most four bits and zero, so
  // that no data is dropped silently.
  if (pad) {
    if (bits > 0) out.push_back(static_cast<char>((acc << (toBits - bits)) & toMask));
  } else if (bits > 4 || (acc & ((1u << bits) - 1)) != 0) {
    return Fail(ErrInvalidIncompleteGroup);
  }
  return out;
}

}  // namespace keystore::v2::bech32
