#include "platform/leveldb/store.h"

#include <leveldb/db.h>

namespace platform::leveldb {

namespace {

error::Error FromStatus(std::string_view op, const ::leveldb::Status& s) {
  return error::Error::New(std::string(op) + ": " + s.ToString());
}

::leveldb::Slice Slice(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace

error::Result<std::shared_ptr<Store>> Store::Open(const std::string& path) {
  ::leveldb::Options options;
  options.create_if_missing = true;
  ::leveldb::DB* db = nullptr;
  ::leveldb::Status s = ::leveldb::DB::Open(options, path, &db);
  if (!s.ok()) return error::Fail(FromStatus("leveldb open " + path, s));
  return std::shared_ptr<Store>(new Store(db));
}

Store::~Store() { delete db_; }

error::Error Store::Put(std::string_view key, std::string_view value) {
  ::leveldb::Status s = db_->Put(::leveldb::WriteOptions(), Slice(key), Slice(value));
  if (!s.ok()) return FromStatus("leveldb put", s);
  return {};
}

error::Result<std::optional<std::string>> Store::Get(std::string_view key) const {
  std::string value;
  ::leveldb::Status s = db_->Get(::leveldb::ReadOptions(), Slice(key), &value);
  if (s.IsNotFound()) return std::optional<std::string>();
  if (!s.ok()) return error::Fail(FromStatus("leveldb get", s));
  return std::optional<std::string>(std::move(value));
}

}  // namespace platform::leveldb
