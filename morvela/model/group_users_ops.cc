/*
 * Manages who belongs to a group, and keeps the group's `user_cnt` and `member_ver` in step with
 * the member rows. A change runs in one transaction that reads and locks `member_ver`, writes the
 * rows, adjusts the count if people joined or left, and stores the version plus one. Leaving a
 * group only sets `in_group` to 0, so the row survives and a later AddMembers can revive it. The
 * two list queries return current members, by version within a group or by id across groups.
 */
#include <set>

#include "morvela/model/internal.h"

namespace morvela::model {
namespace internal {

// The `for update` read holds the counter row until the transaction ends, so a second change to
// the same group waits here and then sees the number the first one stored. Pair it with
// StoreMemberVersion in the same transaction.
Result<int64_t> MemberVersion(sql::Session& s, const std::string& groupAddr) {
  auto v = ReadCounter(
      s, "select `member_ver` from `group_versions` where `group_addr` = ? limit 1 for update",
      {groupAddr});
  if (!v) return platform::error::Fail(Wrap("failed to get member version", v.error()));
  return v;
}

Error StoreMemberVersion(sql::Session& s, const std::string& groupAddr, int64_t ver, int64_t now) {
  auto res =
      s.Exec("update `group_versions` set `member_ver` = ?, `u_time` = ? where `group_addr` = ?",
             {ver, now, groupAddr});
  return res ? Error() : Wrap("failed to update group version", res.error());
}

}  // namespace internal

namespace {

using internal::Plain;
using internal::Wrap;

// The member columns UpdateMember accepts. `in_group` is not among them because a change of
// membership must also move the group's user count, which AddMembers and RemoveMembers do.
constexpr std::string_view kMemberFields[] = {"nickname", "content", "role", "permission",
                                              "msg_min_id"};

// Lets the database do the arithmetic on the stored value, so no count read earlier is written
// back. sign becomes part of the SQL text and must be a literal "+" or "-"; count is bound as a
// parameter and is passed as a positive number.
Error ChangeUserCount(sql::Session& s, const std::string& groupAddr, const char* sign,
                      int64_t count, int64_t now) {
  auto res = s.Exec(std::string("update `groups` set `user_cnt` = `user_cnt` ") + sign +
                        " ?, `u_time` = ? where `addr` = ?",
                    {count, now, groupAddr});
  return res ? Error() : Wrap("failed to update group user count", res.error());
}

class customGroupUsersModel final : public internal::ConnModel<GroupUsersModel, GroupUsers> {
 public:
  using ConnModel::ConnModel;

  Result<GroupUsers> FindOneByGroupAddrUserAddr(const std::string& groupAddr,
                                                const std::string& userAddr) override {
    return def_->FindOneByUnique({groupAddr, userAddr});
  }

  // Adds new users and brings back those who had left, in one statement. The entries of members
  // are changed as well: group address, membership flag, version and times are overwritten with
  // the values sent to the database.
  Error AddMembers(const std::string& groupAddr, std::vector<GroupUsers>& members) override {
    if (members.empty()) return Plain("members cannot be empty");
    int64_t now = internal::NowMillis();
    std::set<std::string> listed;
    // A set, because members may list a user twice while the count may rise by one at most for
    // that user.
    for (const auto& m : members) listed.insert(m.UserAddr);
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = internal::FindGroup(s, groupAddr);
      if (!found) return Wrap("group not found id: " + groupAddr + " AddMembers", found.error());
      auto ver = internal::MemberVersion(s, groupAddr);
      if (!ver) return ver.error();
      // The count goes up by the listed users who were not in the group before: new rows and
      // rows coming back from in_group 0.
      sql::Args inArgs{groupAddr};
      // The group address is already in place for the first placeholder; the users follow for the
      // in list.
      for (const auto& u : listed) inArgs.push_back(u);
      auto already = s.Query(
          "select `user_addr` from `group_users` where `group_addr` = ? and "
          "`user_addr` in (" +
              internal::Placeholders(listed.size()) + ") and `in_group` = 1",
          inArgs);
      if (!already) return Wrap("failed to insert members", already.error());
      // With three listed users, of whom one is in the group already, joined is 3 - 1 = 2. The
      // subtraction cannot go below zero as long as a user has one row per group, since the query
      // returns listed users only.
      int64_t joined = static_cast<int64_t>(listed.size() - already->size());

      std::string values;
      sql::Args args;
      // Builds one multi-row insert: 11 placeholders and 11 arguments per member, in the same
      // column order. The two sequences must be changed together.
      for (auto& m : members) {
        m.GroupAddr = groupAddr;
        m.InGroup = 1;
        m.Version = *ver + 1;
        m.CTime = m.UTime = now;
        values += values.empty() ? "" : ", ";
        values += "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
        args.insert(args.end(), {m.GroupAddr, m.UserAddr, m.Nickname, m.Content, m.InGroup, m.Role,
                                 m.Permission, m.MsgMinId, m.Version, m.CTime, m.UTime});
      }
      // These two fill the update part and so must come after the values of the last member.
      args.insert(args.end(), {*ver + 1, now});
      // An existing row only gets its flag, version and time renewed. Its nickname, content, role,
      // permission and `msg_min_id` stay as stored, whatever the entry in members says. That holds
      // for a returning user as well as for one who never left.
      auto res = s.Exec(
          "insert into `group_users` (`group_addr`, `user_addr`, `nickname`, `content`, "
          "`in_group`, `role`, `permission`, `msg_min_id`, `version`, `c_time`, `u_time`) values " +
              values + " on duplicate key update `in_group` = 1, `version` = ?, `u_time` = ?",
          args);
      if (!res) return Wrap("failed to insert members", res.error());
      // When the listed users were all in the group already, the count is left alone, but the
      // member version still moves because their rows were given a new one.
      if (joined > 0) {
        if (Error err = ChangeUserCount(s, groupAddr, "+", joined, now)) return err;
      }
      return internal::StoreMemberVersion(s, groupAddr, *ver + 1, now);
    });
  }

  // Takes the listed users out of the group, all or none: if a current member with role 0 is among
  // them, the whole call is refused and the others stay too. Users who are not in the group are
  // skipped without an error.
  Error RemoveMembers(const std::string& groupAddr,
                      const std::vector<std::string>& userAddrs) override {
    if (userAddrs.empty()) return Plain("userAddrs cannot be empty RemoveMembers");
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = internal::FindGroup(s, groupAddr);
      if (!found) {
        return Wrap("group not found id: " + groupAddr + " RemoveMembers", found.error());
      }
      auto ver = internal::MemberVersion(s, groupAddr);
      if (!ver) return ver.error();
      // The same placeholder list serves the owner check and the update, so both look at the same
      // users.
      std::string list = internal::Placeholders(userAddrs.size());
      sql::Args args{groupAddr};
      args.insert(args.end(), userAddrs.begin(), userAddrs.end());
      auto owners = internal::ReadCounter(
          s,
          "select count(*) from `group_users` where `group_addr` = ? and `user_addr` in (" + list +
              ") and `in_group` = 1 and `role` = 0",
          args);
      // Without a working owner check nothing may be removed.
      if (!owners) return Wrap("failed to check group owner", owners.error());
      if (*owners > 0) return Plain("cannot remove group owner");
      // The version and time of the set clause come first, then the group and the users of the
      // where clause.
      sql::Args upd{*ver + 1, now, groupAddr};
      upd.insert(upd.end(), userAddrs.begin(), userAddrs.end());
      auto res = s.Exec(
          "update `group_users` set `in_group` = 0, `version` = ?, `u_time` = ? where "
          "`group_addr` = ? and `user_addr` in (" +
              list + ") and `in_group` = 1",
          upd);
      if (!res) return Wrap("failed to remove members", res.error());
      // The update matches rows with `in_group` = 1 only, so the affected rows are the members who
      // really left. Listing a, a and a stranger lowers the count by one.
      if (res->rowsAffected > 0) {
        if (Error err = ChangeUserCount(s, groupAddr, "-", res->rowsAffected, now)) return err;
      }
      // Reached even when nobody left, so the version advances with no member row changed.
      return internal::StoreMemberVersion(s, groupAddr, *ver + 1, now);
    });
  }

  // Changes columns of a current member; someone who has left is reported as not found, even
  // though the row still exists.
  Error UpdateMember(const std::string& groupAddr, const std::string& userAddr,
                     const Updates& updates) override {
    if (groupAddr.empty()) return Plain("groupAddr cannot be empty");
    if (userAddr.empty()) return Plain("userAddr cannot be empty");
    sql::Args args;
    auto set = internal::SetList(updates, kMemberFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = s.QueryRow("select " + groupUsersRows +
                                  " from `group_users` where `group_addr` = ? and `user_addr` = ? "
                                  "and `in_group` = 1 limit 1",
                              {groupAddr, userAddr});
      if (!found) return Wrap("member not found or not in group", found.error());
      auto ver = internal::MemberVersion(s, groupAddr);
      if (!ver) return ver.error();
      sql::Args all = args;
      // The values of the set list are in all already; the time, group and user follow in the
      // order of the remaining placeholders.
      all.insert(all.end(), {now, groupAddr, userAddr});
      auto res = s.Exec("update `group_users` set " + *set +
                            ", `u_time` = ? where `group_addr` = ? and `user_addr` = ? and "
                            "`in_group` = 1",
                        all);
      if (!res) return Wrap("failed to update nickname", res.error());
      if (res->rowsAffected == 0) return Plain("member not found or not in group");
      return internal::StoreMemberVersion(s, groupAddr, *ver + 1, now);
    });
  }

  // Returns the current members whose row version is strictly above minVersion, oldest change
  // first. Creation writes version 1, so a minVersion of 0 yields all current members. Rows of
  // users who left are filtered out, and rows with equal versions come in no fixed order.
  Result<std::vector<GroupUsers>> FindMembersByMinVersion(const std::string& groupAddr,
                                                          int64_t minVersion) override {
    if (groupAddr.empty()) return platform::error::Fail("groupAddr cannot be empty");
    return internal::QueryList(conn(), table(),
                               "select " + groupUsersRows +
                                   " from `group_users` where `group_addr` = ? and `version` > ? "
                                   "and `in_group` = 1 order by `version` asc",
                               {groupAddr, minVersion});
  }

  // Pages through the current members of all groups. Start with minId 0 and pass the last id
  // received for the next page; since the condition is a strict comparison, that row is not
  // returned twice. Ids may have gaps, so count limits the rows, not the id range.
  Result<std::vector<GroupUsers>> FindMembersById(int64_t minId, int64_t count) override {
    return internal::QueryList(conn(), table(),
                               "select " + groupUsersRows +
                                   " from `group_users` where id > ? AND `in_group` = 1 order by "
                                   "`id` asc limit ?",
                               {minId, count});
  }
};

}  // namespace

Result<std::shared_ptr<GroupUsersModel>> NewGroupUsersModel(std::shared_ptr<sql::DB> conn,
                                                            const CacheConf& c,
                                                            const Options& opts) {
  return internal::Build<customGroupUsersModel, GroupUsersModel>(conn, c, opts, GroupUsersTable());
}

}  // namespace morvela::model
