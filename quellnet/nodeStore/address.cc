/*
 * Turns a public key into an address by hashing it twice, and an address into base58 text by
 * asking the cache first and encoding only on a miss.
 */
#include "quellnet/nodeStore/address.h"

#include <openssl/evp.h>

#include "keystore/adapter/base58/base58.h"
#include "quellnet/nodeStore/expire_lru.h"

namespace quellnet::nodeStore {
namespace {

std::string Sha256(std::string_view in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(in.data(), in.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), n);
}

}  // namespace

AddressNet BuildAddr(std::string_view publicKey) { return Sha256(Sha256(publicKey)); }

std::string B58String(std::string_view addr, ExpiringLru& memo) {
  if (auto v = memo.Get(addr)) {
    // A cached value of another type fails this cast and counts as a miss, so the Add below
    // replaces it with the text.
    if (const std::string* text = std::any_cast<std::string>(&*v)) return *text;
  }
  std::string text = keystore::adapter::base58::Encode(addr);
  memo.Add(std::string(addr), text);
  return text;
}

std::string B58String(std::string_view addr) { return B58String(addr, Expire_30_Min_StrK_Lru()); }

}  // namespace quellnet::nodeStore
