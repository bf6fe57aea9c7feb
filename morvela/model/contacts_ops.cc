/*
 * Adds, changes, removes and lists a user's contacts, with a counter per user, `contact_ver`, that
 * numbers the changes. Each write is one transaction: ContactVersion reads and locks the counter,
 * the contact row takes the value plus one, and StoreContactVersion writes that number back. A
 * failure on the way rolls back both, so the counter and the rows stay in step. Removal is a
 * change like the others: the row stays, with `state` -1 and a new version, so
 * FindContactsByMinVersion reports it too.
 */
#include "morvela/model/internal.h"

namespace morvela::model {
namespace {

using internal::Plain;
using internal::Wrap;

// Every column a contact change may set; the keys, `version` and `c_time` are the
// operations' own.
constexpr std::string_view kContactFields[] = {
    "remark",        "content",  "role_type",       "disturb",   "state",
    "limit_msg_cnt", "ed_puk",   "cur_puk",         "push_min",  "push_max",
    "is_top",        "ext",      "pinned_msg_list", "stranger",  "enable_voice",
    "u_time",        "nickname", "avatar_id",       "avatar_url"};

}  // namespace

namespace internal {

// Call it inside a transaction: `for update` holds the user's `user_versions` row until commit or
// rollback. Without that lock two writers could both read 9 and both hand out 10. It returns the
// current value, and the caller adds one. Contact requests take their numbers from it too, hence
// its place outside the unnamed namespace.
Result<int64_t> ContactVersion(sql::Session& s, const std::string& userAddr) {
  auto v = ReadCounter(
      s, "select `contact_ver` from `user_versions` where `user_addr` = ? limit 1 for update",
      {userAddr});
  if (!v) return platform::error::Fail(Wrap("failed to get contact version", v.error()));
  return v;
}

// Expects the number already given to the row, in the session that called ContactVersion, so that
// the lock still holds.
Error StoreContactVersion(sql::Session& s, const std::string& userAddr, int64_t ver, int64_t now) {
  auto res =
      s.Exec("update `user_versions` set `contact_ver` = ?, `u_time` = ? where `user_addr` = ?",
             {ver, now, userAddr});
  return res ? Error() : Wrap("failed to update contact version", res.error());
}

}  // namespace internal

namespace {

class customContactsModel final : public internal::ConnModel<ContactsModel, Contacts> {
 public:
  using ConnModel::ConnModel;

  Result<Contacts> FindOneByUserAddrContactAddr(const std::string& userAddr,
                                                const std::string& contactAddr) override {
    // Queries MySQL directly instead of using the cached FindOneByUnique. A removed contact is
    // returned as well, with `state` -1.
    auto row = conn().QueryRow("select " + contactsRows + " from " + def_->table() +
                                   " where `user_addr` = ? and `contact_addr` = ? limit 1",
                               {userAddr, contactAddr});
    if (!row) return platform::error::Fail(row.error());
    return table().FromRow(*row);
  }

  // Sets c.Version for the caller, before the insert, so it holds the new number even when the
  // insert fails. A pair that already has a row is a duplicate-key error, not an update.
  Error AddContact(Contacts& c) override {
    if (c.UserAddr.empty()) return Plain("userAddr cannot be empty");
    if (c.ContactAddr.empty()) return Plain("contactAddr cannot be empty");
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto ver = internal::ContactVersion(s, c.UserAddr);
      if (!ver) return ver.error();
      c.Version = *ver + 1;
      // 23 is the 19 columns of kContactFields plus the two keys, `version` and `c_time`. The
      // column list, the placeholders and the values must agree in number, or MySQL refuses the
      // statement.
      auto res = s.Exec("insert into " + def_->table() + " (" + contactsRowsExpectAutoSet +
                            ") values (" + internal::Placeholders(23) + ")",
                        table().Values(c));
      if (!res) return Wrap("failed to insert contact", res.error());
      return internal::StoreContactVersion(s, c.UserAddr, c.Version, now);
    });
  }

  Error UpdateContact(const std::string& userAddr, const std::string& contactAddr,
                      const Updates& updates) override {
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    if (contactAddr.empty()) return Plain("contactAddr cannot be empty");
    if (userAddr == contactAddr) return Plain("userAddr == contactAddr");
    if (updates.empty()) return Plain("updates cannot be empty");
    sql::Args args;
    auto set = internal::SetList(updates, kContactFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      // Looked up before the counter is locked: an unknown contact ends here, with the no-row text
      // after the message, and uses up no version.
      auto found = s.QueryRow(
          "select `id` from `contacts` where `user_addr` = ? and `contact_addr` = ? limit 1",
          {userAddr, contactAddr});
      if (!found) return Wrap("contact not found", found.error());
      auto ver = internal::ContactVersion(s, userAddr);
      if (!ver) return ver.error();
      sql::Args all = args;
      all.insert(all.end(), {*ver + 1, now, userAddr, contactAddr});
      // A `u_time` of the updates is assigned first; the statement's own `now` comes last.
      auto res = s.Exec("update `contacts` set " + *set +
                            ", `version` = ?, `u_time` = ? where `user_addr` = ? and "
                            "`contact_addr` = ?",
                        all);
      if (!res) return Wrap("failed to update contact", res.error());
      if (res->rowsAffected == 0) return Plain("contact not found");
      return internal::StoreContactVersion(s, userAddr, *ver + 1, now);
    });
  }

  // Marks the row instead of deleting it, so removing again succeeds: the row is found, takes
  // another version, and clearMsg runs again.
  Error RemoveContact(const std::string& userAddr, const std::string& contactAddr,
                      const ClearFn& clearMsg) override {
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    if (contactAddr.empty()) return Plain("contactAddr cannot be empty");
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = s.QueryRow("select " + contactsRows +
                                  " from `contacts` where `user_addr` = ? and `contact_addr` = ? "
                                  "limit 1",
                              {userAddr, contactAddr});
      if (!found) return Wrap("contact not found", found.error());
      auto ver = internal::ContactVersion(s, userAddr);
      if (!ver) return ver.error();
      auto res = s.Exec(
          "update `contacts` set `state` = -1, `version` = ?, `u_time` = ? where `user_addr` = ? "
          "and `contact_addr` = ?",
          {*ver + 1, now, userAddr, contactAddr});
      if (!res) return Wrap("failed to remove contact", res.error());
      if (res->rowsAffected == 0) return Plain("contact not found");
      // The counter is written before the clearing, so an error of clearMsg, returned as it is,
      // still undoes both the row and the counter.
      if (Error err = internal::StoreContactVersion(s, userAddr, *ver + 1, now)) return err;
      // The documents are not part of the transaction: a failed clearing rolls back the row
      // change only, and whatever was deleted already stays deleted.
      if (!clearMsg) return {};
      // CombinedKey sorts the two addresses, so either side of a conversation leads to the same
      // key: zz-user and aa-friend give `aa-friend_zz-user`.
      return clearMsg(internal::CombinedKey(userAddr, contactAddr));
    });
  }

  // A row keeps only its latest version, so a contact changed at 10 and again at 11 appears once,
  // as 11, for a `minVersion` of 10, and not at all for 11.
  Result<std::vector<Contacts>> FindContactsByMinVersion(const std::string& userAddr,
                                                         int64_t minVersion) override {
    if (userAddr.empty()) return platform::error::Fail("userAddr cannot be empty");
    return internal::QueryList(
        conn(), table(),
        "select " + contactsRows +
            " from `contacts` where `user_addr` = ? and `version` > ? order by `version` asc",
        {userAddr, minVersion});
  }
};

}  // namespace

Result<std::shared_ptr<ContactsModel>> NewContactsModel(std::shared_ptr<sql::DB> conn,
                                                        const CacheConf& c, const Options& opts) {
  return internal::Build<customContactsModel, ContactsModel>(conn, c, opts, ContactsTable());
}

}  // namespace morvela::model
