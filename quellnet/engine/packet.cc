#include "quellnet/engine/packet.h"

#include <algorithm>

#include "quellnet/engine/log.h"
#include "quellnet/engine/protos/packet.rec.h"
#include "quellnet/engine/utils_bridge.h"

namespace quellnet::engine {

using platform::error::Error;
using platform::error::Fail;
using platform::error::Result;

const Error ErrEndOfStream = Error::New("EOF");
const Error ErrUnexpectedEnd = Error::New("unexpected EOF");
const Error ErrClosedHere = Error::New("use of closed network connection");
const Error ErrResetByPeer = Error::New("connection reset by peer");
const Error ErrAbortedHere = Error::New("connection aborted locally");

const Error ErrPacketSizeTooBig = Error::New("packet size too big");
const Error ErrShortMessage = Error::New("message shorter than the 8-byte length field");

namespace {

constexpr uint64_t kFirstChunk = 64 * 1024;

uint64_t LittleEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

Result<Packet> Decode(uint64_t size, std::string_view body) {
  protos::Packet rec;
  if (Error err = rec.Unmarshal(body)) {
    if (LeveledLogger* l = Log()) l->Error("recv packet proto unmarshal error:%s", err.Text());
    return Fail(err);
  }
  Packet p;
  p.MsgID = rec.MsgID;
  p.Size = size;
  p.Data = rec.GetData();
  p.Dataplus = rec.GetDataplus();
  return p;
}

}  // namespace

Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                  std::optional<std::string_view> dataplus) {
  protos::Packet rec;
  rec.MsgID = msgID;
  if (data && !data->empty()) rec.Data = std::string(*data);
  if (dataplus && !dataplus->empty()) rec.Dataplus = std::string(*dataplus);
  const uint64_t size = static_cast<uint64_t>(rec.Size());
  std::string frame(8 + size, '\0');
  for (int i = 0; i < 8; i++) frame[i] = static_cast<char>(size >> (8 * i));
  auto n = rec.MarshalTo(
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(frame.data()) + 8, static_cast<size_t>(size)));
  if (!n) return Fail(n.error());
  return frame;
}

Result<std::string> ReadFull(uint64_t length, ByteStream& stream) {
  std::string buf;
  uint64_t have = 0;
  while (have < length) {
    const uint64_t want = std::min(length, std::max(kFirstChunk, have * 2));
    buf.resize(static_cast<size_t>(want));
    Error err = stream.ReadExact(
        std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()) + have, want - have));
    if (err) {
      // An end between two pieces is still inside the body.
      if (have > 0 && err == ErrEndOfStream) return Fail(ErrUnexpectedEnd);
      return Fail(err);
    }
    have = want;
  }
  return buf;
}

Result<Packet> RecvPackage(ByteStream& stream) {
  uint8_t head[8];
  if (Error err = stream.ReadExact(head)) return Fail(err);
  const uint64_t size = LittleEndian64(head);
  if (size > max_size) return Fail(ErrPacketSizeTooBig);
  auto body = ReadFull(size, stream);
  if (!body) return Fail(body.error());
  return Decode(size, *body);
}

Result<Packet> RecvWsPackage(std::string_view message) {
  if (message.size() < 8) return Fail(ErrShortMessage);
  const uint64_t size = LittleEndian64(reinterpret_cast<const uint8_t*>(message.data()));
  if (size > max_size) return Fail(ErrPacketSizeTooBig);
  return Decode(size, message.substr(8));
}

std::string HeartbeatFrame(uint32_t version) {
  std::optional<std::string> data;
  if (version != 0) data = Uint32ToBytes(version);
  return *MarshalPacket(MSGID_heartbeat, data, std::nullopt);
}

uint32_t HeartbeatVersion(std::string_view data) { return BytesToUint32(data); }

}  // namespace quellnet::engine
