#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/mongo/bson.h"

namespace morvela::mongo {

// Times of the documents, stored as BSON dates (milliseconds since the Unix epoch).
using Time = std::chrono::sys_time<std::chrono::milliseconds>;

// One single-chat message. Unset optional fields are left out of the stored document.
struct SingleMsg {
  std::optional<platform::mongo::ObjectId> ID{};  // "_id"
  std::string MsgKey{};                           // "msg_key": the conversation key
  int64_t MsgID = 0;                              // "msg_id": id within the conversation
  std::string FromAddr{};                         // "from_addr"
  std::string ToAddr{};                           // "to_addr"
  std::vector<uint8_t> Content{};                 // "content": the serialised chat request
  int8_t MsgType = 0;                             // "msg_type", stored as a 32-bit integer
  int8_t State = 0;                               // "state", stored as a 32-bit integer
  int64_t SendTime = 0;                           // "send_time"
  int64_t ReadTime = 0;                           // "read_time"
  int8_t IsOld = 0;                               // "is_old": 1 marks an imported message
  std::optional<Time> UpdateAt{};                 // "updateAt"
  std::optional<Time> CreateAt{};                 // "createAt"

  friend bool operator==(const SingleMsg&, const SingleMsg&) = default;
};

// One group-chat message.
struct GroupMsg {
  std::optional<platform::mongo::ObjectId> ID{};  // "_id"
  std::string MsgKey{};                           // "msg_key": the group address
  int64_t MsgID = 0;                              // "msg_id"
  std::string FromAddr{};                         // "from_addr"
  std::vector<uint8_t> Content{};                 // "content"
  int8_t MsgType = 0;                             // "msg_type", stored as a 32-bit integer
  int8_t State = 0;                               // "state", stored as a 32-bit integer
  std::string AtList{};                           // "at_list"
  int8_t IsOld = 0;                               // "is_old", stored as a 32-bit integer
  std::optional<Time> UpdateAt{};                 // "updateAt"
  std::optional<Time> CreateAt{};                 // "createAt"

  friend bool operator==(const GroupMsg&, const GroupMsg&) = default;
};

platform::mongo::Bson ToBson(const SingleMsg& m);
platform::mongo::Bson ToBson(const GroupMsg& m);
// Missing fields keep their zero values; numbers are read whatever numeric type the server
// returned them as.
platform::error::Error FromBson(const bson_t* doc, SingleMsg& out);
platform::error::Error FromBson(const bson_t* doc, GroupMsg& out);

}  // namespace morvela::mongo
