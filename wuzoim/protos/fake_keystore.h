/*
 * Provides an in-memory key store for tests, with public flags that switch its one key between
 * present, missing and cut short.
 */
#pragma once

#include <sodium.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "wuzoim/protos/keystore.h"

namespace wuzoim::protos {

// A key store holding one network key, derived from a seed, behind a password.
class FakeKeystore : public Keystore {
 public:
  // The seed must hold at least crypto_sign_SEEDBYTES (32) bytes, as that many are read from it
  // without a length check.
  FakeKeystore(std::string_view seed, std::string password) : password_(std::move(password)) {
    if (sodium_init() < 0) std::abort();
    pub_.resize(crypto_sign_PUBLICKEYBYTES);
    priv_.resize(crypto_sign_SECRETKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<uint8_t*>(pub_.data()),
                             reinterpret_cast<uint8_t*>(priv_.data()),
                             reinterpret_cast<const uint8_t*>(seed.data()));
  }
  NetAddrKeyPair GetNetAddrKeyPair(std::string_view password) const override {
    // An empty store answers before the password is looked at, so 40011 wins over 40005.
    if (empty_) return {"", "", {40011, ""}};
    if (password != password_) return {"", "", {40005, ""}};
    // One byte short of 64, which Ed25519Sign refuses by its length check.
    return {pub_, truncatePriv_ ? priv_.substr(0, 63) : priv_, {}};
  }
  const std::string& pub() const { return pub_; }
  bool empty_ = false;
  bool truncatePriv_ = false;

 private:
  std::string password_, pub_, priv_;
};

}  // namespace wuzoim::protos
