#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace wuzoim::protos {

// The network key pair of a wallet: an Ed25519 public key (32 bytes) and private key (64 bytes,
// the seed followed by the public key). On failure the keys may be empty.
struct NetAddrKeyPair {
  std::string publicKey;
  std::string privateKey;
  utils::ERROR status;  // the key store's answer; Msg is often empty
};

// What the signing operations need of a wallet key store: the network-address key that was added
// last, unlocked with the wallet password.
class Keystore {
 public:
  virtual ~Keystore() = default;
  virtual NetAddrKeyPair GetNetAddrKeyPair(std::string_view password) const = 0;
};

}  // namespace wuzoim::protos
