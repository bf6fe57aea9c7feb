#pragma once

#include <memory>
#include <string>

#include "morvela/model/table.h"
#include "platform/rowcache/rowcache.h"

namespace morvela::model {

using platform::error::Error;
using platform::error::Result;

// The models' no-row result; the very value of the SQL layer, so either compares equal.
inline const Error& ErrNotFound = sql::ErrNotFound;

// The single-row operations every row model offers, over `id`.
template <class R>
class CrudModel {
 public:
  virtual ~CrudModel() = default;
  virtual Error Delete(int64_t id) = 0;
  virtual Result<R> FindOne(int64_t id) = 0;
  // The statement's result goes to *result when given, also when the key deletion then fails.
  virtual Error Insert(const R& data, sql::ExecResult* result = nullptr) = 0;
  virtual Error Update(const R& newData) = 0;
};

// The generated-style default model of one table: create, read, update and delete by id and
// read by unique key, through the cache-aside row cache. Writes delete the id key and the
// unique key they make stale.
template <class R>
class DefaultModel {
 public:
  DefaultModel(std::shared_ptr<platform::rowcache::CachedConn> conn, const Table<R>& table)
      : conn_(std::move(conn)), t_(table) {}

  const std::string& table() const { return t_.quoted(); }
  const Table<R>& def() const { return t_; }
  platform::rowcache::CachedConn& cached() const { return *conn_; }
  // The plain MySQL connection inside the cached one.
  sql::DB& conn() const { return conn_->DB(); }

  std::string formatPrimary(int64_t id) const { return t_.IdKey(id); }
  Result<sql::Row> queryPrimary(sql::Session& s, int64_t id) const {
    return s.QueryRow(t_.byId, {id});
  }

  Error Insert(const R& data, sql::ExecResult* result) {
    std::vector<std::string> keys;
    if (t_.hasUnique()) keys.push_back(t_.UniqueKey(t_.UniqueValues(data)));
    keys.push_back(t_.IdKey(data.Id));
    return conn_->ExecWithKeys([&](sql::Session& s) { return s.Exec(t_.insert, t_.Values(data)); },
                               keys, result);
  }

  Result<R> FindOne(int64_t id) {
    auto row = conn_->QueryRow(t_.IdKey(id), [&](sql::Session& s) { return queryPrimary(s, id); });
    if (!row) return platform::error::Fail(row.error());
    return t_.FromRow(*row);
  }

  Result<R> FindOneByUnique(const sql::Args& values) {
    auto row = conn_->QueryRowIndex(
        t_.UniqueKey(values), [this](int64_t id) { return formatPrimary(id); },
        [&](sql::Session& s) { return s.QueryRow(t_.byUnique, values); },
        [](const sql::Row& r) { return r.Int(0); },
        [this](sql::Session& s, int64_t id) { return queryPrimary(s, id); });
    if (!row) return platform::error::Fail(row.error());
    return t_.FromRow(*row);
  }

  Error Update(const R& newData) {
    std::vector<std::string> keys;
    if (t_.hasUnique()) {
      // The keys of the row as it was: a changed unique value leaves the new value's key alone.
      auto old = FindOne(newData.Id);
      if (!old) return old.error();
      keys.push_back(t_.UniqueKey(t_.UniqueValues(*old)));
    }
    keys.push_back(t_.IdKey(newData.Id));
    sql::Args args = t_.Values(newData);
    args.emplace_back(std::in_place_type<int64_t>, newData.Id);
    return conn_->ExecWithKeys([&](sql::Session& s) { return s.Exec(t_.update, args); }, keys);
  }

  Error Delete(int64_t id) {
    std::vector<std::string> keys;
    if (t_.hasUnique()) {
      auto old = FindOne(id);
      if (!old) return old.error();
      keys.push_back(t_.UniqueKey(t_.UniqueValues(*old)));
    }
    keys.push_back(t_.IdKey(id));
    return conn_->ExecWithKeys([&](sql::Session& s) { return s.Exec(t_.remove, {id}); }, keys);
  }

 private:
  std::shared_ptr<platform::rowcache::CachedConn> conn_;
  const Table<R>& t_;
};

// Implements the CrudModel part of a model interface by handing it to the default model.
template <class Iface, class R>
class CrudImpl : public Iface {
 public:
  explicit CrudImpl(std::shared_ptr<DefaultModel<R>> def) : def_(std::move(def)) {}
  Error Delete(int64_t id) override { return def_->Delete(id); }
  Result<R> FindOne(int64_t id) override { return def_->FindOne(id); }
  Error Insert(const R& data, sql::ExecResult* result = nullptr) override {
    return def_->Insert(data, result);
  }
  Error Update(const R& newData) override { return def_->Update(newData); }

 protected:
  std::shared_ptr<DefaultModel<R>> def_;
};

}  // namespace morvela::model
