#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wuzoim::protos {

// The key store's answer record: Code 0 is success, any other code a failure; Msg is often empty.
struct KeyStatus {
  uint64_t Code = 0;
  std::string Msg;

  bool CheckSuccess() const { return Code == 0; }
  bool CheckFail() const { return !CheckSuccess(); }
  // The JSON text {"c":code,"m":"msg"}, used wherever the status stands in for an error.
  std::string Error() const;
};

// The network key pair of a wallet: an Ed25519 public key (32 bytes) and private key (64 bytes,
// the seed followed by the public key). On failure the keys may be empty.
struct NetAddrKeyPair {
  std::string publicKey;
  std::string privateKey;
  KeyStatus status;
};

// What the signing operations need of a wallet key store: the network-address key that was added
// last, unlocked with the wallet password.
class Keystore {
 public:
  virtual ~Keystore() = default;
  virtual NetAddrKeyPair GetNetAddrKeyPair(std::string_view password) const = 0;
};

}  // namespace wuzoim::protos
