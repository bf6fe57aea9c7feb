/*
 * Binds each row record to its SQL table by pairing column names with record fields and naming the
 * unique key. The Table constructor turns a list into statement texts and cache key prefixes;
 * FromRow, ToRow and Values later walk the same list, so its order decides both the select text
 * and the field each result position lands in. The id column has to stay first, since Values and
 * the insert placeholders skip position zero by index, not by name. Unique key names must match
 * listed columns exactly, because the constructor finds their fields by name.
 */
#include "morvela/model/tables.h"

namespace morvela::model {

// Fifteen columns give fourteen insert placeholders and fourteen arguments from Values, because
// only `id` is left out. The key is `addr`, so the record with Addr "a1" is cached under
// "cache:users:addr:a1".
const Table<Users>& UsersTable() {
  // C++ constructs a function-local static once, even when several threads make the first call
  // together, and later calls skip the constructor. Callers can therefore keep the returned
  // reference or pointers into its lists.
  static const Table<Users> t("users",
                              {
                                  Int("id", &Users::Id),
                                  Str("addr", &Users::Addr),
                                  Str("nickname", &Users::Nickname),
                                  Int("avatar_id", &Users::AvatarId),
                                  Str("avatar_url", &Users::AvatarUrl),
                                  Str("content", &Users::Content),
                                  Str("domain", &Users::Domain),
                                  Int("vip_level", &Users::VipLevel),
                                  Int("config", &Users::Config),
                                  Str("ed_puk", &Users::EdPuk),
                                  Str("cur_puk", &Users::CurPuk),
                                  Int("contact_res_msg_conf", &Users::ContactResMsgConf),
                                  Int("version", &Users::Version),
                                  Int("c_time", &Users::CTime),
                                  Int("u_time", &Users::UTime),
                              },
                              {"addr"});
  return t;
}

// Shows how both names in a cache key are camel-cased: the record with id 5 and UserAddr "u1" has
// the keys "cache:userVersions:id:5" and "cache:userVersions:userAddr:u1". Code that changes a
// cached row has to deal with both, as they name the same record.
const Table<UserVersions>& UserVersionsTable() {
  static const Table<UserVersions> t(
      "user_versions",
      {
          Int("id", &UserVersions::Id),
          Str("user_addr", &UserVersions::UserAddr),
          Int("contact_ver", &UserVersions::ContactVer),
          Int("contact_request_ver", &UserVersions::ContactRequestVer),
          Int("device_ver", &UserVersions::DeviceVer),
          Int("favorite_ver", &UserVersions::FavoriteVer),
          Int("favorite_type_ver", &UserVersions::FavoriteTypeVer),
          Int("c_time", &UserVersions::CTime),
          Int("u_time", &UserVersions::UTime),
      },
      {"user_addr"});
  return t;
}

// The unique lookup ends in "where `user_addr` = ? and `contact_addr` = ? limit 1", so its
// arguments go in that order. Both are text, and swapping them raises no type error but asks for
// the opposite pair.
const Table<Contacts>& ContactsTable() {
  // `nickname`, `avatar_id` and `avatar_url` come after the two times, in the record as well.
  // Moving them in this list alone would still read and write correctly through Table, since names
  // and fields move together, but code that indexes the column list by number would break.
  static const Table<Contacts> t("contacts",
                                 {
                                     Int("id", &Contacts::Id),
                                     Str("user_addr", &Contacts::UserAddr),
                                     Str("contact_addr", &Contacts::ContactAddr),
                                     Str("remark", &Contacts::Remark),
                                     Str("content", &Contacts::Content),
                                     Int("role_type", &Contacts::RoleType),
                                     Int("disturb", &Contacts::Disturb),
                                     Int("state", &Contacts::State),
                                     Int("limit_msg_cnt", &Contacts::LimitMsgCnt),
                                     Str("ed_puk", &Contacts::EdPuk),
                                     Str("cur_puk", &Contacts::CurPuk),
                                     Int("push_min", &Contacts::PushMin),
                                     Int("push_max", &Contacts::PushMax),
                                     Int("is_top", &Contacts::IsTop),
                                     Str("ext", &Contacts::Ext),
                                     Str("pinned_msg_list", &Contacts::PinnedMsgList),
                                     Int("stranger", &Contacts::Stranger),
                                     Int("enable_voice", &Contacts::EnableVoice),
                                     Int("version", &Contacts::Version),
                                     Int("c_time", &Contacts::CTime),
                                     Int("u_time", &Contacts::UTime),
                                     Str("nickname", &Contacts::Nickname),
                                     Int("avatar_id", &Contacts::AvatarId),
                                     Str("avatar_url", &Contacts::AvatarUrl),
                                 },
                                 {"user_addr", "contact_addr"});
  return t;
}

// The key order here differs from the column order: `to_addr` is column 2 and `from_addr` column
// 1, so the constructor stores the positions 2, 1 and UniqueValues returns ToAddr first. For
// ToAddr "b" and FromAddr "a" the cache key is "cache:contactRequests:toAddr:fromAddr:b:a".
// Hand-built arguments must follow the same order, or the key and the where clause select another
// record.
const Table<ContactRequests>& ContactRequestsTable() {
  static const Table<ContactRequests> t("contact_requests",
                                        {
                                            Int("id", &ContactRequests::Id),
                                            Str("from_addr", &ContactRequests::FromAddr),
                                            Str("to_addr", &ContactRequests::ToAddr),
                                            Str("content", &ContactRequests::Content),
                                            Int("state", &ContactRequests::State),
                                            Str("from_nickname", &ContactRequests::FromNickname),
                                            Str("from_remark", &ContactRequests::FromRemark),
                                            Str("from_avatar_url", &ContactRequests::FromAvatarUrl),
                                            Int("from_avatar_id", &ContactRequests::FromAvatarId),
                                            Str("from_domain", &ContactRequests::FromDomain),
                                            Str("ext", &ContactRequests::Ext),
                                            Int("version", &ContactRequests::Version),
                                            Int("c_time", &ContactRequests::CTime),
                                            Int("u_time", &ContactRequests::UTime),
                                        },
                                        {"to_addr", "from_addr"});
  return t;
}

// `user_addr` and `mid` together pick one record, through the stored positions 1 and 2. A lookup
// by `user_addr` alone isn't among the statements built here and needs its own text, which can
// reuse the column list so that FromRow still fits the result.
const Table<Devices>& DevicesTable() {
  // The receive, vibrate and sound columns all bind to int64_t fields, so an entry that points to
  // the wrong one compiles. Check name against field when editing them; only a swap between Int
  // and Str is caught by the compiler.
  static const Table<Devices> t("devices",
                                {
                                    Int("id", &Devices::Id),
                                    Str("user_addr", &Devices::UserAddr),
                                    Str("mid", &Devices::Mid),
                                    Str("content", &Devices::Content),
                                    Int("online", &Devices::Online),
                                    Str("proxy_id", &Devices::ProxyId),
                                    Str("dev_name", &Devices::DevName),
                                    Str("app_version", &Devices::AppVersion),
                                    Str("app_udid", &Devices::AppUdid),
                                    Int("platform", &Devices::Platform),
                                    Int("login_time", &Devices::LoginTime),
                                    Int("recv_new_msg", &Devices::RecvNewMsg),
                                    Int("recv_voice_msg", &Devices::RecvVoiceMsg),
                                    Int("vibrate_new_msg", &Devices::VibrateNewMsg),
                                    Int("sound_new_msg", &Devices::SoundNewMsg),
                                    Int("vibrate_voice_msg", &Devices::VibrateVoiceMsg),
                                    Int("sound_voice_msg", &Devices::SoundVoiceMsg),
                                    Int("version", &Devices::Version),
                                    Int("c_time", &Devices::CTime),
                                    Int("u_time", &Devices::UTime),
                                },
                                {"user_addr", "mid"});
  return t;
}

// A three-column key: its where clause has three conditions joined by "and", and UniqueKey appends
// the values in the order UserAddr, Mid, PushKey. For "u", "m" and "p" that gives
// "cache:devPushRec:userAddr:mid:pushKey:u:m:p".
const Table<DevPushRec>& DevPushRecTable() {
  static const Table<DevPushRec> t("dev_push_rec",
                                   {
                                       Int("id", &DevPushRec::Id),
                                       Str("user_addr", &DevPushRec::UserAddr),
                                       Str("mid", &DevPushRec::Mid),
                                       Str("push_key", &DevPushRec::PushKey),
                                       Int("max_ver", &DevPushRec::MaxVer),
                                       Int("c_time", &DevPushRec::CTime),
                                       Int("u_time", &DevPushRec::UTime),
                                   },
                                   {"user_addr", "mid", "push_key"});
  return t;
}

// Small enough to show the generated update in full: "update `blacklist` set
// `addr`=?,`c_time`=?,`u_time`=? where `id` = ?". Values supplies the first three arguments and
// the caller has to add the id as the fourth.
const Table<Blacklist>& BlacklistTable() {
  static const Table<Blacklist> t("blacklist",
                                  {
                                      Int("id", &Blacklist::Id),
                                      Str("addr", &Blacklist::Addr),
                                      Int("c_time", &Blacklist::CTime),
                                      Int("u_time", &Blacklist::UTime),
                                  },
                                  {"addr"});
  return t;
}

// GROUPS is a keyword in some SQL dialects. The backquotes that Table puts around the name keep it
// usable as an identifier, so statements written by hand should take quoted() rather than name().
const Table<Groups>& GroupsTable() {
  // Column and field names are paired by hand, as with "g_type" and GType; LowerCamel is applied
  // only to the table name and the key columns when cache prefixes are built. Renaming a column
  // therefore means editing its string here, and renaming `addr` also means editing the key below
  // it.
  static const Table<Groups> t(
      "groups",
      {
          Int("id", &Groups::Id),
          Str("addr", &Groups::Addr),
          Str("name", &Groups::Name),
          Str("head_url", &Groups::HeadUrl),
          Str("introduction", &Groups::Introduction),
          Str("content", &Groups::Content),
          Str("domain", &Groups::Domain),
          Int("g_type", &Groups::GType),
          Int("config", &Groups::Config),
          Int("user_cnt", &Groups::UserCnt),
          Int("max_user_cnt", &Groups::MaxUserCnt),
          Int("vip_level", &Groups::VipLevel),
          Int("status", &Groups::Status),
          Int("msg_visible_range", &Groups::MsgVisibleRange),
          Int("conf_member_protection", &Groups::ConfMemberProtection),
          Int("conf_group_membership_restriction", &Groups::ConfGroupMembershipRestriction),
          Int("conf_full_site_no_speaking", &Groups::ConfFullSiteNoSpeaking),
          Int("conf_modify_head_nickname", &Groups::ConfModifyHeadNickname),
          Int("conf_new_member_history", &Groups::ConfNewMemberHistory),
          Int("version", &Groups::Version),
          Int("c_time", &Groups::CTime),
          Int("u_time", &Groups::UTime),
          Str("pinned_msg_list", &Groups::PinnedMsgList),
      },
      {"addr"});
  return t;
}

// The group comes first in the key, so the record of user "u1" in group "g1" is cached under
// "cache:groupUsers:groupAddr:userAddr:g1:u1". The contacts key, by contrast, starts with the
// user's address.
const Table<GroupUsers>& GroupUsersTable() {
  static const Table<GroupUsers> t("group_users",
                                   {
                                       Int("id", &GroupUsers::Id),
                                       Str("group_addr", &GroupUsers::GroupAddr),
                                       Str("user_addr", &GroupUsers::UserAddr),
                                       Str("nickname", &GroupUsers::Nickname),
                                       Str("content", &GroupUsers::Content),
                                       Int("in_group", &GroupUsers::InGroup),
                                       Int("role", &GroupUsers::Role),
                                       Int("permission", &GroupUsers::Permission),
                                       Int("msg_min_id", &GroupUsers::MsgMinId),
                                       Int("disturb", &GroupUsers::Disturb),
                                       Int("version", &GroupUsers::Version),
                                       Int("c_time", &GroupUsers::CTime),
                                       Int("u_time", &GroupUsers::UTime),
                                       Int("avatar_id", &GroupUsers::AvatarId),
                                       Str("avatar_url", &GroupUsers::AvatarUrl),
                                   },
                                   {"group_addr", "user_addr"});
  return t;
}

// One value, `group_addr`, selects a record with both counters. The generated update sets every
// column except `id`, so saving a record with a changed JoinVer also writes back the MemberVer it
// was read with; a change to one counter alone needs its own statement.
const Table<GroupVersions>& GroupVersionsTable() {
  static const Table<GroupVersions> t("group_versions",
                                      {
                                          Int("id", &GroupVersions::Id),
                                          Str("group_addr", &GroupVersions::GroupAddr),
                                          Int("join_ver", &GroupVersions::JoinVer),
                                          Int("member_ver", &GroupVersions::MemberVer),
                                          Int("c_time", &GroupVersions::CTime),
                                          Int("u_time", &GroupVersions::UTime),
                                      },
                                      {"group_addr"});
  return t;
}

// As with contact requests, the address in `from_addr` is the last part of the key, but here the
// key follows the column order: the stored positions are 1 and 2, and UniqueValues returns
// GroupAddr, then FromAddr.
const Table<GroupJoinRequests>& GroupJoinRequestsTable() {
  static const Table<GroupJoinRequests> t("group_join_requests",
                                          {
                                              Int("id", &GroupJoinRequests::Id),
                                              Str("group_addr", &GroupJoinRequests::GroupAddr),
                                              Str("from_addr", &GroupJoinRequests::FromAddr),
                                              Str("content", &GroupJoinRequests::Content),
                                              Int("state", &GroupJoinRequests::State),
                                              Int("version", &GroupJoinRequests::Version),
                                              Int("c_time", &GroupJoinRequests::CTime),
                                              Int("u_time", &GroupJoinRequests::UTime),
                                          },
                                          {"group_addr", "from_addr"});
  return t;
}

// `msg_max_id` stands before `msg_min_id`, the reverse of the two op tables. Result rows are read
// by position, so a select that reuses the order of those tables would swap the two limits without
// an error.
const Table<MessageVersions>& MessageVersionsTable() {
  static const Table<MessageVersions> t("message_versions",
                                        {
                                            Int("id", &MessageVersions::Id),
                                            Str("msg_key", &MessageVersions::MsgKey),
                                            Int("msg_max_id", &MessageVersions::MsgMaxId),
                                            Int("msg_min_id", &MessageVersions::MsgMinId),
                                            Int("op_ver", &MessageVersions::OpVer),
                                            Int("c_time", &MessageVersions::CTime),
                                            Int("u_time", &MessageVersions::UTime),
                                        },
                                        {"msg_key"});
  return t;
}

// The key mixes types: `msg_key` is text at position 1 and `version` an integer at position 6.
// UniqueValues keeps both types, and UniqueKey writes the integer in decimal, so MsgKey "k" with
// Version 7 gives "cache:singleMsgOp:msgKey:version:k:7".
const Table<SingleMsgOp>& SingleMsgOpTable() {
  static const Table<SingleMsgOp> t("single_msg_op",
                                    {
                                        Int("id", &SingleMsgOp::Id),
                                        Str("msg_key", &SingleMsgOp::MsgKey),
                                        Int("msg_min_id", &SingleMsgOp::MsgMinId),
                                        Int("msg_max_id", &SingleMsgOp::MsgMaxId),
                                        Int("op_type", &SingleMsgOp::OpType),
                                        Int("op_time", &SingleMsgOp::OpTime),
                                        Int("version", &SingleMsgOp::Version),
                                        Int("c_time", &SingleMsgOp::CTime),
                                        Int("u_time", &SingleMsgOp::UTime),
                                    },
                                    {"msg_key", "version"});
  return t;
}

// The only description with an empty key list. The constructor then skips the unique part, which
// leaves byUnique and uniquePrefix empty and makes hasUnique() false; callers have to test that
// before a lookup or a cache key by unique values.
const Table<GroupMsgOp>& GroupMsgOpTable() {
  // The id statements and the column lists don't depend on the unique key, so reads, inserts,
  // updates and deletes by id are built as for the other tables.
  static const Table<GroupMsgOp> t("group_msg_op",
                                   {
                                       Int("id", &GroupMsgOp::Id),
                                       Str("msg_key", &GroupMsgOp::MsgKey),
                                       Int("msg_min_id", &GroupMsgOp::MsgMinId),
                                       Int("msg_max_id", &GroupMsgOp::MsgMaxId),
                                       Int("op_type", &GroupMsgOp::OpType),
                                       Int("op_time", &GroupMsgOp::OpTime),
                                       Int("version", &GroupMsgOp::Version),
                                       Int("c_time", &GroupMsgOp::CTime),
                                       Int("u_time", &GroupMsgOp::UTime),
                                   },
                                   {});
  return t;
}

}  // namespace morvela::model
