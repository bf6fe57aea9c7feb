#pragma once

// Virtual-node identities: a node takes further places in the id space, each named by (node id,
// index) and carrying a vnode id derived from the pair. Index 0 is the node itself.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "quellnet/nodeStore/address.h"
#include "utils/clock.h"

namespace quellnet::virtual_node {

using nodeStore::AddressNet;
// A vnode id: 32 bytes for every id derived here, compared byte by byte.
using AddressNetExtend = std::string;

inline constexpr uint64_t max_vnode_index = 100'000'000;

struct Vnodeinfo {
  AddressNet Nid;
  uint64_t Index = 0;
  AddressNetExtend Vid;

  // Whether Vid is the id derived from Nid and Index.
  bool Check() const;
  platform::error::Result<std::string> Proto() const;
  friend bool operator==(const Vnodeinfo&, const Vnodeinfo&) = default;
};

// A vnode identity with the endpoint of its node.
struct VnodeinfoS {
  AddressNet Nid;
  uint64_t Index = 0;
  AddressNetExtend Vid;
  std::string Addr;
  uint64_t TcpPort = 0;
  uint64_t QuicPort = 0;
  uint64_t WsPort = 0;
  friend bool operator==(const VnodeinfoS&, const VnodeinfoS&) = default;
};

// One pair of a search list; a pair that names no target has an all-empty Target.
struct FindVnodeVO {
  Vnodeinfo Self;
  Vnodeinfo Target;

  // Both parts are always written, so an empty Target still takes its two bytes.
  platform::error::Result<std::string> Proto() const;
};

// The vnode id of (nid, index); nothing above max_vnode_index.
std::optional<AddressNetExtend> DeriveVid(uint64_t index, std::string_view nid);
// Null above max_vnode_index.
std::shared_ptr<Vnodeinfo> BuildNodeinfo(uint64_t index, const AddressNet& nid);

// The base58 text of the id's bytes, not memoised: vnode ids are not shown often enough.
std::string B58String(std::string_view vid);

// A client vnode with the time of its last refresh, taken from the given clock.
class VnodeinfoTimeout : public Vnodeinfo {
 public:
  VnodeinfoTimeout(const Vnodeinfo& v, utils::Clock& clock);
  VnodeinfoTimeout(const VnodeinfoTimeout& o)
      : Vnodeinfo(o), clock_(o.clock_), timeout_(o.timeout_.load()) {}

  void FlashTime() { timeout_ = clock_->Now(); }
  // Equal counts as expired.
  bool CheckTimeout(std::chrono::nanoseconds d) const {
    return clock_->Now() - timeout_.load() >= d;
  }
  std::chrono::system_clock::time_point Timeout() const { return timeout_.load(); }

 private:
  utils::Clock* clock_;
  std::atomic<std::chrono::system_clock::time_point> timeout_;
};

std::shared_ptr<VnodeinfoTimeout> CreateVnodeinfoTimeout(
    const Vnodeinfo& v, utils::Clock& clock = utils::Clock::Real());

// Blocks until the host's own start-up discovery has settled.
class AutonomyFinish {
 public:
  virtual ~AutonomyFinish() = default;
  virtual void WaitAutonomyFinish() = 0;
};

// JSON forms with the keys "nid", "index", "vid" (and "addr", "tcpport", "quicport", "wsport"):
// byte fields as padded standard base64, null when empty.
std::string VnodeinfoJSON(const Vnodeinfo& v);
std::string VnodeinfoSJSON(const VnodeinfoS& v);
platform::error::Result<Vnodeinfo> VnodeinfoFromJSON(std::string_view json);
platform::error::Result<VnodeinfoS> VnodeinfoSFromJSON(std::string_view json);

}  // namespace quellnet::virtual_node
