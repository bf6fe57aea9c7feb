/*
 * Plain records that carry table rows between the database and the rest of the model. The table
 * descriptions bind each field to a column by member pointer; Table fills a default record from a
 * result row by position and turns a record back into statement arguments. Integer columns use
 * int64_t and text columns std::string, the two member types that a Column can point to. A new
 * column therefore needs a field here and an entry at the same place in its description.
 */
#pragma once

#include <cstdint>
#include <string>

namespace morvela::model {

// One record per target table; fields in column order, `Id` first. No field is ever NULL.

struct Users {
  // Table::Values skips this field, so an insert never sends it, and an update takes the id as a
  // separate last argument.
  int64_t Id = 0;
  std::string Addr;
  std::string Nickname;
  int64_t AvatarId = 0;
  std::string AvatarUrl;
  std::string Content;
  std::string Domain;
  int64_t VipLevel = 0;
  int64_t Config = 0;
  std::string EdPuk;
  std::string CurPuk;
  int64_t ContactResMsgConf = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  // The defaulted comparison covers every field, Id and both times included, so two records with
  // the same Addr but a different UTime are unequal.
  friend bool operator==(const Users&, const Users&) = default;
};

struct UserVersions {
  int64_t Id = 0;
  std::string UserAddr;
  int64_t ContactVer = 0;
  int64_t ContactRequestVer = 0;
  int64_t DeviceVer = 0;
  int64_t FavoriteVer = 0;
  int64_t FavoriteTypeVer = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const UserVersions&, const UserVersions&) = default;
};

// The pair UserAddr, ContactAddr is the unique key and has a direction: the record for (a, b) is a
// different one from (b, a).
struct Contacts {
  int64_t Id = 0;
  std::string UserAddr;
  std::string ContactAddr;
  std::string Remark;
  std::string Content;
  int64_t RoleType = 0;
  int64_t Disturb = 0;
  int64_t State = 0;
  int64_t LimitMsgCnt = 0;
  std::string EdPuk;
  std::string CurPuk;
  int64_t PushMin = 0;
  int64_t PushMax = 0;
  int64_t IsTop = 0;
  std::string Ext;
  std::string PinnedMsgList;
  int64_t Stranger = 0;
  int64_t EnableVoice = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  // This field and the two below sit after the times because the description lists their columns
  // there; keep both orders the same.
  std::string Nickname;
  int64_t AvatarId = 0;
  std::string AvatarUrl;
  friend bool operator==(const Contacts&, const Contacts&) = default;
};

// ToAddr comes before FromAddr in the unique key, the reverse of the field order, so lookup
// arguments start with ToAddr.
struct ContactRequests {
  int64_t Id = 0;
  std::string FromAddr;
  std::string ToAddr;
  std::string Content;
  int64_t State = 0;
  std::string FromNickname;
  std::string FromRemark;
  std::string FromAvatarUrl;
  int64_t FromAvatarId = 0;
  std::string FromDomain;
  std::string Ext;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const ContactRequests&, const ContactRequests&) = default;
};

struct Devices {
  int64_t Id = 0;
  std::string UserAddr;
  std::string Mid;
  std::string Content;
  int64_t Online = 0;
  std::string ProxyId;
  std::string DevName;
  std::string AppVersion;
  std::string AppUdid;
  int64_t Platform = 0;
  int64_t LoginTime = 0;
  int64_t RecvNewMsg = 0;
  int64_t RecvVoiceMsg = 0;
  int64_t VibrateNewMsg = 0;
  int64_t SoundNewMsg = 0;
  int64_t VibrateVoiceMsg = 0;
  int64_t SoundVoiceMsg = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const Devices&, const Devices&) = default;
};

// UserAddr, Mid and PushKey form the unique key together, so the same UserAddr and Mid can appear
// in several records with different push keys.
struct DevPushRec {
  int64_t Id = 0;
  std::string UserAddr;
  std::string Mid;
  std::string PushKey;
  int64_t MaxVer = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const DevPushRec&, const DevPushRec&) = default;
};

struct Blacklist {
  int64_t Id = 0;
  std::string Addr;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const Blacklist&, const Blacklist&) = default;
};

struct Groups {
  int64_t Id = 0;
  std::string Addr;
  std::string Name;
  std::string HeadUrl;
  std::string Introduction;
  std::string Content;
  std::string Domain;
  int64_t GType = 0;
  int64_t Config = 0;
  int64_t UserCnt = 0;
  int64_t MaxUserCnt = 0;
  int64_t VipLevel = 0;
  int64_t Status = 0;
  int64_t MsgVisibleRange = 0;
  int64_t ConfMemberProtection = 0;
  int64_t ConfGroupMembershipRestriction = 0;
  int64_t ConfFullSiteNoSpeaking = 0;
  int64_t ConfModifyHeadNickname = 0;
  int64_t ConfNewMemberHistory = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  std::string PinnedMsgList;
  friend bool operator==(const Groups&, const Groups&) = default;
};

struct GroupUsers {
  int64_t Id = 0;
  std::string GroupAddr;
  std::string UserAddr;
  std::string Nickname;
  std::string Content;
  int64_t InGroup = 0;
  int64_t Role = 0;
  int64_t Permission = 0;
  int64_t MsgMinId = 0;
  int64_t Disturb = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  int64_t AvatarId = 0;
  std::string AvatarUrl;
  friend bool operator==(const GroupUsers&, const GroupUsers&) = default;
};

struct GroupVersions {
  int64_t Id = 0;
  std::string GroupAddr;
  int64_t JoinVer = 0;
  int64_t MemberVer = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const GroupVersions&, const GroupVersions&) = default;
};

struct GroupJoinRequests {
  int64_t Id = 0;
  std::string GroupAddr;
  std::string FromAddr;
  std::string Content;
  int64_t State = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const GroupJoinRequests&, const GroupJoinRequests&) = default;
};

struct MessageVersions {
  int64_t Id = 0;
  std::string MsgKey;
  // The maximum precedes the minimum here, unlike in the two op records; both are int64_t, so a
  // positional initialiser with them swapped still compiles.
  int64_t MsgMaxId = 0;
  int64_t MsgMinId = 0;
  int64_t OpVer = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const MessageVersions&, const MessageVersions&) = default;
};

struct SingleMsgOp {
  int64_t Id = 0;
  std::string MsgKey;
  int64_t MsgMinId = 0;
  int64_t MsgMaxId = 0;
  int64_t OpType = 0;
  int64_t OpTime = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const SingleMsgOp&, const SingleMsgOp&) = default;
};

// Same fields as SingleMsgOp, but its description has no unique key, so the generic statements
// reach a record by Id alone. Being a distinct type, it can't be passed to the other table by
// mistake.
struct GroupMsgOp {
  int64_t Id = 0;
  std::string MsgKey;
  int64_t MsgMinId = 0;
  int64_t MsgMaxId = 0;
  int64_t OpType = 0;
  int64_t OpTime = 0;
  int64_t Version = 0;
  int64_t CTime = 0;
  int64_t UTime = 0;
  friend bool operator==(const GroupMsgOp&, const GroupMsgOp&) = default;
};

}  // namespace morvela::model
