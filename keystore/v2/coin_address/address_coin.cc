/*
 * Builds, prints and parses addresses held as one byte vector whose last byte tells where the
 * prefix ends. Both builders hash the key into a body and hand it to Assemble, which appends the
 * check and the length byte. Parsing starts from the end: the last character gives the prefix
 * length, that length splits the text, and the middle is decoded. Assemble and the checked parser
 * both take the check from CheckOf, so a change there makes addresses written earlier fail the
 * checked parse.
 */
#include "keystore/v2/coin_address/address_coin.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <cstring>

#include "keystore/adapter/base58/base58.h"
#include "keystore/v2/config/config.h"
#include "platform/crypto/sha2.h"

namespace keystore::v2::coin_address {

namespace {

std::string_view BytesText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void Ripemd160(const uint8_t* in, size_t len, uint8_t out[20]) {
  platform::crypto::Ripemd160Into({reinterpret_cast<const char*>(in), len}, out);
}

void Sha256Of(const uint8_t* in, size_t len, uint8_t out[SHA256_DIGEST_LENGTH]) {
  platform::crypto::Sha256Into({reinterpret_cast<const char*>(in), len}, out);
}

// The check of prefix ‖ body by the rule of the body's length.
void CheckOf(std::span<const uint8_t> preAndBody, bool longForm, uint8_t out[4]) {
  uint8_t h[SHA256_DIGEST_LENGTH];
  if (longForm) {
    uint8_t r[20];
    Ripemd160(preAndBody.data(), preAndBody.size(), r);
    Sha256Of(r, sizeof r, h);
  } else {
    Sha256Of(preAndBody.data(), preAndBody.size(), h);
    // Hashes in place, so Sha256Into has to take in all of its input before it writes the digest.
    Sha256Of(h, sizeof h, h);
  }
  std::memcpy(out, h, 4);
}

AddressCoin Assemble(std::string_view pre, const uint8_t* body, size_t bodyLen, bool longForm) {
  std::vector<uint8_t> out;
  // The 5 is the 4-byte check plus the length byte: "IM" with a 20-byte body gives 2 + 20 + 5 = 27
  // bytes.
  out.reserve(pre.size() + bodyLen + 5);
  out.insert(out.end(), pre.begin(), pre.end());
  out.insert(out.end(), body, body + bodyLen);
  uint8_t check[4];
  CheckOf(out, longForm, check);
  out.insert(out.end(), check, check + 4);
  out.push_back(static_cast<uint8_t>(pre.size()));
  return AddressCoin(std::move(out));
}

// The prefix length a text's last character gives, or -1 when it is no Base58 letter.
int LengthFromText(std::string_view str) {
  // str must not be empty, or size() - 1 wraps and substr throws; both callers test that first.
  // '3' decodes to the byte 2, and '1' to one zero byte, which means length 0 and not a failure.
  const std::string n = adapter::base58::Decode(str.substr(str.size() - 1));
  return n.empty() ? -1 : static_cast<uint8_t>(n[0]);
}

}  // namespace

// trailing is how many bytes the caller needs after the prefix. For {'I', 'M', 2}, 1 passes (2 + 1
// <= 3) and 5 does not, so GetPre gives "IM" while Data is empty.
int AddressCoin::PrefixLength(size_t trailing) const {
  if (b_.empty()) return -1;
  const size_t n = b_.back();
  return n + trailing <= b_.size() ? static_cast<int>(n) : -1;
}

std::string AddressCoin::B58String() const {
  const int n = PrefixLength(1);
  if (n < 0) return "";
  const std::span<const uint8_t> all(b_);
  return std::string(BytesText(all.first(n))) +
         adapter::base58::Encode(BytesText(all.subspan(n, b_.size() - 1 - n))) +
         adapter::base58::Encode(BytesText(all.last(1)));
}

std::string AddressCoin::GetPre() const {
  const int n = PrefixLength(1);
  if (n < 0) return "";
  return std::string(b_.begin(), b_.begin() + n);
}

std::vector<uint8_t> AddressCoin::Data() const {
  const int n = PrefixLength(5);
  if (n < 0) return {};
  return std::vector<uint8_t>(b_.begin() + n, b_.end() - 5);
}

AddressCoin BuildAddr_old(std::string_view pre, std::span<const uint8_t> pubKey) {
  uint8_t sha[SHA256_DIGEST_LENGTH];
  Sha256Of(pubKey.data(), pubKey.size(), sha);
  uint8_t body[20];
  Ripemd160(sha, sizeof sha, body);
  return Assemble(pre, body, sizeof body, false);
}

AddressCoin BuildAddr(std::string_view pre, std::span<const uint8_t> pubKey) {
  uint8_t body[SHA256_DIGEST_LENGTH];
  Sha256Of(pubKey.data(), pubKey.size(), body);
  Sha256Of(body, sizeof body, body);
  // The flag has to fit the body size, since the checked parser picks the check rule from the size
  // alone.
  return Assemble(pre, body, sizeof body, true);
}

AddressCoin BuildOwnCoinAddr(std::string_view pre, std::span<const uint8_t> pubKey) {
  return config::ShortAddress ? BuildAddr_old(pre, pubKey) : BuildAddr(pre, pubKey);
}

AddressCoin AddressFromB58String(std::string_view str) {
  if (str.empty()) return {};
  const int n = LengthFromText(str);
  // Without room for the prefix and the length character, the count in the next substr would wrap:
  // "I3" claims 2 prefix characters, and 2 < 3.
  if (n < 0 || str.size() < static_cast<size_t>(n) + 1) return {};
  const std::string middle = adapter::base58::Decode(str.substr(n, str.size() - 1 - n));
  std::vector<uint8_t> out(str.begin(), str.begin() + n);
  out.insert(out.end(), middle.begin(), middle.end());
  out.push_back(static_cast<uint8_t>(n));
  return AddressCoin(std::move(out));
}

platform::error::Result<AddressCoin> AddressFromB58StringChecked(std::string_view str) {
  using platform::error::Fail;
  if (str.empty()) return Fail("address: empty text");
  // One character holds a length up to 57, so longer prefixes cannot be read back at all.
  const int n = LengthFromText(str);
  if (n < 0) return Fail("address: its last character is not a Base58 letter");
  if (str.size() < static_cast<size_t>(n) + 1) return Fail("address: shorter than its prefix");
  auto middle = adapter::base58::DecodeChecked(str.substr(n, str.size() - 1 - n));
  if (!middle) return Fail(platform::error::Wrap("address", middle.error()));
  // A middle of under 4 bytes counts as an empty body instead of wrapping the subtraction.
  const size_t bodyLen = middle->size() >= 4 ? middle->size() - 4 : 0;
  if (bodyLen != 20 && bodyLen != 32) {
    return Fail(fmt::format("address: a body of {} bytes, not 20 or 32", bodyLen));
  }
  // The split was tested above, so a holds n + bodyLen + 4 + 1 bytes and the reads below stay
  // inside.
  AddressCoin a = AddressFromB58String(str);
  const std::vector<uint8_t>& b = a.Bytes();
  uint8_t check[4];
  CheckOf(std::span<const uint8_t>(b).first(n + bodyLen), bodyLen == 32, check);
  if (std::memcmp(check, b.data() + n + bodyLen, 4) != 0) return Fail("address: check mismatch");
  return a;
}

}  // namespace keystore::v2::coin_address
