#include "keystore/v2/coin_address/address_coin.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "keystore/adapter/base58/base58.h"

namespace keystore::v2::coin_address {

namespace {

std::string_view AsText(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace

int AddressCoin::PrefixLength(size_t trailing) const {
  if (b_.empty()) return -1;
  const size_t n = b_.back();
  return n + trailing <= b_.size() ? static_cast<int>(n) : -1;
}

std::string AddressCoin::B58String() const {
  const int n = PrefixLength(1);
  if (n < 0) return "";
  const std::span<const uint8_t> all(b_);
  return std::string(AsText(all.first(n))) +
         adapter::base58::Encode(AsText(all.subspan(n, b_.size() - 1 - n))) +
         adapter::base58::Encode(AsText(all.last(1)));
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
  SHA256(pubKey.data(), pubKey.size(), sha);
  uint8_t body[20];
  unsigned int len = 0;
  EVP_Digest(sha, sizeof sha, body, &len, EVP_ripemd160(), nullptr);

  std::vector<uint8_t> out(pre.begin(), pre.end());
  out.insert(out.end(), body, body + sizeof body);
  uint8_t check[SHA256_DIGEST_LENGTH];
  SHA256(out.data(), out.size(), check);
  SHA256(check, sizeof check, check);
  out.insert(out.end(), check, check + 4);
  out.push_back(static_cast<uint8_t>(pre.size()));
  return AddressCoin(std::move(out));
}

}  // namespace keystore::v2::coin_address
