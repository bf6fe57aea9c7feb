#pragma once

// Keys of the embedded LevelDB store. Every key part carries its own length, so built keys are
// prefix-free: a concatenation of built parts always splits back into the parts.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/leveldb/store.h"

namespace utils {

inline constexpr size_t MaxKeySize = 65535;
inline constexpr size_t MaxValueSize = size_t{1} << 30;

// "invalid key size" and "invalid value size"; compare by identity.
extern const platform::error::Error errKeySize;
extern const platform::error::Error errValueSize;

// The part's length as 2 bytes big-endian, then the part. Parts of 1 to MaxKeySize bytes only.
platform::error::Result<std::string> LeveldbBuildKey(std::string_view part);

// The handle of one store, opened on first use.
class LevelDB {
 public:
  explicit LevelDB(std::string path) : path_(std::move(path)) {}

  const std::string& Path() const { return path_; }
  // Opens the store once; later calls give the first call's outcome.
  platform::error::Error Open();

  // A two-level map in the flat store: value under the built name, outer key and inner key,
  // joined. Out-of-bound parts and values are refused before the store is touched.
  platform::error::Error SaveMapInMap(std::string_view name, std::string_view outerKey,
                                      std::string_view innerKey, std::string_view value);
  // The open store, for reads and deletes beyond the map helper.
  platform::error::Result<std::shared_ptr<platform::leveldb::Store>> Store();

 private:
  const std::string path_;
  std::once_flag once_;
  platform::error::Error openErr_;
  std::shared_ptr<platform::leveldb::Store> db_;
};

}  // namespace utils
