/*
 * Checks the record registry against the compressed schema descriptors stored in it. Most tests
 * first call RegisterRecords, then look up a file, unpack its descriptor through ParseFile and
 * compare names, order, indexes or field details with fixed expectations. The last tests decode
 * bytes to check that errors belong to the right schema file and that records print in the
 * expected text form. Since registration happens once for the process, the tests share one
 * registry and can run in any order.
 */
#include "record/runtime/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "record/runtime/wire.h"
#include "wuzoim/protos/cluster_info.rec.h"
#include "wuzoim/protos/common_data.rec.h"
#include "wuzoim/protos/data.rec.h"
#include "wuzoim/protos/device.rec.h"
#include "wuzoim/protos/group_info.rec.h"
#include "wuzoim/protos/group_raft.rec.h"
#include "wuzoim/protos/media.rec.h"
#include "wuzoim/protos/register.h"
#include "wuzoim/protos/sync_data.rec.h"
#include "wuzoim/protos/task_info.rec.h"
#include "wuzoim/protos/usermessage.rec.h"
#include "wuzoim/protos/wire_case.h"

namespace wuzoim::protos {
namespace {

namespace pb = google::protobuf;
namespace rt = record::runtime;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. If
// unpacking or parsing fails, the failure is recorded and the caller goes on with whatever was
// parsed, possibly nothing.
pb::FileDescriptorProto ParseFile(std::span<const uint8_t> compressed) {
  auto raw = rt::Gunzip(compressed);
  EXPECT_TRUE(raw.has_value());
  pb::FileDescriptorProto fd;
  EXPECT_TRUE(raw && fd.ParseFromString(*raw));
  return fd;
}

// What one schema file must declare: its exact imports in order, and its number of top-level
// records. Map entry types are nested in their records and are not counted.
struct FileSpec {
  const char* name;
  std::vector<std::string> deps;
  int records;
};

// The order of this table matters, because the expected registration order is built by walking it.
// A new schema file goes in at its place by file name.
const FileSpec kFiles[] = {
    {"cluster_info.proto", {}, 8},
    {"common_data.proto", {}, 6},
    {"data.proto", {"group_info.proto", "usermessage.proto"}, 36},
    {"device.proto", {}, 6},
    {"group_info.proto", {"usermessage.proto"}, 37},
    {"group_raft.proto", {}, 2},
    {"media.proto", {"group_info.proto"}, 3},
    {"sync_data.proto", {"usermessage.proto"}, 22},
    {"task_info.proto", {}, 10},
    {"usermessage.proto", {}, 65},
};

// The registry holds, for each file in file-name order, its enums, then each record followed by
// its map entry types in name order, then the file; the stored descriptors say the same.
TEST(Registry, OrderFollowsTheDescriptors) {
  RegisterRecords();
  std::vector<std::string> want;
  for (const auto& expected : kFiles) {
    const rt::FileEntry* file = rt::FindFile(expected.name);
    ASSERT_NE(file, nullptr) << expected.name;
    const auto fd = ParseFile(file->descriptor);
    EXPECT_EQ(fd.name(), expected.name);
    EXPECT_EQ(fd.package(), "protos");
    EXPECT_EQ(fd.syntax(), "proto3");
    EXPECT_EQ(std::vector<std::string>(fd.dependency().begin(), fd.dependency().end()),
              expected.deps);
    EXPECT_EQ(fd.message_type_size(), expected.records) << expected.name;
    for (const auto& e : fd.enum_type()) want.push_back("protos." + e.name());
    for (const auto& m : fd.message_type()) {
      want.push_back("protos." + m.name());
      std::vector<std::string> entries;
      for (const auto& n : m.nested_type()) {
        EXPECT_TRUE(n.options().map_entry()) << m.name() << "." << n.name();
        entries.push_back("protos." + m.name() + "." + n.name());
      }
      // The registry lists the map entry types of a record by name, whereas the descriptor has
      // them in its own order, so they are sorted before being added.
      std::sort(entries.begin(), entries.end());
      want.insert(want.end(), entries.begin(), entries.end());
    }
    want.push_back(expected.name);
  }
  std::vector<std::string> got;
  for (const auto& n : rt::RegistrationOrder()) {
    // Names this package does not expect are skipped, so other registered records do not disturb
    // the comparison. Missing, repeated or misplaced names still make the lists differ.
    if (std::find(want.begin(), want.end(), n) != want.end()) got.push_back(n);
  }
  EXPECT_EQ(got, want);
  // Spot checks of the order the schemas fix.
  const auto at = [&](const std::string& n) { return std::find(want.begin(), want.end(), n); };
  // The first entry type follows its record directly. GroupMemberReadVerEntry sorts before
  // GroupMembersEntry because an upper-case R comes before a lower-case s.
  EXPECT_EQ(*(at("protos.GroupSyncInfo") + 1), "protos.GroupSyncInfo.GroupMemberReadVerEntry");
  EXPECT_EQ(*(at("protos.GroupSyncInfo") + 4), "protos.GroupSyncInfo.MemberGroupListEntry");
  EXPECT_EQ(*(at("protos.GroupSyncAllMsg") + 1), "protos.GroupSyncAllMsg.GroupMsgListEntry");
  // Counting back from the file name, 37 records and 7 map entry types fill the 44 places before
  // it, so the 45th is the file's only enum.
  EXPECT_EQ(*(at("group_info.proto") - 37 - 7 - 1), "protos.Member_Status");
}

// Class names and schema names may differ in case, as with P2PMsgData and P2pMsgData. Both the
// record itself and one created by name must report the schema spelling, since lookups use it.
TEST(Registry, NamesKeepTheSchemaSpelling) {
  RegisterRecords();
  const struct {
    const char* registry;
    std::string_view type;
  } cases[] = {
      {"protos.P2pMsgData", P2PMsgData().TypeName()},
      {"protos.commonData", CommonData().TypeName()},
      {"protos.reportData", ReportData().TypeName()},
      {"protos.P2pSyncFriendInfo", P2PSyncFriendInfo().TypeName()},
      {"protos.P2pMsg", P2PMsg().TypeName()},
      {"protos.Log", Log().TypeName()},
      {"protos.subTables", SubTables().TypeName()},
      {"protos.deviceProxy", DeviceProxy().TypeName()},
      {"protos.bindDeviceProxy", BindDeviceProxy().TypeName()},
      {"protos.SyncDataAppendDataBase", SyncDataAppendDataBase().TypeName()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type, c.registry);
    auto rec = rt::NewRecord(c.registry);
    ASSERT_NE(rec, nullptr) << c.registry;
    EXPECT_EQ(rec->TypeName(), c.registry);
  }
  // A map entry type is known to the registry but has no record class, so it can be found but not
  // created.
  EXPECT_EQ(rt::NewRecord("protos.GroupSyncInfo.GroupMembersEntry"), nullptr);
  EXPECT_NE(rt::FindType("protos.GroupSyncInfo.GroupMembersEntry"), nullptr);
  const rt::EnumEntry* status = rt::FindEnum("protos.Member_Status");
  ASSERT_NE(status, nullptr);
  // The two maps run in opposite directions: names goes from number to name, values from name to
  // number.
  EXPECT_EQ(status->names->at(4), "Remove");
  EXPECT_EQ(status->values->at("MASSES"), 2);
}

// Checks that the descriptor path of R is the single index of its record within its file, and that
// the descriptor has the expected name at that index. A failed ASSERT leaves only this helper, so
// the calls after it still run; the trace tells which record failed.
template <class R>
void ExpectPath(const char* schemaName, int index) {
  SCOPED_TRACE(schemaName);
  const auto [compressed, path] = R().Descriptor();
  ASSERT_EQ(path, std::vector<int>{index});
  const auto fd = ParseFile(compressed);
  // Guards the indexed access below, which needs an index inside the list.
  ASSERT_LT(index, fd.message_type_size());
  EXPECT_EQ(fd.message_type(index).name(), schemaName);
}

// The indexes follow the order in which a schema declares its records, so inserting one in the
// middle shifts those after it. Last positions are included: BackupFile at 64 ends the 65 records
// of usermessage.proto.
TEST(Registry, DescriptorPaths) {
  RegisterRecords();
  ExpectPath<Log>("Log", 5);
  ExpectPath<ClusterRoundInfo>("ClusterRoundInfo", 9);
  ExpectPath<GlobalBusinessReq>("GlobalBusinessReq", 13);
  ExpectPath<UserMessageRecv>("UserMessageRecv", 9);
  ExpectPath<P2PMsgData>("P2pMsgData", 30);
  ExpectPath<ReportData>("reportData", 35);
  ExpectPath<GroupInfo>("GroupInfo", 0);
  ExpectPath<GroupTransactions>("GroupTransactions", 18);
  ExpectPath<GroupMemberChange>("GroupMemberChange", 24);
  ExpectPath<GroupConfig>("GroupConfig", 25);
  ExpectPath<GroupMemberMsgIndex>("GroupMemberMsgIndex", 36);
  ExpectPath<GroupLeader>("GroupLeader", 1);
  ExpectPath<UserMessage>("UserMessage", 0);
  ExpectPath<NewUserMessageBase>("NewUserMessageBase", 26);
  ExpectPath<BindDomainList>("BindDomainList", 45);
  ExpectPath<BackupFile>("BackupFile", 64);
  ExpectPath<CompareGroupMsgVersionReq>("CompareGroupMsgVersionReq", 0);
  ExpectPath<GetUserSyncInfoResp>("GetUserSyncInfoResp", 10);
  ExpectPath<ListAddrDataReq>("ListAddrDataReq", 11);
  ExpectPath<SyncDataSingleData>("SyncDataSingleData", 19);
  ExpectPath<SyncDataAppendDataReplyBase>("SyncDataAppendDataReplyBase", 21);
  ExpectPath<SubTables>("subTables", 4);
  ExpectPath<DeviceNoticeConfig>("deviceNoticeConfig", 5);
  ExpectPath<BeenPushNodeRes>("BeenPushNodeRes", 7);
  ExpectPath<ClientOfflineNotice>("ClientOfflineNotice", 2);
  // Any value of the enum leads to the descriptor of its type. Enums are numbered apart from
  // records, so index 0 here does not clash with GroupInfo at index 0.
  const auto [compressed, path] = EnumDescriptor(Member_Status_OWNER);
  EXPECT_EQ(path, std::vector<int>{0});
  const auto fd = ParseFile(compressed);
  ASSERT_EQ(fd.enum_type_size(), 1);
  EXPECT_EQ(fd.enum_type(0).name(), "Member_Status");
  EXPECT_EQ(fd.enum_type(0).value(4).name(), "Remove");
}

// Returns a pointer into fd, which must outlive it, or null when the record or field does not
// exist. Only top-level records are searched.
const pb::FieldDescriptorProto* FindField(const pb::FileDescriptorProto& fd, std::string_view msg,
                                          std::string_view field) {
  for (const auto& m : fd.message_type()) {
    if (m.name() != msg) continue;
    for (const auto& f : m.field()) {
      if (f.name() == field) return &f;
    }
  }
  return nullptr;
}

// The JSON name drops each underscore and capitalises the letter after it: p2p_machine_id becomes
// p2pMachineId and Group_ID becomes GroupID, while names without underscores stay as they are.
// Type names are fully qualified with a leading dot, and empty for scalar fields.
TEST(Registry, FieldsCarryJsonNamesAndFullTypeNames) {
  RegisterRecords();
  const struct {
    const char* file;
    const char* msg;
    const char* field;
    const char* json;
    const char* typeName;
  } cases[] = {
      {"group_raft.proto", "GroupRaftNode", "Group_ID", "GroupID", ""},
      {"group_info.proto", "GroupSyncAllMsg", "Group_msg_list", "GroupMsgList",
       ".protos.GroupSyncAllMsg.GroupMsgListEntry"},
      {"group_info.proto", "GroupInfo", "domainList", "domainList", ".protos.BindDomainList"},
      {"group_info.proto", "GroupMember", "member_status", "memberStatus", ".protos.Member_Status"},
      {"data.proto", "ReadMsgDelVersion", "begin_version", "beginVersion", ""},
      {"data.proto", "AuthorizedLogin", "p2p_machine_id", "p2pMachineId", ""},
      {"data.proto", "ContactGroupBlockParam", "groupListVersion", "groupListVersion",
       ".protos.GroupVersion"},
      {"usermessage.proto", "P2pFriendInfo", "c_nd_add", "cNdAdd", ""},
      {"task_info.proto", "TransferLogMsg", "Log", "Log", ".protos.Log"},
      {"device.proto", "deviceProxy", "machine_id", "machineId", ""},
      {"device.proto", "bindDeviceProxy", "proxy", "proxy", ".protos.deviceProxy"},
      {"common_data.proto", "OriginalData", "sign_data", "signData", ""},
      {"common_data.proto", "ReportSub", "u_id", "uId", ""},
      {"common_data.proto", "ReportSub", "sub_table", "subTable", ".protos.subTables"},
      {"media.proto", "ClientGroupOperationContent", "groupConfig", "groupConfig",
       ".protos.GroupInfo"},
      {"sync_data.proto", "SyncDataReq", "req_id", "reqId", ""},
      {"sync_data.proto", "SyncRespDataReq", "is_end", "isEnd", ""},
      {"sync_data.proto", "SyncDataSingleDataBase", "start_time", "startTime", ""},
      {"sync_data.proto", "SyncDataSingleDataBase", "key_pre", "keyPre", ""},
      {"sync_data.proto", "SyncDataSingleData", "key_type", "keyType", ""},
      {"sync_data.proto", "SyncDataSingleData", "value", "value", ".protos.UserMessage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.msg) + "." + c.field);
    // Kept in a local so that the field pointer found below stays valid for the checks.
    const auto fd = ParseFile(rt::FindFile(c.file)->descriptor);
    const auto* f = FindField(fd, c.msg, c.field);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->json_name(), c.json);
    EXPECT_EQ(f->type_name(), c.typeName);
  }
}

// Each file's decode errors are values of their own: a fault inside a nested record of another
// file carries that file's value.
TEST(Registry, ErrorValuesBelongToTheirFile) {
  RegisterRecords();
  // The first string is an eleven-byte varint, too long for 64 bits; the second is -1 in ten
  // bytes. Their sizes explain the lengths used for nested records below: 0C is one tag byte plus
  // eleven, 0B is one tag byte plus ten.
  const std::string over = Unhex("FF FF FF FF FF FF FF FF FF FF 01");
  const std::string neg = Unhex("FF FF FF FF FF FF FF FF FF 01");
  // Takes an rvalue so that temporary records can be passed, and returns the error of the decode
  // alone.
  const auto dec = [](rt::Record&& r, const std::string& in) {
    return r.HookUnmarshal(rt::AsBytes(in));
  };
  EXPECT_EQ(dec(Log(), "\x08" + over), ErrIntOverflowTaskInfo);
  EXPECT_EQ(dec(GlobalBusinessReq(), "\x12" + neg), ErrInvalidLengthData);
  EXPECT_EQ(dec(GroupRaftNode(), "\x20" + over), ErrIntOverflowGroupRaft);
  EXPECT_EQ(dec(GroupInfo(), "\x0a" + neg), ErrInvalidLengthGroupInfo);
  EXPECT_EQ(dec(UserMessage(), "\x30" + over), ErrIntOverflowUsermessage);
  EXPECT_EQ(dec(GroupSyncInfo(), Unhex("22 02 1C 00")), ErrUnexpectedEndOfGroupGroupInfo);
  // Inside the domain list of a group: the user message file's value.
  EXPECT_EQ(dec(GroupInfo(), Unhex("9A 01 0C 18") + over), ErrIntOverflowUsermessage);
  // Inside the group records of a data record: the group file's value.
  EXPECT_EQ(dec(MessageData(), Unhex("1A 0B 0A") + neg), ErrInvalidLengthGroupInfo);
  // Two files' errors differ although their texts are the same, so comparing texts would not tell
  // them apart.
  EXPECT_NE(ErrIntOverflowData, ErrIntOverflowGroupInfo);
  EXPECT_EQ(ErrIntOverflowData.Text(), ErrIntOverflowGroupInfo.Text());
  EXPECT_EQ(ErrUnexpectedEndOfGroupUsermessage.Text(), "proto: unexpected end of group");
  EXPECT_EQ(ErrInvalidLengthTaskInfo.Text(), "proto: negative length found during unmarshaling");
  // Field 4 announces five bytes but one follows. Running out of input gives the runtime's shared
  // error, not one of the file's own.
  EXPECT_EQ(dec(Log(), Unhex("22 05 61")), rt::ErrUnexpectedEOF);
}

TEST(Registry, TextForm) {
  RegisterRecords();
  Log log;
  // The varint C2 05 is 66 + 5 * 128 = 706, and E8 07 is 104 + 7 * 128 = 1000.
  ASSERT_TRUE(log.Unmarshal(Unhex("08 C2 05 18 05 22 02 7B 7D 28 E8 07")).ok());
  EXPECT_EQ(log.String(), R"(MsgID:706 Index:5 Data:"{}" AppendedAt:1000 )");
  // A null record prints a marker and is not dereferenced.
  EXPECT_EQ(rt::String<Log>(nullptr), "<nil>");
  GroupMember m;
  m.MemberStatus = static_cast<Member_Status>(7);
  // An enum number without a name prints as the number. The label is the schema's field name, not
  // the member's, and the trailing space is part of the form.
  EXPECT_EQ(m.String(), "member_status:7 ");
}

}  // namespace
}  // namespace wuzoim::protos
