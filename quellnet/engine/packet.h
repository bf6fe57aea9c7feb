#pragma once

// The frame every session carries: an 8-byte little-endian length L, then the encoding of one
// packet record; the frame writer; the readers over a byte stream and over one message.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "quellnet/engine/conn.h"

namespace quellnet::engine {

class Session;

inline constexpr uint64_t MSGID_heartbeat = 0;
inline constexpr uint64_t max_size = uint64_t{1} << 30;

extern const platform::error::Error ErrPacketSizeTooBig;  // "packet size too big"
extern const platform::error::Error ErrShortMessage;      // a message without its length field

// A received packet, as handlers and interceptors get it.
struct Packet {
  uint64_t MsgID = 0;
  uint64_t Size = 0;  // the frame's length field as read
  std::string Data;
  std::string Dataplus;
  std::shared_ptr<quellnet::engine::Session> Session;  // set before dispatch
};

// L from a frame's 8-byte length field; ErrPacketSizeTooBig above max_size.
platform::error::Result<uint64_t> FrameLength(const void* field);

// L as 8 bytes little-endian, then the record built from the three values.
platform::error::Result<std::string> MarshalPacket(uint64_t msgID,
                                                   std::optional<std::string_view> data,
                                                   std::optional<std::string_view> dataplus);

// Exactly length bytes. The buffer grows with what arrives (64 KiB, then doubling), so a length
// announced by a peer reserves nothing it does not send.
platform::error::Result<std::string> ReadFull(uint64_t length, ByteStream& stream);

// The next frame of a byte stream (TCP, a QUIC stream).
platform::error::Result<Packet> RecvPackage(ByteStream& stream);

// The frame that one whole message holds (WebSocket); the rest after the length field is
// decoded whatever the length says.
platform::error::Result<Packet> RecvWsPackage(std::string_view message);
// As RecvWsPackage, taking the message: when its record has the frame writer's layout and Data is
// its larger payload, the message's own buffer becomes Data, cut to it where it lies.
platform::error::Result<Packet> RecvWsPackageTaking(std::string message);

// The heartbeat frame: Data holds the area version when it is not 0.
std::string HeartbeatFrame(uint32_t version);
// The area version a heartbeat's Data carries (0 for fewer than 4 bytes).
uint32_t HeartbeatVersion(std::string_view data);

}  // namespace quellnet::engine
