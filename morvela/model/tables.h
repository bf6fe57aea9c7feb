/*
 * Gives access to one shared description per table and short names for its column lists, for use
 * in hand-written statements. Each name is a reference into the description returned by the
 * function above it, so nothing is copied and the lists agree with the generated statements.
 * Binding a reference calls that function, which makes the table exist before the name refers to
 * it. Initialisers of other static objects should call the function instead, because the reference
 * itself may not be bound yet at that point.
 */
#pragma once

#include "morvela/model/rows.h"
#include "morvela/model/table.h"

namespace morvela::model {

// The table descriptions, built on first use and read-only afterwards, and the column lists
// derived from them.
const Table<Users>& UsersTable();
// Holds quoted names such as "`avatar_id`", not bare ones, and starts with "`id`"; an index into
// it is also an index into columns().
inline const std::vector<std::string>& usersFieldNames = UsersTable().lists.fieldNames;
// For select lists: FromRow assigns by position, so a query whose result goes there must name the
// columns in this order.
inline const std::string& usersRows = UsersTable().lists.rows;
// For insert column lists. It lacks `id` and so matches the arguments from Values one to one.
inline const std::string& usersRowsExpectAutoSet = UsersTable().lists.rowsExpectAutoSet;
// For the set part of an update, "`addr`=?,`nickname`=?" and so on. Its arguments come first and
// those of the where clause after them.
inline const std::string& usersRowsWithPlaceHolder = UsersTable().lists.rowsWithPlaceHolder;

const Table<UserVersions>& UserVersionsTable();
// Being inline, each name is a single object across all source files that include this header.
inline const std::vector<std::string>& userVersionsFieldNames =
    UserVersionsTable().lists.fieldNames;
inline const std::string& userVersionsRows = UserVersionsTable().lists.rows;
inline const std::string& userVersionsRowsExpectAutoSet =
    UserVersionsTable().lists.rowsExpectAutoSet;
inline const std::string& userVersionsRowsWithPlaceHolder =
    UserVersionsTable().lists.rowsWithPlaceHolder;

const Table<Contacts>& ContactsTable();
inline const std::vector<std::string>& contactsFieldNames = ContactsTable().lists.fieldNames;
inline const std::string& contactsRows = ContactsTable().lists.rows;
inline const std::string& contactsRowsExpectAutoSet = ContactsTable().lists.rowsExpectAutoSet;
// Sets all columns but `id`, the key columns included, so it needs the full 23 values; a partial
// update has to spell out its own columns.
inline const std::string& contactsRowsWithPlaceHolder = ContactsTable().lists.rowsWithPlaceHolder;

const Table<ContactRequests>& ContactRequestsTable();
inline const std::vector<std::string>& contactRequestsFieldNames =
    ContactRequestsTable().lists.fieldNames;
inline const std::string& contactRequestsRows = ContactRequestsTable().lists.rows;
// Starts with `from_addr`, following the columns; the order `to_addr`, `from_addr` applies to the
// unique key only.
inline const std::string& contactRequestsRowsExpectAutoSet =
    ContactRequestsTable().lists.rowsExpectAutoSet;
inline const std::string& contactRequestsRowsWithPlaceHolder =
    ContactRequestsTable().lists.rowsWithPlaceHolder;

const Table<Devices>& DevicesTable();
inline const std::vector<std::string>& devicesFieldNames = DevicesTable().lists.fieldNames;
inline const std::string& devicesRows = DevicesTable().lists.rows;
inline const std::string& devicesRowsExpectAutoSet = DevicesTable().lists.rowsExpectAutoSet;
inline const std::string& devicesRowsWithPlaceHolder = DevicesTable().lists.rowsWithPlaceHolder;

const Table<DevPushRec>& DevPushRecTable();
inline const std::vector<std::string>& devPushRecFieldNames = DevPushRecTable().lists.fieldNames;
inline const std::string& devPushRecRows = DevPushRecTable().lists.rows;
inline const std::string& devPushRecRowsExpectAutoSet = DevPushRecTable().lists.rowsExpectAutoSet;
inline const std::string& devPushRecRowsWithPlaceHolder =
    DevPushRecTable().lists.rowsWithPlaceHolder;

const Table<Blacklist>& BlacklistTable();
inline const std::vector<std::string>& blacklistFieldNames = BlacklistTable().lists.fieldNames;
// The full text is "`id`,`addr`,`c_time`,`u_time`", joined by commas without spaces.
inline const std::string& blacklistRows = BlacklistTable().lists.rows;
// The times aren't treated as auto-set, so this is "`addr`,`c_time`,`u_time`" and the caller has
// to supply both.
inline const std::string& blacklistRowsExpectAutoSet = BlacklistTable().lists.rowsExpectAutoSet;
inline const std::string& blacklistRowsWithPlaceHolder = BlacklistTable().lists.rowsWithPlaceHolder;

const Table<Groups>& GroupsTable();
inline const std::vector<std::string>& groupsFieldNames = GroupsTable().lists.fieldNames;
// Ends with `pinned_msg_list`, after the times, so the last column can't be taken for `u_time`.
inline const std::string& groupsRows = GroupsTable().lists.rows;
inline const std::string& groupsRowsExpectAutoSet = GroupsTable().lists.rowsExpectAutoSet;
inline const std::string& groupsRowsWithPlaceHolder = GroupsTable().lists.rowsWithPlaceHolder;

const Table<GroupUsers>& GroupUsersTable();
inline const std::vector<std::string>& groupUsersFieldNames = GroupUsersTable().lists.fieldNames;
inline const std::string& groupUsersRows = GroupUsersTable().lists.rows;
inline const std::string& groupUsersRowsExpectAutoSet = GroupUsersTable().lists.rowsExpectAutoSet;
inline const std::string& groupUsersRowsWithPlaceHolder =
    GroupUsersTable().lists.rowsWithPlaceHolder;

const Table<GroupVersions>& GroupVersionsTable();
inline const std::vector<std::string>& groupVersionsFieldNames =
    GroupVersionsTable().lists.fieldNames;
inline const std::string& groupVersionsRows = GroupVersionsTable().lists.rows;
inline const std::string& groupVersionsRowsExpectAutoSet =
    GroupVersionsTable().lists.rowsExpectAutoSet;
inline const std::string& groupVersionsRowsWithPlaceHolder =
    GroupVersionsTable().lists.rowsWithPlaceHolder;

const Table<GroupJoinRequests>& GroupJoinRequestsTable();
inline const std::vector<std::string>& groupJoinRequestsFieldNames =
    GroupJoinRequestsTable().lists.fieldNames;
inline const std::string& groupJoinRequestsRows = GroupJoinRequestsTable().lists.rows;
inline const std::string& groupJoinRequestsRowsExpectAutoSet =
    GroupJoinRequestsTable().lists.rowsExpectAutoSet;
inline const std::string& groupJoinRequestsRowsWithPlaceHolder =
    GroupJoinRequestsTable().lists.rowsWithPlaceHolder;

const Table<MessageVersions>& MessageVersionsTable();
inline const std::vector<std::string>& messageVersionsFieldNames =
    MessageVersionsTable().lists.fieldNames;
// Here `msg_max_id` precedes `msg_min_id`; the two op tables below list them the other way round.
inline const std::string& messageVersionsRows = MessageVersionsTable().lists.rows;
inline const std::string& messageVersionsRowsExpectAutoSet =
    MessageVersionsTable().lists.rowsExpectAutoSet;
inline const std::string& messageVersionsRowsWithPlaceHolder =
    MessageVersionsTable().lists.rowsWithPlaceHolder;

const Table<SingleMsgOp>& SingleMsgOpTable();
inline const std::vector<std::string>& singleMsgOpFieldNames = SingleMsgOpTable().lists.fieldNames;
inline const std::string& singleMsgOpRows = SingleMsgOpTable().lists.rows;
inline const std::string& singleMsgOpRowsExpectAutoSet = SingleMsgOpTable().lists.rowsExpectAutoSet;
inline const std::string& singleMsgOpRowsWithPlaceHolder =
    SingleMsgOpTable().lists.rowsWithPlaceHolder;

const Table<GroupMsgOp>& GroupMsgOpTable();
inline const std::vector<std::string>& groupMsgOpFieldNames = GroupMsgOpTable().lists.fieldNames;
// The text equals singleMsgOpRows, as both tables have the same columns, but a result must still
// be read with its own table to get the right record type.
inline const std::string& groupMsgOpRows = GroupMsgOpTable().lists.rows;
inline const std::string& groupMsgOpRowsExpectAutoSet = GroupMsgOpTable().lists.rowsExpectAutoSet;
inline const std::string& groupMsgOpRowsWithPlaceHolder =
    GroupMsgOpTable().lists.rowsWithPlaceHolder;

}  // namespace morvela::model
