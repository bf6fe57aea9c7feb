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
  if (rec.Data) p.Data = std::move(*rec.Data);
  if (rec.Dataplus) p.Dataplus = std::move(*rec.Dataplus);
  return p;
}

}  // namespace

// The packet record's encoding written straight into the frame, so that each payload is copied
// once: field 1 (MsgID) when not 0, fields 2 and 3 (Data, Dataplus) when not empty.
Result<std::string> MarshalPacket(uint64_t msgID, std::optional<std::string_view> data,
                                  std::optional<std::string_view> dataplus) {
  const std::string_view d = data.value_or(std::string_view());
  const std::string_view dp = dataplus.value_or(std::string_view());
  auto varintSize = [](uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) n++;
    return n;
  };
  auto bytesSize = [&](std::string_view b) {
    return b.empty() ? 0 : 1 + varintSize(b.size()) + b.size();
  };
  const uint64_t size = (msgID != 0 ? 1 + varintSize(msgID) : 0) + bytesSize(d) + bytesSize(dp);
  std::string frame;
  const size_t length = static_cast<size_t>(8 + size);
  // The size it returns, not the one it is given: that can be the capacity.
  frame.resize_and_overwrite(length, [&](char* out, size_t) {
    for (int i = 0; i < 8; i++) *out++ = static_cast<char>(size >> (8 * i));
    auto varint = [&](uint64_t v) {
      for (; v >= 0x80; v >>= 7) *out++ = static_cast<char>(v | 0x80);
      *out++ = static_cast<char>(v);
    };
    if (msgID != 0) {
      *out++ = 0x08;
      varint(msgID);
    }
    for (auto [tag, b] : {std::pair{'\x12', d}, std::pair{'\x1a', dp}}) {
      if (b.empty()) continue;
      *out++ = tag;
      varint(b.size());
      out = std::copy(b.begin(), b.end(), out);
    }
    return length;
  });
  return frame;
}

Result<std::string> ReadFull(uint64_t length, ByteStream& stream) {
  std::string buf;
  uint64_t have = 0;
  while (have < length) {
    const uint64_t want = std::min(length, std::max(kFirstChunk, have * 2));
    // The read fills what it grows by: no zeros written first.
    const size_t grown = static_cast<size_t>(want);
    buf.resize_and_overwrite(grown, [grown](char*, size_t) { return grown; });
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
