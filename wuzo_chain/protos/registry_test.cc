// What start-up registers for the chain's record package, and the descriptors it holds.

#include "record/runtime/registry.h"

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "quellnet/protos/register.h"
#include "wuzo_chain/protos/register.h"
#include "wuzo_chain/protos/snapshotchain.rec.h"
#include "wuzo_chain/protos/subscribe.rec.h"
#include "wuzo_chain/protos/tx_multsign.rec.h"
#include "wuzo_chain/protos/txbase.rec.h"
#include "wuzoim/protos/register.h"

namespace wuzo_chain::protos {
namespace {

namespace rt = record::runtime;
using google::protobuf::FileDescriptorProto;

// The expected schema files in byte order of their names. The tests compare the registered file
// sequence with this list as a whole, so both its content and its order matter.
const std::vector<std::string> kFiles = {
    "blockforwitness.proto",
    "blockhead.proto",
    "blockheadandtxs.proto",
    "blockheadandtxs_repeated.proto",
    "blocksign.proto",
    "chaininfo.proto",
    "erc20.proto",
    "getblockheadvomorerequest.proto",
    "history_item.proto",
    "nameinfo.proto",
    "payload.proto",
    "repeated_bytes.proto",
    "snapshot_account.proto",
    "snapshot_balancehistory.proto",
    "snapshot_contract.proto",
    "snapshot_orderbook.proto",
    "snapshotchain.proto",
    "state_object.proto",
    "storepeer.proto",
    "subscribe.proto",
    "tx_address_bind.proto",
    "tx_address_frozen.proto",
    "tx_address_transfer.proto",
    "tx_contract.proto",
    "tx_depos.proto",
    "tx_deposit_free_gas.proto",
    "tx_multsign.proto",
    "tx_name.proto",
    "tx_nft.proto",
    "tx_nft_destroy.proto",
    "tx_nft_exchange.proto",
    "tx_pay.proto",
    "tx_reward.proto",
    "tx_swap.proto",
    "tx_token_order.proto",
    "tx_token_pay.proto",
    "tx_token_publish.proto",
    "tx_vote.proto",
    "tx_vote_reward.proto",
    "txbase.proto",
    "while_list_info.proto",
};

// Unpacks the registered gzip descriptor of one file and parses it with the protobuf library, so
// the bytes are judged by a reader other than the record runtime. An unregistered file fails the
// expectation and yields an empty descriptor.
FileDescriptorProto Parse(const std::string& file) {
  FileDescriptorProto fd;
  const rt::FileEntry* e = rt::FindFile(file);
  EXPECT_NE(e, nullptr) << file;
  if (e == nullptr) return fd;
  auto raw = rt::Gunzip(e->descriptor);
  EXPECT_TRUE(raw.has_value()) << file;
  EXPECT_TRUE(fd.ParseFromString(*raw)) << file;
  return fd;
}

// The chain's part of the registration order.
std::vector<std::string> ChainOrder() {
  // Called here so that each test works alone and in any order; repeated calls add nothing.
  RegisterRecords();
  // The registry is shared by the whole process and may also hold the names of other packages, so
  // the chain's run has to be cut out between its first and last name.
  std::vector<std::string> all = rt::RegistrationOrder();
  auto first = std::find(all.begin(), all.end(), "protos.BlockForWitness");
  auto last = std::find(all.begin(), all.end(), "while_list_info.proto");
  EXPECT_TRUE(first != all.end() && last != all.end());
  // The end of a range is exclusive; the + 1 keeps while_list_info.proto itself in the result.
  return {first, last + 1};
}

TEST(ChainRegistryTest, FilesInNameOrderEachWithItsTypesFirst) {
  const std::vector<std::string> order = ChainOrder();
  // Expected from each file's own descriptor: enums, records each followed by its map entry
  // types in name order, then the file.
  std::vector<std::string> want;
  std::vector<std::string> files;
  for (const std::string& file : kFiles) {
    FileDescriptorProto fd = Parse(file);
    EXPECT_EQ(fd.name(), file);
    EXPECT_EQ(fd.package(), "protos");
    EXPECT_EQ(fd.syntax(), "proto3");
    // Enums lead their file: protos.ReqType comes before the records of subscribe.proto.
    for (const auto& e : fd.enum_type()) want.push_back("protos." + e.name());
    for (const auto& m : fd.message_type()) {
      want.push_back("protos." + m.name());
      // A descriptor lists nested types in its own order, while registration enters a record's map
      // entries by name, so they are sorted before being appended behind their record.
      std::vector<std::string> entries;
      for (const auto& n : m.nested_type())
        entries.push_back("protos." + m.name() + "." + n.name());
      std::sort(entries.begin(), entries.end());
      want.insert(want.end(), entries.begin(), entries.end());
    }
    want.push_back(file);
  }
  // Comparing whole sequences catches a missing, an extra and a misplaced name alike.
  EXPECT_EQ(order, want);
  // Only file entries end in .proto, so this filter leaves the bare file sequence.
  for (const std::string& name : order) {
    if (name.ends_with(".proto")) files.push_back(name);
  }
  EXPECT_EQ(files, kFiles);
  EXPECT_EQ(order.front(), "protos.BlockForWitness");
  EXPECT_EQ(rt::FindEnum("protos.ReqType")->names->at(0), "SUBSCRIBE_CONTRACT_EVENT_INFO");
  auto sub = std::find(order.begin(), order.end(), "protos.ReqType");
  ASSERT_NE(sub, order.end());
  // The neighbours pin the enum's place: right after the file entry of the preceding schema and
  // right before the first record of its own.
  EXPECT_EQ(*(sub - 1), "storepeer.proto");
  EXPECT_EQ(*(sub + 1), "protos.SubscriberReq");
}

// Spells the names out by hand instead of deriving them from the descriptor, as the test above
// does. The 44 are 17 records and 27 map entry types: 7 under SnapshotWitnessBackup, 19 under
// SnapshotBalanceManager and 1 under SnapshotWitnessChain.
TEST(ChainRegistryTest, SnapshotChainFileRegistersItsFortyFourNames) {
  const std::vector<std::string> order = ChainOrder();
  std::vector<std::string> want = {"protos.SnapshotChain", "protos.SnapshotWitnessBackup"};
  for (const char* e :
       {"BlacklistEntry", "LightNodeEntry", "VoteCommunityEntry", "VoteCommunityListEntry",
        "VoteEntry", "VoteListEntry", "WitnessesMapEntry"}) {
    want.push_back(std::string("protos.SnapshotWitnessBackup.") + e);
  }
  for (const char* r : {"BackupWitness", "VoteScoreArr", "VoteScore", "SnapshotBalanceManager"}) {
    want.push_back(std::string("protos.") + r);
  }
  // Byte order again, so upper case sorts before lower case: AddBlockRewardEntry precedes
  // AddrRewardEntry because 'B' is less than 'r'.
  for (const char* e :
       {"AddBlockNumEntry", "AddBlockRewardEntry", "AddrRewardEntry", "BlockIndexEntry",
        "CommunityMapLightsEntry", "CommunityRewardPoolEntry", "CommunityVoteEntry",
        "DepositCommunityEntry", "DepositFreeGasEntry", "DepositLightEntry", "DepositVoteEntry",
        "DepositWitnessEntry", "LastVoteOpEntry", "NameNetRewardPoolEntry", "OtherDepositEntry",
        "WitnessMapCommunitysEntry", "WitnessRatioEntry", "WitnessRewardPoolEntry",
        "WitnessVoteEntry"}) {
    want.push_back(std::string("protos.SnapshotBalanceManager.") + e);
  }
  for (const char* r :
       {"Addresses", "TxAveGas", "DepositFreeGas", "TxItem", "DepositInfo", "SnapshotWitnessChain",
        "SnapshotWitnessChain.AllWitnessNotGroupEntry", "SnapshotWitnessBigGroup",
        "SnapshotWitnessSmallGroup", "SnapshotGroup", "SnapshotWitness", "SnapshotBlock"}) {
    want.push_back(std::string("protos.") + r);
  }
  ASSERT_EQ(want.size(), 44u);
  auto at = std::find(order.begin(), order.end(), "protos.SnapshotChain");
  // Needs 45 entries from here, the 44 names plus the file entry read at offset 44; the assertion
  // stops the test before the iterators below could run past the end. A name that was not found
  // gives 0 and stops it too.
  ASSERT_GE(order.end() - at, 45);
  EXPECT_EQ(std::vector<std::string>(at, at + 44), want);
  EXPECT_EQ(*(at + 44), "snapshotchain.proto");
}

TEST(ChainRegistryTest, DescriptorsHoldImportsIndexesJsonNamesAndTheService) {
  RegisterRecords();
  for (const std::string& file : kFiles) {
    FileDescriptorProto fd = Parse(file);
    std::vector<std::string> imports(fd.dependency().begin(), fd.dependency().end());
    // Stays empty for a file that matches none of the conditions, which means it must import
    // nothing. That covers txbase.proto, since its name lacks the underscore of the tx_ prefix.
    std::vector<std::string> want;
    if (file == "blockheadandtxs.proto") want = {"blockhead.proto"};
    if (file == "blockheadandtxs_repeated.proto") want = {"blockheadandtxs.proto"};
    if (file.starts_with("tx_")) want = {"txbase.proto"};
    if (file == "snapshot_orderbook.proto") want = {"tx_token_order.proto"};
    EXPECT_EQ(imports, want) << file;
  }
  // The second part of a descriptor is the record's index path within its file, counted from 0
  // over records alone. SnapshotBlock is the last of 17 in its file and so has 16; map entry types
  // take no number of their own at this level.
  EXPECT_EQ(TxBase().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(Vin().Descriptor().second, std::vector<int>{1});
  EXPECT_EQ(Vout().Descriptor().second, std::vector<int>{2});
  EXPECT_EQ(MultsignSet().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(TxMultsignName().Descriptor().second, std::vector<int>{3});
  EXPECT_EQ(SnapshotChain().Descriptor().second, std::vector<int>{0});
  EXPECT_EQ(SnapshotBalanceManager().Descriptor().second, std::vector<int>{5});
  EXPECT_EQ(SnapshotBlock().Descriptor().second, std::vector<int>{16});
  EXPECT_EQ(ContractEventInfoList().Descriptor().second, std::vector<int>{6});
  EXPECT_EQ(EnumDescriptor(ReqType_SUBSCRIBE_CONTRACT_EVENT_INFO).second, std::vector<int>{0});
  // Compares addresses, not content: the record must hand out the file's own descriptor buffer and
  // not a copy of it.
  EXPECT_TRUE(TxBase().Descriptor().first.data() == FileDescriptorTxbase().data());

  FileDescriptorProto txbase = Parse("txbase.proto");
  // field(2) is a position in the descriptor, not a field number. The JSON name keeps its leading
  // capital here, while the one checked in tx_deposit_free_gas.proto starts in lower case.
  EXPECT_EQ(txbase.message_type(0).field(2).json_name(), "VinTotal");
  EXPECT_EQ(txbase.message_type(0).field(3).type_name(), ".protos.Vin");
  FileDescriptorProto gas = Parse("tx_deposit_free_gas.proto");
  EXPECT_EQ(gas.message_type(0).field(2).json_name(), "depositAddress");

  FileDescriptorProto sub = Parse("subscribe.proto");
  ASSERT_EQ(sub.service_size(), 1);
  EXPECT_EQ(sub.service(0).name(), "Subscriber");
  ASSERT_EQ(sub.service(0).method_size(), 1);
  const auto& m = sub.service(0).method(0);
  EXPECT_EQ(m.name(), "EventSub");
  EXPECT_EQ(m.input_type(), ".protos.SubscriberReq");
  EXPECT_EQ(m.output_type(), ".protos.SubscriberResp");
  // One request is answered by a stream of responses.
  EXPECT_TRUE(m.server_streaming());
  EXPECT_FALSE(m.client_streaming());

  EXPECT_EQ(String(ReqType_SUBSCRIBE_CONTRACT_EVENT_INFO), "SUBSCRIBE_CONTRACT_EVENT_INFO");
  // A value without a name prints as its decimal number.
  EXPECT_EQ(String(static_cast<ReqType>(3)), "3");
  // An unset enum field reads as the value numbered 0.
  EXPECT_EQ(ReqHeader().GetReqType(), ReqType_SUBSCRIBE_CONTRACT_EVENT_INFO);
}

// The chain, IM and overlay packages share one registry without a repeated name.
TEST(ChainRegistryTest, AllPackagesRegisterInOneProcess) {
  RegisterRecords();
  wuzoim::protos::RegisterRecords();
  quellnet::protos::RegisterRecords();
  // Calls the chain's registration a second time after the other packages have joined; had it run
  // again, its names would be in the list twice.
  RegisterRecords();
  const std::vector<std::string> all = rt::RegistrationOrder();
  std::set<std::string> unique(all.begin(), all.end());
  // The set drops duplicates, so the sizes agree only if no name was entered twice.
  EXPECT_EQ(unique.size(), all.size());
  EXPECT_NE(rt::FindFile("message.proto"), nullptr);
  EXPECT_NE(rt::FindFile("usermessage.proto"), nullptr);
  EXPECT_NE(rt::NewRecord("protos.SnapshotChain"), nullptr);
}

}  // namespace
}  // namespace wuzo_chain::protos
