/*
 * Creates, edits and dissolves groups, each in one transaction. Creation writes the group, its
 * members and the counter rows that later member and message changes build on. An edit raises the
 * group's own `version`, which is separate from the `member_ver` kept in `group_versions`.
 * Dissolving marks the group, deletes its member rows and then calls the caller's function to
 * clear the messages. FindGroup is shared with the member operations.
 */
#include <set>

#include "morvela/model/internal.h"

namespace morvela::model {
namespace internal {

// Looks at the address only, not at the status, so a dissolved group is still found. Reading
// through the session keeps the lookup inside the caller's transaction.
Result<sql::Row> FindGroup(sql::Session& s, const std::string& groupAddr) {
  return s.QueryRow("select " + groupsRows + " from `groups` where `addr` = ? limit 1",
                    {groupAddr});
}

}  // namespace internal

namespace {

using internal::Plain;
using internal::Wrap;

// What a group information change may set; the address, the member count, the status and the
// version and times are the operations' own.
constexpr std::string_view kGroupInfoFields[] = {"name",
                                                 "head_url",
                                                 "introduction",
                                                 "content",
                                                 "domain",
                                                 "g_type",
                                                 "config",
                                                 "vip_level",
                                                 "msg_visible_range",
                                                 "conf_member_protection",
                                                 "conf_group_membership_restriction",
                                                 "conf_full_site_no_speaking",
                                                 "conf_modify_head_nickname",
                                                 "conf_new_member_history",
                                                 "pinned_msg_list"};

class customGroupsModel final : public internal::ConnModel<GroupsModel, Groups> {
 public:
  using ConnModel::ConnModel;

  Result<Groups> FindOneByAddr(const std::string& addr) override {
    return def_->FindOneByUnique({addr});
  }

  // Writes the group and its first members with version 1. Both arguments are updated in place:
  // members loses its repeated users, and group receives its count, version and id. These changes
  // to the objects are not undone when the transaction fails.
  Error CreateGroupWithMembers(Groups& group, std::vector<GroupUsers>& members) override {
    // A user listed twice is entered once, and counted once.
    std::set<std::string> seen;
    std::vector<GroupUsers> unique;
    for (const auto& m : members) {
      // insert reports whether the address was new, so the first entry of a user wins and the
      // order is kept: o, a, b, a becomes o, a, b, and the count is 3.
      if (seen.insert(m.UserAddr).second) unique.push_back(m);
    }
    members = std::move(unique);
    group.UserCnt = static_cast<int64_t>(members.size());
    group.Version = 1;
    return conn().Transact([&](sql::Session& s) -> Error {
      // A plain insert: an address that is taken makes the whole creation fail. The 22
      // placeholders must match both the columns in groupsRowsExpectAutoSet and the values that
      // table() supplies for the group.
      auto res = s.Exec("insert into " + def_->table() + " (" + groupsRowsExpectAutoSet +
                            ") values (" + internal::Placeholders(22) + ")",
                        table().Values(group));
      if (!res) return res.error();
      group.Id = res->lastInsertId;
      for (auto& m : members) {
        m.GroupAddr = group.Addr;
        m.InGroup = 1;
        m.Version = 1;
        // Members take the group's creation time instead of the current clock, so the times the
        // caller set on the group hold for its members too.
        m.CTime = m.UTime = group.CTime;
        auto ins = s.Exec(
            "insert into `group_users` (`group_addr`, `user_addr`, `nickname`, `content`, "
            "`in_group`, `role`, `permission`, `msg_min_id`, `version`, `c_time`, `u_time`) "
            "values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {m.GroupAddr, m.UserAddr, m.Nickname, m.Content, m.InGroup, m.Role, m.Permission,
             m.MsgMinId, m.Version, m.CTime, m.UTime});
        if (!ins) return ins.error();
      }
      // A counter row that exists already stays as it is.
      auto ver = s.Exec(
          "insert into `group_versions` (`group_addr`, `join_ver`, `member_ver`, `c_time`, "
          "`u_time`) values (?, ?, ?, ?, ?)",
          {group.Addr, int64_t{0}, int64_t{1}, group.CTime, group.CTime});
      // A duplicate key error undoes only its own statement in MySQL, so the transaction can go
      // on. Other errors end the creation. With a kept `member_ver` of 5, the members still start
      // at version 1 and the next member change gets 6.
      if (!ver && !sql::IsDuplicateKey(ver.error())) return ver.error();
      // A message of the group replayed before its creation made the message counter already;
      // that row and its ids are kept.
      auto msg = s.Exec("insert into `message_versions` (" + messageVersionsRowsExpectAutoSet +
                            ") values (?, ?, ?, ?, ?, ?)",
                        {group.Addr, int64_t{0}, int64_t{0}, int64_t{0}, group.CTime, group.CTime});
      if (!msg && !sql::IsDuplicateKey(msg.error())) return msg.error();
      return {};
    });
  }

  // Sets the named fields and raises the group's `version` in the same statement. Because the
  // database adds the one to the stored value, no locked read is needed first, unlike with the
  // member counter.
  Error UpdateGroupInfo(const std::string& groupAddr, const Updates& updates) override {
    if (groupAddr.empty()) return Plain("groupAddr cannot be empty");
    if (updates.empty()) return Plain("updates cannot be empty");
    sql::Args args;
    auto set = internal::SetList(updates, kGroupInfoFields, &args);
    if (!set) return set.error();
    int64_t now = internal::NowMillis();
    // Time and address follow the values of the set list, matching the last two placeholders of
    // the update.
    args.push_back(now);
    args.push_back(groupAddr);
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = internal::FindGroup(s, groupAddr);
      if (!found) return Wrap("group not found", found.error());
      auto res = s.Exec("update `groups` set " + *set +
                            ", `version` = `version` + 1, `u_time` = ? where `addr` = ?",
                        args);
      if (!res) return Wrap("failed to update group info", res.error());
      if (res->rowsAffected == 0) return Plain("group not found");
      return {};
    });
  }

  // Keeps the group row with status -1 and deletes the member rows. deleteGroupMsg may be empty;
  // if given, it runs last, before the commit, and an error it returns is passed on and undoes the
  // row changes.
  Error DissolveGroup(const std::string& groupAddr, const ClearFn& deleteGroupMsg) override {
    return conn().Transact([&](sql::Session& s) -> Error {
      auto found = internal::FindGroup(s, groupAddr);
      if (!found) return Wrap("group not found err", found.error());
      auto res =
          s.Exec("update " + def_->table() + " set `status` = -1 where `addr` = ?", {groupAddr});
      if (!res) return Wrap("failed to DissolveGroup err", res.error());
      auto del = s.Exec("delete from `group_users` where `group_addr` = ?", {groupAddr});
      if (!del) return Wrap("failed to delGroupUser err", del.error());
      // FindGroup also finds a group dissolved before, so the missing member rows are what reveals
      // it. Returning an error here also rolls back the status set above.
      if (del->rowsAffected == 0) return Plain("group not found");
      // The documents are not part of the transaction: a failed deletion rolls back the rows
      // only.
      if (!deleteGroupMsg) return {};
      return deleteGroupMsg(groupAddr);
    });
  }
};

}  // namespace

Result<std::shared_ptr<GroupsModel>> NewGroupsModel(std::shared_ptr<sql::DB> conn,
                                                    const CacheConf& c, const Options& opts) {
  return internal::Build<customGroupsModel, GroupsModel>(conn, c, opts, GroupsTable());
}

}  // namespace morvela::model
