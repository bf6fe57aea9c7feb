#pragma once

// An in-memory network for engines of one process: a dial pairs an outgoing and an accepted
// session over a duplex byte pipe, in place of a transport's Connect and accepting handshake,
// and then runs the engines' real filing steps. A test may take either end raw, cut a link (the
// peer resets) or stall it (writes wait, as at a full peer).

#include <any>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "quellnet/engine/engine.h"

namespace quellnet::engine::memnet {

class Link;

// One end of a link; it keeps its link alive.
class End final : public ByteStream {
 public:
  platform::error::Error ReadExact(std::span<uint8_t> buf) override;
  platform::error::Error WriteAll(std::string_view bytes) override;
  bool CanWriteNow() const override { return true; }
  platform::error::Result<size_t> WriteNow(std::string_view bytes) override;
  void SetDeadline(std::optional<Clock::time_point>) override {}
  void Close() override;
  std::string RemoteAddr() const override { return remote_; }

  // What a test on a raw end uses.
  platform::error::Result<Packet> ReadPacket() { return RecvPackage(*this); }
  platform::error::Error WriteFrame(uint64_t msgID, std::optional<std::string_view> data = {},
                                    std::optional<std::string_view> dataplus = {});

 private:
  friend class Link;
  End(Link* link, int side, std::string remote)
      : link_(link), side_(side), remote_(std::move(remote)) {}
  Link* const link_;
  const int side_;  // 0: the dialling end, 1: the accepting end
  const std::string remote_;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  static std::shared_ptr<Link> New(std::string dialler, std::string acceptor);

  // Both ends fail from now on as at a peer's reset.
  void Cut();
  // While stalled, writes at either end wait.
  void Stall(bool on);
  // A write that must not wait takes at most n bytes (none while stalled), as at a socket with
  // little room.
  void LimitWriteNow(size_t n);

  std::shared_ptr<End> dialler() { return {shared_from_this(), &ends_[0]}; }
  std::shared_ptr<End> acceptor() { return {shared_from_this(), &ends_[1]}; }

  Link(std::string dialler, std::string acceptor)
      : ends_{End(this, 0, std::move(acceptor)), End(this, 1, std::move(dialler))} {}

 private:
  friend class End;
  End ends_[2];
  struct Direction {
    std::deque<char> bytes;
    bool writerClosed = false;
    bool readerClosed = false;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  Direction dir_[2];  // dir_[i]: written by end i, read by the other
  bool cut_ = false;
  bool stalled_ = false;
  size_t writeNowLimit_ = SIZE_MAX;
};

// What the accepting handshake would have learned of the dialling peer, and the reverse.
struct Peer {
  std::string machineID;
  std::any params;
  std::string connectKey;
  int64_t setGodTime = 0;
  int64_t connVer = 0;
};

// The node id bytes of an engine's base58 name.
std::string NodeID(const Engine& e);

class Network {
 public:
  // Engines reachable at host:port, with the machine id their peers learn.
  void Add(const std::string& host, uint32_t port, Engine& e, std::string machineID);

  struct DialResult {
    platform::error::Result<Dialled> dialled;
    std::shared_ptr<Link> link;  // null when no pipe was made
  };
  // `from` dials host:port in the area with the mode; the engine there admits the connection in
  // a task of its own. The dialling side learns the target's id and machine id and the
  // params and connect key of `asSeen`; the target learns from's id and machine id and
  // asSeen's serverParams.
  DialResult Dial(Engine& from, std::string_view areaName, const std::string& host, uint32_t port,
                  const std::string& mode, Peer asSeen = {}, std::any serverParams = {});
  // The two-step form of Dial.
  platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> DialTwoStep(
      Engine& from, std::string_view areaName, const std::string& host, uint32_t port,
      Peer asSeen = {});

  // `from` dials a test that holds the accepting end raw and presents itself as `peerID`.
  DialResult DialRaw(Engine& from, std::string_view areaName, const std::string& peerID,
                     const std::string& mode, Peer peer = {});
  // A test that holds the dialling end raw, as `peerID`, is admitted by `to`.
  std::shared_ptr<Link> AcceptRaw(Engine& to, std::string_view areaName, const std::string& peerID,
                                  Peer peer = {});

 private:
  struct Node {
    Engine* engine;
    std::string machineID;
  };
  Connector ConnectorTo(Engine& from, std::string_view areaName, const std::string& host,
                        uint32_t port, Peer asSeen, std::any serverParams,
                        std::shared_ptr<Link>* made);

  std::mutex mu_;
  std::map<std::string, Node> nodes_;
  std::map<const Engine*, std::string> machineOf_;
};

}  // namespace quellnet::engine::memnet
