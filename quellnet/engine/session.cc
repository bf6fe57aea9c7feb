/*
 * Gives sessions their shared record of name, attributes and handshake data, kept under one mutex,
 * and a default SendQueued built on the blocking Send.
 */
#include "quellnet/engine/session.h"

namespace quellnet::engine {

void Session::SendQueued(uint64_t msgID, std::optional<std::string_view> data,
                         std::optional<std::string_view> dataplus, std::chrono::nanoseconds timeout,
                         const std::shared_ptr<SendWaiter>& waiter) {
  platform::error::Error err = Send(msgID, data, dataplus, timeout);
  if (!waiter) return;
  // Send has already returned, so a deadline of now adds no waiting and cannot shorten a later
  // one. Expect comes before Post, or got_ could run ahead of expected_ and end the wait while
  // other frames are still out.
  waiter->Expect(std::chrono::steady_clock::now());
  waiter->Post(err);
}

std::any sessionBase::Get(const std::string& name) const {
  std::lock_guard l(mu_);
  auto it = attrbutes_.find(name);
  // The value is copied out under the lock, so a later Set does not change what the caller holds.
  return it == attrbutes_.end() ? std::any() : it->second;
}

void sessionBase::Set(const std::string& name, std::any value) {
  std::lock_guard l(mu_);
  attrbutes_[name] = std::move(value);
}

std::string sessionBase::GetName() const {
  std::lock_guard l(mu_);
  return name_;
}

void sessionBase::SetName(const std::string& name) { SetBaseName(name); }

// Not virtual, so a derived constructor can set the first name through it.
void sessionBase::SetBaseName(const std::string& name) {
  std::lock_guard l(mu_);
  name_ = name;
}

std::string sessionBase::GetConnType() const {
  switch (connType_) {
    case CONN_TYPE_TCP:
      return "TCP";
    case CONN_TYPE_QUIC:
      return "QUIC";
    case CONN_TYPE_WS:
      return "Websocket";
  }
  return "UNKNOWN";
}

std::string sessionBase::GetMachineID() const {
  std::lock_guard l(mu_);
  return machineID_;
}

int64_t sessionBase::GetSetGodTime() const {
  std::lock_guard l(mu_);
  return setGodTime_;
}

int64_t sessionBase::GetConnVer() const {
  std::lock_guard l(mu_);
  return connVer_;
}

void sessionBase::SetPeer(std::string machineID, int64_t setGodTime, int64_t connVer) {
  std::lock_guard l(mu_);
  machineID_ = std::move(machineID);
  setGodTime_ = setGodTime;
  connVer_ = connVer;
}

}  // namespace quellnet::engine
