#pragma once

// The in-memory form of one user-to-user (or user-to-group) message of the IM service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "quellnet/nodeStore/address.h"
#include "wuzoim/protos/usermessage.rec.h"

namespace wuzoim::bean {

using quellnet::nodeStore::AddressNet;

inline constexpr int BackupMsg = 1;
inline constexpr int BackupKV = 2;

struct GsMember {
  std::string Addr;
  std::string UpdateGs;
  std::string ToPuk;
};

struct GsModel {
  std::vector<GsMember> Updates;
  std::string KeepGs;
  int64_t Ver = 0;  // always the message's GsVer
};

struct UserMessage {
  AddressNet From;
  AddressNet To;
  std::string EDPuk;  // the sender's Ed25519 public key
  std::string CurPuk;
  std::string Sign;  // Ed25519 signature
  uint64_t Version = 0;
  std::string Content;
  uint64_t Time = 0;
  std::string EncryptToken;
  std::string AdminCurPuk;
  int64_t MsgType = 0;
  int64_t MemberVersion = 0;
  std::string ProxyId;
  int64_t ClientTime = 0;
  uint64_t Hash = 0;
  std::string RawContent;
  std::string MachineId;
  bool IsNotSign = false;
  std::string GroupId;
  std::string MsgContent;  // never read from nor written to the record
  std::string Cmd;
  std::string Data;
  std::shared_ptr<const protos::BindDomainList> DomainList;
  int64_t GsVer = 0;
  std::optional<bean::GsModel> GsModel;
  std::shared_ptr<const protos::Extend> Ext;
  int64_t GroupVersion = 0;

  // The encoded record. Content goes into raw_content as well; RawContent is not written.
  platform::error::Result<std::string> Proto() const;
  // The encoding of the signed fields only.
  std::string SignProto() const;
  // Whether Sign is EDPuk's signature over SignProto with Sign left out.
  bool Verify_UserMsg() const;
  // From, To, EDPuk, CurPuk, Sign, Version, Content and Time one after the other, numbers as
  // 8 little-endian bytes.
  std::string Serialize() const;
  // Serialize; taken while Sign is empty, these are the bytes a signer signs.
  std::string GetSign() const;
  // Whether Sign is EDPuk's signature over Serialize with Sign left out.
  bool CheckSign() const;
  // The address of EDPuk.
  AddressNet GetFromAddr() const;
};

}  // namespace wuzoim::bean
