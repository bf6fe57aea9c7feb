#pragma once

// The node store's address: the identity of a node, and in the IM service also of a user or a
// group. Any byte string is an address; those built from a public key are 32 bytes.

#include <string>
#include <string_view>

namespace quellnet::nodeStore {

class ExpiringLru;

using AddressNet = std::string;

// SHA-256 of SHA-256 of the public key.
AddressNet BuildAddr(std::string_view publicKey);

// The base58 text of the address, memoised by content for 30 minutes in
// Expire_30_Min_StrK_Lru (or in `memo`, for tests).
std::string B58String(std::string_view addr);
std::string B58String(std::string_view addr, ExpiringLru& memo);

}  // namespace quellnet::nodeStore
