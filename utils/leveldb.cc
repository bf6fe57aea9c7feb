/*
 * Builds length-prefixed keys and writes values under them in a store that is opened on first
 * demand. A write checks its key parts and value size first, then opens the store, so bad input
 * creates nothing on disk.
 */
#include "utils/leveldb.h"

#include "utils/bytes.h"

namespace utils {

const platform::error::Error errKeySize = platform::error::Error::New("invalid key size");
const platform::error::Error errValueSize = platform::error::Error::New("invalid value size");

platform::error::Result<std::string> LeveldbBuildKey(std::string_view part) {
  if (part.empty() || part.size() > MaxKeySize) return platform::error::Fail(errKeySize);
  // The size check above makes the cast exact, as 65535 is the largest 16-bit value. "h2" becomes
  // the bytes 00 02 68 32.
  std::string key = Uint16ToBytesByBigEndian(static_cast<uint16_t>(part.size()));
  key.append(part);
  return key;
}

platform::error::Error LevelDB::Open() {
  // Concurrent first callers wait here for one attempt. A failure is kept as well, so a later call
  // does not retry.
  std::call_once(once_, [this] {
    auto db = platform::leveldb::Store::Open(path_);
    if (db) {
      db_ = std::move(*db);
    } else {
      openErr_ = db.error();
    }
  });
  return openErr_;
}

platform::error::Error LevelDB::SaveMapInMap(std::string_view name, std::string_view outerKey,
                                             std::string_view innerKey, std::string_view value) {
  std::string key;
  for (std::string_view part : {name, outerKey, innerKey}) {
    auto built = LeveldbBuildKey(part);
    if (!built) return built.error();
    key += *built;
  }
  if (value.size() > MaxValueSize) return errValueSize;
  if (auto err = Open(); !err.ok()) return err;
  return db_->Put(key, value);
}

platform::error::Result<std::shared_ptr<platform::leveldb::Store>> LevelDB::Store() {
  if (auto err = Open(); !err.ok()) return platform::error::Fail(err);
  return db_;
}

}  // namespace utils
