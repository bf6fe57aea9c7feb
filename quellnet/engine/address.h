#pragma once

// The engine's node id: raw bytes (32 for an id built from a key), shown as base58 text.

#include <string>
#include <string_view>

namespace quellnet::engine {

class AddressNet : public std::string {
 public:
  using std::string::string;
  AddressNet(std::string s) : std::string(std::move(s)) {}
  std::string B58String() const;
};

}  // namespace quellnet::engine
