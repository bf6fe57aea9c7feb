/*
 * Moves bytes between two in-memory ends and feeds the engines' dial and admit calls with key
 * results filled in directly. A link holds one queue per direction, and both ends share its mutex
 * and condition variable: a change that can free a waiter is made under the mutex and then
 * announced to all. A dial builds the link inside a connector, attaches one end to the client and
 * has the target engine admit the other. The raw variants leave one end to the caller.
 */
#include "quellnet/engine/memnet/memnet.h"

#include <cstring>

#include "keystore/adapter/base58/base58.h"

namespace quellnet::engine::memnet {

using platform::error::Error;
using platform::error::Fail;

std::shared_ptr<Link> Link::New(std::string dialler, std::string acceptor) {
  return std::make_shared<Link>(std::move(dialler), std::move(acceptor));
}

void Link::Cut() {
  {
    std::lock_guard g(mu_);
    cut_ = true;
  }
  changed_.notify_all();
}

void Link::Stall(bool on) {
  {
    std::lock_guard g(mu_);
    stalled_ = on;
  }
  changed_.notify_all();
}

void Link::LimitWriteNow(size_t n) {
  std::lock_guard g(mu_);
  writeNowLimit_ = n;
}

// Blocks until buf is full, taking bytes in pieces as they come. This end's own Close is checked
// first, then a cut, which fails the read even with bytes still queued; a peer's Close shows only
// once the queue is drained. With 3 of 8 wanted bytes queued before that Close, it takes the 3 and
// returns ErrUnexpectedEnd; with none queued, ErrEndOfStream.
Error End::ReadExact(std::span<uint8_t> buf) {
  Link& l = *link_;
  Link::Direction& in = l.dir_[1 - side_];
  size_t got = 0;
  std::unique_lock g(l.mu_);
  while (got < buf.size()) {
    l.changed_.wait(
        g, [&] { return !in.bytes.empty() || in.writerClosed || in.readerClosed || l.cut_; });
    if (in.readerClosed) return ErrClosedHere;
    if (l.cut_) return ErrResetByPeer;
    if (in.bytes.empty()) return got == 0 ? ErrEndOfStream : ErrUnexpectedEnd;
    size_t n = std::min(buf.size() - got, in.bytes.size());
    std::copy_n(in.bytes.begin(), n, buf.begin() + got);
    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(n));
    got += n;
  }
  return {};
}

// The queue has no upper bound, so only a stall makes this wait. Closing this end or cutting the
// link ends the wait with an error.
Error End::WriteAll(std::string_view bytes) {
  Link& l = *link_;
  Link::Direction& out = l.dir_[side_];
  std::unique_lock g(l.mu_);
  l.changed_.wait(g, [&] { return !l.stalled_ || out.writerClosed || l.cut_; });
  if (out.writerClosed) return ErrClosedHere;
  if (l.cut_ || out.readerClosed) return ErrResetByPeer;
  out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
  g.unlock();
  l.changed_.notify_all();
  return {};
}

// Does not wait on a stall but returns 0, which is no error; the caller keeps whatever was not
// taken. With a limit of 5, a 12-byte call queues 5 bytes and returns 5.
platform::error::Result<size_t> End::WriteNow(std::string_view bytes) {
  Link& l = *link_;
  Link::Direction& out = l.dir_[side_];
  std::unique_lock g(l.mu_);
  if (out.writerClosed) return Fail(ErrClosedHere);
  if (l.cut_ || out.readerClosed) return Fail(ErrResetByPeer);
  if (l.stalled_) return size_t{0};
  const size_t n = std::min(bytes.size(), l.writeNowLimit_);
  out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  g.unlock();
  l.changed_.notify_all();
  return n;
}

// Marks both directions: the peer still reads what is queued and then sees the end, while its
// writes fail with ErrResetByPeer.
void End::Close() {
  Link& l = *link_;
  {
    std::lock_guard g(l.mu_);
    l.dir_[side_].writerClosed = true;
    l.dir_[1 - side_].readerClosed = true;
  }
  l.changed_.notify_all();
}

Error End::WriteFrame(uint64_t msgID, std::optional<std::string_view> data,
                      std::optional<std::string_view> dataplus) {
  return WriteAll(*MarshalPacket(msgID, data, dataplus));
}

std::string NodeID(const Engine& e) { return keystore::adapter::base58::Decode(e.name()); }

void Network::Add(const std::string& host, uint32_t port, Engine& e, std::string machineID) {
  std::lock_guard g(mu_);
  // The address finds a dial's target, the engine pointer the dialler's own machine id. Engines
  // are not owned, so they must outlive their use here.
  nodes_[fmt::format("{}:{}", host, port)] = Node{&e, machineID};
  machineOf_[&e] = std::move(machineID);
}

Connector Network::ConnectorTo(Engine& from, std::string_view areaName, const std::string& host,
                               uint32_t port, Peer asSeen, std::any serverParams,
                               std::shared_ptr<Link>* made) {
  // The connector refers to this network, the dialling engine and made without owning them, so all
  // three must still exist when it is called.
  return [this, &from, area = std::string(areaName), host, port, asSeen, serverParams,
          made](Client& c) -> KeyResult {
    Node target{};
    std::string fromMachine;
    {
      std::lock_guard g(mu_);
      auto it = nodes_.find(fmt::format("{}:{}", host, port));
      if (it == nodes_.end()) {
        KeyResult r;
        r.err = Error::New("connection refused");
        return r;
      }
      target = it->second;
      fromMachine = machineOf_[&from];
    }
    auto link = Link::New(from.name(), fmt::format("{}:{}", host, port));
    *made = link;
    c.Attach(std::make_shared<StreamFrameConn>(link->dialler()));
    KeyResult accepted;
    accepted.remoteName = NodeID(from);
    accepted.machineID = fromMachine;
    accepted.params = serverParams;
    Engine* to = target.engine;
    // Admission is a task of the target, so the dial may return before the accepted session can be
    // found there. The captured link keeps the pipe alive until the task runs.
    to->tasks().Start([to, area, accepted, link] {
      to->AdmitConnection(area, accepted, std::make_shared<StreamFrameConn>(link->acceptor()),
                          kTcpRow);
    });
    KeyResult r;
    r.remoteName = NodeID(*to);
    r.machineID = target.machineID;
    r.params = asSeen.params;
    r.connectKey = asSeen.connectKey;
    r.setGodTime = asSeen.setGodTime;
    r.connVer = asSeen.connVer;
    return r;
  };
}

Network::DialResult Network::Dial(Engine& from, std::string_view areaName, const std::string& host,
                                  uint32_t port, const std::string& mode, Peer asSeen,
                                  std::any serverParams) {
  DialResult out{Dialled(DialledItself{}), nullptr};
  Connector connect = ConnectorTo(from, areaName, host, port, std::move(asSeen),
                                  std::move(serverParams), &out.link);
  out.dialled = from.AddClientConnWith(areaName, host, port, false, mode, kTcpRow, connect);
  return out;
}

platform::error::Result<std::pair<std::shared_ptr<Client>, std::any>> Network::DialTwoStep(
    Engine& from, std::string_view areaName, const std::string& host, uint32_t port, Peer asSeen) {
  std::shared_ptr<Link> link;
  Connector connect = ConnectorTo(from, areaName, host, port, std::move(asSeen), {}, &link);
  return from.GetConnectInfoByIpAddrWith(areaName, host, port, kTcpRow, connect);
}

Network::DialResult Network::DialRaw(Engine& from, std::string_view areaName,
                                     const std::string& peerID, const std::string& mode,
                                     Peer peer) {
  // The pipe is made before the engine is asked, so link is set even when the dial fails.
  DialResult out{Dialled(DialledItself{}), Link::New(from.name(), "raw:1")};
  auto link = out.link;
  Connector connect = [&](Client& c) {
    c.Attach(std::make_shared<StreamFrameConn>(link->dialler()));
    KeyResult r;
    r.remoteName = peerID;
    r.machineID = peer.machineID;
    r.params = peer.params;
    r.connectKey = peer.connectKey;
    r.setGodTime = peer.setGodTime;
    r.connVer = peer.connVer;
    return r;
  };
  out.dialled = from.AddClientConnWith(areaName, "raw", 1, false, mode, kTcpRow, connect);
  return out;
}

std::shared_ptr<Link> Network::AcceptRaw(Engine& to, std::string_view areaName,
                                         const std::string& peerID, Peer peer) {
  auto link = Link::New("raw:1", to.name());
  KeyResult key;
  key.remoteName = peerID;
  key.machineID = peer.machineID;
  key.params = peer.params;
  key.setGodTime = peer.setGodTime;
  key.connVer = peer.connVer;
  // Called on the caller's thread rather than in a task, so the tests look the session up as soon
  // as AcceptRaw returns.
  to.AdmitConnection(std::string(areaName), key,
                     std::make_shared<StreamFrameConn>(link->acceptor()), kTcpRow);
  return link;
}

}  // namespace quellnet::engine::memnet
