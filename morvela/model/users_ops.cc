/*
 * Looks users up by address, creates them and changes their profile columns. Creating a user also
 * inserts its user_versions row in the same transaction, since devices cannot be added for an
 * address without one. Both writes check their input before a transaction opens and return
 * failures as error values.
 */
#include "morvela/model/internal.h"

namespace morvela::model {
namespace {

using internal::Plain;
using internal::Wrap;

// The columns a profile update may set. Any other name, such as addr, is refused before SQL runs;
// version and u_time are absent because the update statement sets them itself.
constexpr std::string_view kUserInfoFields[] = {"nickname", "avatar_id", "avatar_url",
                                                "content",  "domain",    "vip_level",
                                                "config",   "ed_puk",    "cur_puk"};

class customUsersModel final : public internal::ConnModel<UsersModel, Users> {
 public:
  using ConnModel::ConnModel;

  Result<Users> FindOneByAddr(const std::string& addr) override {
    auto row = conn().QueryRow(
        "select " + usersRows + " from " + def_->table() + " where `addr` = ? limit 1", {addr});
    if (!row) return platform::error::Fail(row.error());
    return table().FromRow(*row);
  }

  Error CreateUser(Users& user) override {
    if (user.Addr.empty()) return Plain("user addr cannot be empty");
    user.Version = 1;
    // Stamps both times of the user_versions row; the users row keeps the CTime and UTime the
    // caller supplied.
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto res = s.Exec("insert into `users` (" + usersRowsExpectAutoSet +
                            ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,?)",
                        table().Values(user));
      if (!res) return Wrap("failed to insert user", res.error());
      user.Id = res->lastInsertId;
      auto ver =
          s.Exec("insert into `user_versions` (`user_addr`,`c_time`, `u_time`) values (?, ?, ?)",
                 {user.Addr, now, now});
      if (!ver) return Wrap("failed to insert user version", ver.error());
      return {};
    });
  }

  Error UpdateUserInfo(const std::string& userAddr, const Updates& updates) override {
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    if (updates.empty()) return Plain("updates cannot be empty");
    sql::Args args;
    auto set = internal::SetList(updates, kUserInfoFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    // The order must follow the placeholders: the set values, then u_time, then the address in the
    // where clause.
    args.push_back(now);
    args.push_back(userAddr);
    return conn().Transact([&](sql::Session& s) -> Error {
      auto res = s.Exec("update `users` set " + *set +
                            ", `version` = `version` + 1, `u_time` = ? where `addr` = ?",
                        args);
      if (!res) return Wrap("failed to update user info", res.error());
      // A matching row always changes because version goes up, so zero affected rows means that
      // the address is unknown.
      if (res->rowsAffected == 0) return Plain("user not found");
      return {};
    });
  }
};

}  // namespace

Result<std::shared_ptr<UsersModel>> NewUsersModel(std::shared_ptr<sql::DB> conn, const CacheConf& c,
                                                  const Options& opts) {
  return internal::Build<customUsersModel, UsersModel>(conn, c, opts, UsersTable());
}

}  // namespace morvela::model
