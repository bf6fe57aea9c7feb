#pragma once

// Helpers shared by the model implementations; not part of the package's interface.

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "morvela/model/models.h"
#include "morvela/model/tables.h"

namespace morvela::model::internal {

template <class Impl, class Iface, class R>
Result<std::shared_ptr<Iface>> Build(std::shared_ptr<sql::DB> conn, const CacheConf& c,
                                     const Options& opts, const Table<R>& table) {
  auto cached = NewCachedConn(conn, c, opts);
  if (!cached) return platform::error::Fail(cached.error());
  auto def = std::make_shared<DefaultModel<R>>(*cached, table);
  return std::shared_ptr<Iface>(std::make_shared<Impl>(std::move(def)));
}

// The local clock in milliseconds since the Unix epoch.
int64_t NowMillis();

// "`a` = ?, `b` = ?" for the updates, with their values appended to args. Only names of allowed
// get into the text: the first other name is refused ("field '%s' is not allowed to update").
Result<std::string> SetList(const Updates& updates, std::span<const std::string_view> allowed,
                            sql::Args* args);

// "?, ?, ?" for n values.
std::string Placeholders(size_t n);

// Reads one integer counter column: the first column of the first row, or the error.
Result<int64_t> ReadCounter(sql::Session& s, std::string_view query, const sql::Args& args);

// The rows of a list query turned into records.
template <class R>
Result<std::vector<R>> QueryList(sql::Session& s, const Table<R>& t, std::string_view query,
                                 const sql::Args& args) {
  auto rows = s.Query(query, args);
  if (!rows) return platform::error::Fail(rows.error());
  std::vector<R> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) out.push_back(t.FromRow(r));
  return out;
}

using platform::error::Wrap;

inline Error Plain(std::string text) { return Error::New(std::move(text)); }

// The custom models that hold the plain connection `conn` for their own operations and Trans.
template <class Iface, class R>
class ConnModel : public CrudImpl<Iface, R> {
 public:
  using CrudImpl<Iface, R>::CrudImpl;
  Error Trans(const TxFn& fn) override { return conn().Transact(fn); }

 protected:
  sql::DB& conn() const { return this->def_->conn(); }
  const Table<R>& table() const { return this->def_->def(); }
};

// The contact counter of a user (user_versions.contact_ver), read with a row lock that lasts
// until the transaction ends, so that two concurrent changes never get the same version.
Result<int64_t> ContactVersion(sql::Session& s, const std::string& userAddr);
Error StoreContactVersion(sql::Session& s, const std::string& userAddr, int64_t ver, int64_t now);

// The member counter of a group (group_versions.member_ver), locked the same way.
Result<int64_t> MemberVersion(sql::Session& s, const std::string& groupAddr);
Error StoreMemberVersion(sql::Session& s, const std::string& groupAddr, int64_t ver, int64_t now);

// The existence check of a group: its row, or the no-row error.
Result<sql::Row> FindGroup(sql::Session& s, const std::string& groupAddr);

// The conversation key of two addresses: the byte-wise smaller first, joined by "_".
inline std::string CombinedKey(const std::string& a, const std::string& b) {
  return a < b ? a + "_" + b : b + "_" + a;
}

}  // namespace morvela::model::internal
