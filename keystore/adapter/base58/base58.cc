/*
 * Converts between bytes and base58 by treating the input as one big number in GMP. Leading zero
 * bytes do not change that number, so they are counted apart and carried as '1' characters. Decode
 * and DecodeChecked share DecodeAt and differ in how they report a bad character.
 */
#include "keystore/adapter/base58/base58.h"

#include <fmt/format.h>
#include <gmp.h>

#include <algorithm>
#include <array>

namespace keystore::adapter::base58 {
namespace {

constexpr std::string_view kAlphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

constexpr std::array<uint8_t, 256> MakeTable() {
  std::array<uint8_t, 256> t{};
  // 255 marks a character outside the alphabet; real digits run from 0 to 57.
  t.fill(255);
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = i;
  return t;
}
constexpr std::array<uint8_t, 256> kDigit = MakeTable();

// An mpz_t that frees itself.
struct Big {
  mpz_t v;
  Big() { mpz_init(v); }
  ~Big() { mpz_clear(v); }
  Big(const Big&) = delete;
  Big& operator=(const Big&) = delete;
};

// Decodes text; npos in bad means success, otherwise the position of the first character (from
// the end) outside the alphabet.
std::string DecodeAt(std::string_view text, size_t& bad) {
  bad = std::string_view::npos;
  Big v;
  // Checks the whole text before any arithmetic. Of several bad characters the last is reported,
  // so "0z0" gives position 2.
  for (size_t i = text.size(); i-- > 0;) {
    if (kDigit[static_cast<uint8_t>(text[i])] == 255) {
      bad = i;
      return {};
    }
  }
  for (char c : text) {
    // "21" becomes 1 * 58 + 0 = 58.
    mpz_mul_ui(v.v, v.v, 58);
    mpz_add_ui(v.v, v.v, kDigit[static_cast<uint8_t>(c)]);
  }
  size_t zeros = 0;
  while (zeros < text.size() && text[zeros] == '1') ++zeros;
  // Rounds bits up to bytes: 58 needs 6 bits, so 1 byte. Zero is set apart because GMP gives it
  // size 1, which would add a byte to a text of '1's.
  size_t n = mpz_sgn(v.v) == 0 ? 0 : (mpz_sizeinbase(v.v, 2) + 7) / 8;
  std::string out(zeros + n, '\0');
  if (n != 0) {
    size_t written = 0;
    mpz_export(out.data() + zeros, &written, 1, 1, 1, 0, v.v);
  }
  return out;
}

}  // namespace

std::string Encode(std::string_view bytes) {
  Big v;
  if (!bytes.empty()) mpz_import(v.v, bytes.size(), 1, 1, 1, 0, bytes.data());
  std::string out;
  // Approximates log 256 / log 58; a low guess costs no more than a reallocation.
  out.reserve(bytes.size() * 136 / 100);
  while (mpz_sgn(v.v) != 0) {
    unsigned long r = mpz_tdiv_q_ui(v.v, v.v, 58);
    out.push_back(kAlphabet[r]);
  }
  // Digits come out lowest first, so the '1's are added last and the reversal puts them in front.
  for (size_t i = 0; i < bytes.size() && bytes[i] == 0; ++i) out.push_back('1');
  std::reverse(out.begin(), out.end());
  return out;
}

std::string Decode(std::string_view text) {
  size_t bad;
  return DecodeAt(text, bad);
}

platform::error::Result<std::string> DecodeChecked(std::string_view text) {
  size_t bad;
  std::string out = DecodeAt(text, bad);
  if (bad != std::string_view::npos) {
    return platform::error::Fail(
        fmt::format("base58: byte {:#04x} at position {} is not a base58 digit",
                    static_cast<uint8_t>(text[bad]), bad));
  }
  return out;
}

}  // namespace keystore::adapter::base58
