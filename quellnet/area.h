#pragma once

// One overlay area as a host assembles it: its name, the key store through which the node
// signs, and the node table, message centre, engine and virtual-node manager of the area.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "quellnet/speed.h"

namespace keystore::adapter {
class KeystoreInterface;
}
namespace quellnet::engine {
class Engine;
}
namespace quellnet::message_center {
class MessageCenter;
}
namespace quellnet::nodeStore {
class NodeManager;
}
namespace quellnet::virtual_node {
class VnodeManager;
}

namespace quellnet {

// The library's own version.
inline constexpr int version = 1;

// A password held in memory only. It has no text form, so it cannot end up in a log line or a
// shown record by accident, and its bytes are wiped when it goes.
class Password {
 public:
  Password() = default;
  explicit Password(std::string text) : text_(std::move(text)) {}
  Password(Password&& o) noexcept;
  Password& operator=(Password&& o) noexcept;
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;
  ~Password();

  // For the key store calls that need it.
  std::string_view Reveal() const { return text_; }
  bool Empty() const { return text_.empty(); }

 private:
  void Wipe();
  std::string text_;
};

struct Area {
  std::string AreaName;  // 32 bytes
  std::shared_ptr<keystore::adapter::KeystoreInterface> Keystore;
  Password Pwd;  // goes with Keystore; where it comes from is the host's setting
  std::shared_ptr<nodeStore::NodeManager> NodeManager;
  // Before the centre, which uses it, so that it goes after it.
  std::shared_ptr<engine::Engine> SessionEngine;
  std::shared_ptr<message_center::MessageCenter> MessageCenter;
  std::shared_ptr<virtual_node::VnodeManager> Vm;
  // The reply times this node has measured to its peers.
  std::shared_ptr<SpeedTable> Speeds = std::make_shared<SpeedTable>();

  // The message centre's multicast.
  platform::error::Error SendMulticastMsg(uint64_t msgid,
                                          const std::optional<std::string>& content);
};

}  // namespace quellnet
