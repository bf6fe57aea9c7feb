#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"

namespace quellnet::message_center {

// Addresses and virtual-node addresses are raw byte strings; absent is distinct from empty.
using Address = std::optional<std::string>;

struct MessageHead {
  Address RecvId;
  Address RecvSuperId;
  Address RecvVnode;
  Address Sender;
  Address SenderSuperId;
  Address SenderVnode;
  bool Accurate = false;
  bool OneByOne = false;
  Address RecvProxyId;
  Address SenderProxyId;
  Address SearchVnodeEndId;
  Address SelfVnodeId;  // local only, never put on the wire
  std::string SenderMachineID;
  std::string RecvMachineID;

  // True when both parties' own and super-node addresses are present (empty counts as present).
  bool Check() const;
  // The encoded head record alone (SelfVnodeId is not carried).
  std::string Proto() const;
  // The text view of the head: base58 of each address ("" when absent) and Accurate.
  platform::error::Result<std::string> JSON() const;

  friend bool operator==(const MessageHead&, const MessageHead&) = default;
};

struct MessageBody {
  uint64_t MessageId = 0;
  uint64_t CreateTime = 0;
  uint64_t ReplyTime = 0;
  std::string Hash;
  std::string ReplyHash;
  uint64_t SendRand = 0;
  uint64_t RecvRand = 0;
  std::optional<std::string> Content;

  platform::error::Result<std::string> Proto() const;

  friend bool operator==(const MessageBody&, const MessageBody&) = default;
};

struct Message {
  uint64_t msgid = 0;  // in-memory number of the overlay, not serialised
  std::optional<MessageHead> Head;
  std::optional<MessageBody> Body;
  std::optional<std::string> DataPlus;

  // The operations below need both Head and Body; without them they do nothing (Proto fails).

  // The encoded message record: head and body always written, DataPlus when present.
  platform::error::Result<std::string> Proto() const;
  // Gives a message without a hash its creation data and its hash.
  void BuildHash();
  // Makes the message a reply to the message with these creation time, hash and send number.
  platform::error::Error BuildReplyHash(uint64_t createtime, std::string sendhash,
                                        uint64_t sendrand);
  // Replaces the body by the body encoded in DataPlus, when there is one.
  platform::error::Error ParserContentProto();
};

// Decodes an encoded head record, what a hop's packet data holds; fields that did not travel
// stay absent.
platform::error::Result<MessageHead> DecodeMessageHead(std::string_view bytes);

// Base58 text (Bitcoin alphabet) of bytes: one '1' per leading zero byte, "" for no bytes.
std::string B58Encode(std::string_view bytes);

// Decodes the JSON form of a message (what a log entry's Data holds). The JSON text null gives
// nullopt. Keys match exactly first, then without regard to ASCII case; unknown keys are skipped.
// Byte strings are padded standard base64 (line breaks ignored), numbers unsigned 64-bit
// integers; malformed JSON, bad base64, a number out of range and a value of the wrong type fail.
platform::error::Result<std::optional<Message>> DecodeMessageJSON(std::string_view json);

// Padded standard base64 as the JSON form uses it: '\r' and '\n' are skipped, anything else
// outside the alphabet, a missing pad or data after the pad fails.
platform::error::Result<std::string> DecodeBase64(std::string_view text);
// Padded standard base64, the JSON form's byte strings.
std::string EncodeBase64(std::string_view bytes);

}  // namespace quellnet::message_center
