#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "utils/error.h"

namespace keystore::v2 {

// Where a wallet (or a keystore of no wallet) keeps its one encoded record; supplied by the host.
// Both calls may run on any thread, one at a time per store.
class Store {
 public:
  virtual ~Store() = default;
  // The bytes of the last successful Save.
  virtual std::pair<std::string, utils::ERROR> Load() = 0;
  // Replaces the whole stored record.
  virtual utils::ERROR Save(std::string_view bytes) = 0;
};

}  // namespace keystore::v2
