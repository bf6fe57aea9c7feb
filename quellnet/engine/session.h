#pragma once

// A session: one live connection to one peer inside one area, whatever its transport and
// whichever side dialled.

#include <any>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error/error.h"
#include "quellnet/engine/send_waiter.h"

namespace quellnet::engine {

inline constexpr uint8_t CONN_TYPE_TCP = 0;
inline constexpr uint8_t CONN_TYPE_QUIC = 1;
inline constexpr uint8_t CONN_TYPE_WS = 2;

class Session {
 public:
  virtual ~Session() = default;

  virtual void Close() = 0;
  // The attribute, or an empty value when absent.
  virtual std::any Get(const std::string& name) const = 0;
  virtual std::string GetAreaName() const = 0;
  virtual std::string GetConnType() const = 0;
  virtual int64_t GetConnVer() const = 0;
  virtual uint64_t GetIndex() const = 0;
  virtual std::string GetMachineID() const = 0;
  // The peer's node id bytes held as text.
  virtual std::string GetName() const = 0;
  virtual std::string GetRemoteHost() const = 0;
  virtual int64_t GetSetGodTime() const = 0;
  // A timeout of 0 means the send queue's default (10 s).
  virtual platform::error::Error Send(uint64_t msgID, std::optional<std::string_view> data,
                                      std::optional<std::string_view> dataplus,
                                      std::chrono::nanoseconds timeout) = 0;
  // Send without waiting: the frame takes its place in the session's order at once and its
  // result goes to the waiter (dropped without one). The waiter must be waited on. This default,
  // for sessions without a queue of their own, sends in the caller.
  virtual void SendQueued(uint64_t msgID, std::optional<std::string_view> data,
                          std::optional<std::string_view> dataplus,
                          std::chrono::nanoseconds timeout,
                          const std::shared_ptr<SendWaiter>& waiter);
  virtual void Set(const std::string& name, std::any value) = 0;
  virtual void SetName(const std::string& name) = 0;
};

// The part every session record shares.
class sessionBase : public Session {
 public:
  sessionBase(std::string areaName, uint8_t connType)
      : areaName_(std::move(areaName)), connType_(connType) {}

  void Close() override {}
  std::any Get(const std::string& name) const override;
  void Set(const std::string& name, std::any value) override;
  std::string GetName() const override;
  void SetName(const std::string& name) override;
  std::string GetConnType() const override;
  std::string GetAreaName() const override { return areaName_; }
  std::string GetMachineID() const override;
  int64_t GetSetGodTime() const override;
  int64_t GetConnVer() const override;

  // What the handshake learned of the peer.
  void SetPeer(std::string machineID, int64_t setGodTime, int64_t connVer);

 protected:
  void SetBaseName(const std::string& name);

 private:
  mutable std::mutex mu_;
  std::string name_;
  std::unordered_map<std::string, std::any> attrbutes_;
  std::string machineID_;
  const std::string areaName_;
  int64_t setGodTime_ = 0;
  const uint8_t connType_;
  int64_t connVer_ = 0;
};

}  // namespace quellnet::engine
