/*
 * Converts a key pair to JSON and back. Writing is direct, while reading checks the shape and
 * range of each key first and stops at the first fault, the public key before the private one.
 */
#include "keystore/adapter/crypto/dh/dh.h"

namespace keystore::adapter::crypto::dh {
namespace {

platform::error::Result<Key> KeyFromJson(const nlohmann::json& j, const char* name) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_array() || it->size() != 32) {
    return platform::error::Fail(std::string("key pair: ") + name + " is not an array of 32");
  }
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    const nlohmann::json& v = (*it)[i];
    // The type test must come before get, which would convert -1 or 1.5 instead of refusing it;
    // with 256 refused as well, the cast below loses nothing.
    if (!v.is_number_unsigned() || v.get<uint64_t>() > 255) {
      return platform::error::Fail(std::string("key pair: ") + name + " holds a non-byte");
    }
    k[i] = static_cast<uint8_t>(v.get<uint64_t>());
  }
  return k;
}

}  // namespace

nlohmann::json KeyPairToJson(const KeyPair& kp) {
  return {{"PublicKey", kp.PublicKey}, {"PrivateKey", kp.PrivateKey}};
}

platform::error::Result<KeyPair> KeyPairFromJson(const nlohmann::json& j) {
  if (!j.is_object()) return platform::error::Fail("key pair: not an object");
  KeyPair kp;
  auto pub = KeyFromJson(j, "PublicKey");
  if (!pub) return platform::error::Fail(pub.error());
  auto prv = KeyFromJson(j, "PrivateKey");
  if (!prv) return platform::error::Fail(prv.error());
  kp.PublicKey = *pub;
  kp.PrivateKey = *prv;
  return kp;
}

}  // namespace keystore::adapter::crypto::dh
