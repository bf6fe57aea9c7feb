/*
 * Pins the column lists, SQL statements and cache key prefixes of the tables as plain text; no
 * statement is run. One test compares each table's lists and prefixes with literals and derives
 * the reduced lists from the full one, and another spells out whole statements. The last checks
 * the quoting of one table name, both in the generated statements and in string literals read from
 * the package's sources, so MORVELA_SOURCE_DIR must point at the source tree.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "morvela/model/tables.h"
#include "platform/testenv/testenv.h"

namespace morvela::model {
namespace {

// The first three members only refer to their strings, which must outlive the entry; the rest are
// held by value. insertColumns counts the columns without `id`, so it is one less than the number
// in wantRows.
struct Golden {
  const std::string& rows;
  const std::string& expectAutoSet;
  const std::string& withPlaceHolder;
  size_t insertColumns;
  std::string wantRows;
  std::string idPrefix, uniquePrefix, idPrefixGot, uniquePrefixGot;
};

// Takes the actual prefixes from the table and the expected ones from the caller. The initializer
// follows Golden's member order, expected before actual; all four are strings, so a swapped pair
// would still compile. Passing a temporary as one of the three lists would leave a dangling
// reference.
template <class R>
Golden G(const Table<R>& t, const std::string& rows, const std::string& autoSet,
         const std::string& placeholder, size_t n, std::string want, std::string id,
         std::string uk) {
  return Golden{rows,          autoSet,    placeholder,   n, std::move(want), std::move(id),
                std::move(uk), t.idPrefix, t.uniquePrefix};
}

// Column order is part of the check: in contacts, groups and groupUsers some columns come after
// `u_time`, and the lists must keep them there. A new column needs both its place in the literal
// and a higher count.
TEST(Columns, GoldenListsAndPrefixesOfAllTables) {
  const Golden golden[] = {
      G(UsersTable(), usersRows, usersRowsExpectAutoSet, usersRowsWithPlaceHolder, 14,
        "`id`,`addr`,`nickname`,`avatar_id`,`avatar_url`,`content`,`domain`,`vip_level`,"
        "`config`,`ed_puk`,`cur_puk`,`contact_res_msg_conf`,`version`,`c_time`,`u_time`",
        "cache:users:id:", "cache:users:addr:"),
      G(UserVersionsTable(), userVersionsRows, userVersionsRowsExpectAutoSet,
        userVersionsRowsWithPlaceHolder, 8,
        "`id`,`user_addr`,`contact_ver`,`contact_request_ver`,`device_ver`,`favorite_ver`,"
        "`favorite_type_ver`,`c_time`,`u_time`",
        "cache:userVersions:id:", "cache:userVersions:userAddr:"),
      G(ContactsTable(), contactsRows, contactsRowsExpectAutoSet, contactsRowsWithPlaceHolder, 23,
        "`id`,`user_addr`,`contact_addr`,`remark`,`content`,`role_type`,`disturb`,`state`,"
        "`limit_msg_cnt`,`ed_puk`,`cur_puk`,`push_min`,`push_max`,`is_top`,`ext`,"
        "`pinned_msg_list`,`stranger`,`enable_voice`,`version`,`c_time`,`u_time`,`nickname`,"
        "`avatar_id`,`avatar_url`",
        "cache:contacts:id:", "cache:contacts:userAddr:contactAddr:"),
      G(ContactRequestsTable(), contactRequestsRows, contactRequestsRowsExpectAutoSet,
        contactRequestsRowsWithPlaceHolder, 13,
        "`id`,`from_addr`,`to_addr`,`content`,`state`,`from_nickname`,`from_remark`,"
        "`from_avatar_url`,`from_avatar_id`,`from_domain`,`ext`,`version`,`c_time`,`u_time`",
        "cache:contactRequests:id:", "cache:contactRequests:toAddr:fromAddr:"),
      G(DevicesTable(), devicesRows, devicesRowsExpectAutoSet, devicesRowsWithPlaceHolder, 19,
        "`id`,`user_addr`,`mid`,`content`,`online`,`proxy_id`,`dev_name`,`app_version`,"
        "`app_udid`,`platform`,`login_time`,`recv_new_msg`,`recv_voice_msg`,`vibrate_new_msg`,"
        "`sound_new_msg`,`vibrate_voice_msg`,`sound_voice_msg`,`version`,`c_time`,`u_time`",
        "cache:devices:id:", "cache:devices:userAddr:mid:"),
      G(DevPushRecTable(), devPushRecRows, devPushRecRowsExpectAutoSet,
        devPushRecRowsWithPlaceHolder, 6,
        "`id`,`user_addr`,`mid`,`push_key`,`max_ver`,`c_time`,`u_time`",
        "cache:devPushRec:id:", "cache:devPushRec:userAddr:mid:pushKey:"),
      G(BlacklistTable(), blacklistRows, blacklistRowsExpectAutoSet, blacklistRowsWithPlaceHolder,
        3, "`id`,`addr`,`c_time`,`u_time`", "cache:blacklist:id:", "cache:blacklist:addr:"),
      G(GroupsTable(), groupsRows, groupsRowsExpectAutoSet, groupsRowsWithPlaceHolder, 22,
        "`id`,`addr`,`name`,`head_url`,`introduction`,`content`,`domain`,`g_type`,`config`,"
        "`user_cnt`,`max_user_cnt`,`vip_level`,`status`,`msg_visible_range`,"
        "`conf_member_protection`,`conf_group_membership_restriction`,"
        "`conf_full_site_no_speaking`,`conf_modify_head_nickname`,`conf_new_member_history`,"
        "`version`,`c_time`,`u_time`,`pinned_msg_list`",
        "cache:groups:id:", "cache:groups:addr:"),
      G(GroupUsersTable(), groupUsersRows, groupUsersRowsExpectAutoSet,
        groupUsersRowsWithPlaceHolder, 14,
        "`id`,`group_addr`,`user_addr`,`nickname`,`content`,`in_group`,`role`,`permission`,"
        "`msg_min_id`,`disturb`,`version`,`c_time`,`u_time`,`avatar_id`,`avatar_url`",
        "cache:groupUsers:id:", "cache:groupUsers:groupAddr:userAddr:"),
      G(GroupVersionsTable(), groupVersionsRows, groupVersionsRowsExpectAutoSet,
        groupVersionsRowsWithPlaceHolder, 5,
        "`id`,`group_addr`,`join_ver`,`member_ver`,`c_time`,`u_time`",
        "cache:groupVersions:id:", "cache:groupVersions:groupAddr:"),
      G(GroupJoinRequestsTable(), groupJoinRequestsRows, groupJoinRequestsRowsExpectAutoSet,
        groupJoinRequestsRowsWithPlaceHolder, 7,
        "`id`,`group_addr`,`from_addr`,`content`,`state`,`version`,`c_time`,`u_time`",
        "cache:groupJoinRequests:id:", "cache:groupJoinRequests:groupAddr:fromAddr:"),
      G(MessageVersionsTable(), messageVersionsRows, messageVersionsRowsExpectAutoSet,
        messageVersionsRowsWithPlaceHolder, 6,
        "`id`,`msg_key`,`msg_max_id`,`msg_min_id`,`op_ver`,`c_time`,`u_time`",
        "cache:messageVersions:id:", "cache:messageVersions:msgKey:"),
      G(SingleMsgOpTable(), singleMsgOpRows, singleMsgOpRowsExpectAutoSet,
        singleMsgOpRowsWithPlaceHolder, 8,
        "`id`,`msg_key`,`msg_min_id`,`msg_max_id`,`op_type`,`op_time`,`version`,`c_time`,"
        "`u_time`",
        "cache:singleMsgOp:id:", "cache:singleMsgOp:msgKey:version:"),
      G(GroupMsgOpTable(), groupMsgOpRows, groupMsgOpRowsExpectAutoSet,
        groupMsgOpRowsWithPlaceHolder, 8,
        "`id`,`msg_key`,`msg_min_id`,`msg_max_id`,`op_type`,`op_time`,`version`,`c_time`,"
        "`u_time`",
        "cache:groupMsgOp:id:", ""),
  };
  for (const auto& g : golden) {
    // The column list serves as the entry's name in a failure; singleMsgOp and groupMsgOp share
    // the same list, so their prefixes tell them apart.
    SCOPED_TRACE(g.wantRows);
    EXPECT_EQ(g.rows, g.wantRows);
    // The reduced lists are every column but `id`, in record order.
    std::string tail = g.wantRows.substr(std::string("`id`,").size());
    EXPECT_EQ(g.expectAutoSet, tail);
    // Each comma becomes "=?," and the last column gets its own "=?": "`addr`,`c_time`" turns into
    // "`addr`=?,`c_time`=?".
    std::string withQ = std::regex_replace(tail, std::regex(","), "=?,") + "=?";
    EXPECT_EQ(g.withPlaceHolder, withQ);
    // A list of n columns has n - 1 commas, so blacklist's two commas give 3. The cast avoids
    // comparing a signed count with an unsigned one.
    EXPECT_EQ(std::count(g.expectAutoSet.begin(), g.expectAutoSet.end(), ',') + 1,
              static_cast<long>(g.insertColumns));
    EXPECT_EQ(g.idPrefixGot, g.idPrefix);
    EXPECT_EQ(g.uniquePrefixGot, g.uniquePrefix);
  }
  // Written out in full, so that a mistake in the derivation above cannot hide one in the list.
  EXPECT_EQ(blacklistRowsWithPlaceHolder, "`addr`=?,`c_time`=?,`u_time`=?");
  EXPECT_EQ(usersFieldNames.front(), "`id`");
  // Field names include `id`, hence 15 against the 14 insert columns.
  EXPECT_EQ(usersFieldNames.size(), 15u);
}

TEST(Columns, DefaultStatementsOfUsers) {
  const auto& t = UsersTable();
  EXPECT_EQ(t.byId, "select " + usersRows + " from `users` where `id` = ? limit 1");
  EXPECT_EQ(t.byUnique, "select " + usersRows + " from `users` where `addr` = ? limit 1");
  EXPECT_EQ(t.insert, "insert into `users` (" + usersRowsExpectAutoSet +
                          ") values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // The update binds the 14 column values first and `id` as the 15th parameter, although `id`
  // leads the select list.
  EXPECT_EQ(t.update, "update `users` set " + usersRowsWithPlaceHolder + " where `id` = ?");
  EXPECT_EQ(t.remove, "delete from `users` where `id` = ?");
  // A unique key of two columns is joined with "and", in the same order as in the table's cache
  // prefix: user address, then contact address.
  EXPECT_EQ(ContactsTable().byUnique,
            "select " + contactsRows +
                " from `contacts` where `user_addr` = ? and `contact_addr` = ? limit 1");
}

// `groups` is a reserved word on newer MySQL servers though not on MariaDB, so only the
// statement texts can show that it is always quoted: in the generated statements and in every
// statement text written by hand in this package.
TEST(Columns, GroupsTableIsAlwaysBackquoted) {
  const auto& t = GroupsTable();
  for (const std::string* s : {&t.byId, &t.byUnique, &t.insert, &t.update, &t.remove}) {
    EXPECT_NE(s->find("`groups`"), std::string::npos) << *s;
  }
  std::string dir = platform::testenv::Get("MORVELA_SOURCE_DIR") + "/morvela/model/";
  // Matches the word without a backquote, underscore or lower-case letter beside it: "from groups
  // where" is caught, while "`groups`", "user_groups" and "groupsRows" are not.
  std::regex bare(R"((^|[^`_a-z])groups([^`_a-zA-Z]|$))");
  // One string literal, with a backslash taking the next character along, so an escaped quote does
  // not end it. Pieces of a concatenated statement are matched one by one.
  std::regex literal(R"("([^"\\]|\\.)*")");
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    // Tests are left out, so this file's own strings neither fail the check nor add to the count.
    if (!file.ends_with(".cc") || file.ends_with("_test.cc")) continue;
    std::ifstream in(entry.path());
    ASSERT_TRUE(in) << file;
    std::stringstream ss;
    ss << in.rdbuf();
    std::string src = ss.str();
    // The iterator refers to src and literal without copying them, so both must stay alive and
    // unchanged through the loop.
    for (auto it = std::sregex_iterator(src.begin(), src.end(), literal);
         it != std::sregex_iterator(); ++it) {
      std::string text = it->str();
      if (text.find("groups") == std::string::npos) continue;
      // Keeps only SQL, judged by lower-case keywords. Without this a cache prefix such as
      // "cache:groups:id:" would count as a bare name, its neighbours being colons.
      if (!std::regex_search(text, std::regex("select |insert |update |delete | from "))) continue;
      ++checked;
      EXPECT_FALSE(std::regex_search(text, bare)) << file << ": " << text;
    }
  }
  // Guards against a scan that finds nothing: with no matching literal the loop would make no
  // check at all and the test would pass.
  EXPECT_GE(checked, 3);
}

}  // namespace
}  // namespace morvela::model
