/*
 * Stores and changes contact requests, giving each written row a version so that the rows above a
 * given version can be fetched. Both writes run in one transaction: the receiver's `contact_ver`
 * is read under a lock, the row takes that value plus one, and the same number goes to the
 * receiver's `contact_request_ver`, while `contact_ver` itself stays as it was. The lookup by
 * address pair goes through the row cache, the version query straight to MySQL.
 */
#include "morvela/model/internal.h"

namespace morvela::model {
namespace {

using internal::Plain;
using internal::Wrap;

// The columns SetList accepts from a caller's updates; another one, such as `ext`, fails with
// "field 'ext' is not allowed to update".
constexpr std::string_view kRequestFields[] = {"content", "state"};

class customContactRequestsModel final
    : public internal::ConnModel<ContactRequestsModel, ContactRequests> {
 public:
  using ConnModel::ConnModel;

  Result<ContactRequests> FindOneByToAddrFromAddr(const std::string& toAddr,
                                                  const std::string& fromAddr) override {
    // The values must stand in the order of the table's unique key, receiver first, since they
    // build the cache key and fill the query's placeholders alike.
    return def_->FindOneByUnique({toAddr, fromAddr});
  }

  // The request's version derives from the receiver's contact counter, not its request counter.
  Error AddContactRequest(ContactRequests& r) override {
    if (r.FromAddr.empty()) return Plain("fromAddr cannot be empty");
    if (r.ToAddr.empty()) return Plain("toAddr cannot be empty");
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      // The read is `for update`, so another writer for the same receiver waits here until this
      // transaction ends. With `contact_ver` at 4 the request gets version 5.
      auto ver = internal::ContactVersion(s, r.ToAddr);
      if (!ver) return ver.error();
      r.Version = *ver + 1;
      // A second request from the same sender rewrites the existing row and leaves its `c_time`
      // alone. A new row takes `u_time` from the record, a rewritten one takes `now`.
      auto res = s.Exec(
          "insert into `contact_requests` (`from_addr`,`to_addr`,`content`,`state`,`version`,"
          "`c_time`,`u_time`) values (?, ?, ?, ?, ?, ?, ?) on duplicate key update `content` = ?, "
          "`state` = ?, `version` = ?, `u_time` = ?",
          {r.FromAddr, r.ToAddr, r.Content, r.State, r.Version, r.CTime, r.UTime, r.Content,
           r.State, r.Version, now});
      if (!res) return Wrap("failed to insert contact request", res.error());
      return StoreRequestVersion(s, r.ToAddr, r.Version, now);
    });
  }

  Error UpdateContactRequest(const std::string& toAddr, const std::string& fromAddr,
                             const Updates& updates) override {
    if (toAddr.empty()) return Plain("toAddr cannot be empty");
    if (fromAddr.empty()) return Plain("fromAddr cannot be empty");
    if (updates.empty()) return Plain("updates cannot be empty");
    sql::Args args;
    // Done before the transaction opens, so a refused field costs no database work.
    auto set = internal::SetList(updates, kRequestFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = s.QueryRow("select " + contactRequestsRows +
                                  " from `contact_requests` where `to_addr` = ? and "
                                  "`from_addr` = ? limit 1",
                              {toAddr, fromAddr});
      if (!found) return Wrap("contact request not found", found.error());
      auto ver = internal::ContactVersion(s, toAddr);
      if (!ver) return ver.error();
      // The copy keeps `args` as SetList filled it. The order follows the placeholders: set
      // values, version, time, then the two keys.
      sql::Args all = args;
      all.insert(all.end(), {*ver + 1, now, toAddr, fromAddr});
      auto res = s.Exec("update `contact_requests` set " + *set +
                            ", `version` = ?, `u_time` = ? where `to_addr` = ? and `from_addr` = ?",
                        all);
      if (!res) return Wrap("failed to update contact request", res.error());
      if (res->rowsAffected == 0) return Plain("contact request not found");
      return StoreRequestVersion(s, toAddr, *ver + 1, now);
    });
  }

  // The bound is strict: a row at version 5 is returned for 4 but not for 5.
  Result<std::vector<ContactRequests>> FindRequestsByMinVersion(const std::string& toAddr,
                                                                int64_t minVersion) override {
    if (toAddr.empty()) return platform::error::Fail("toAddr cannot be empty");
    return internal::QueryList(
        conn(), table(),
        "select " + contactRequestsRows +
            " from `contact_requests` where `to_addr` = ? and `version` > ? order by `version` asc",
        {toAddr, minVersion});
  }

 private:
  // Must run in the session that read the counter, so that the request row and this number commit
  // or roll back together.
  Error StoreRequestVersion(sql::Session& s, const std::string& toAddr, int64_t ver, int64_t now) {
    auto res = s.Exec(
        "update `user_versions` set `contact_request_ver` = ?, `u_time` = ? where `user_addr` = ?",
        {ver, now, toAddr});
    return res ? Error() : Wrap("failed to update contact version", res.error());
  }
};

}  // namespace

Result<std::shared_ptr<ContactRequestsModel>> NewContactRequestsModel(std::shared_ptr<sql::DB> conn,
                                                                      const CacheConf& c,
                                                                      const Options& opts) {
  return internal::Build<customContactRequestsModel, ContactRequestsModel>(conn, c, opts,
                                                                           ContactRequestsTable());
}

}  // namespace morvela::model
