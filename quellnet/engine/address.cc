/*
 * Turns a node id's raw bytes into base58 text.
 */
#include "quellnet/engine/address.h"

#include "keystore/adapter/base58/base58.h"

namespace quellnet::engine {

std::string AddressNet::B58String() const { return keystore::adapter::base58::Encode(*this); }

}  // namespace quellnet::engine
