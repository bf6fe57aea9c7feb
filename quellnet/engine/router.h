#pragma once

// The handlers of received packets by area and message id, the interceptors run around every
// handler, and the controller a handler gets beside its packet.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quellnet/engine/packet.h"
#include "quellnet/engine/session_store.h"

namespace quellnet::engine {

class Engine;

class Controller {
 public:
  virtual ~Controller() = default;
  virtual std::any GetAttribute(const std::string& name) const = 0;
  virtual Engine& GetNet() const = 0;
  virtual std::pair<SessionPtr, bool> GetSession(std::string_view areaName,
                                                 const std::string& name) const = 0;
  virtual void SetAttribute(const std::string& name, std::any value) = 0;
};

class ControllerImpl final : public Controller {
 public:
  explicit ControllerImpl(Engine& engine) : engine_(engine) {}
  std::any GetAttribute(const std::string& name) const override;
  Engine& GetNet() const override;
  std::pair<SessionPtr, bool> GetSession(std::string_view areaName,
                                         const std::string& name) const override;
  void SetAttribute(const std::string& name, std::any value) override;

 private:
  mutable std::shared_mutex lock_;
  Engine& engine_;
  std::unordered_map<std::string, std::any> attributes_;
};

using MsgHandler = std::function<void(Controller&, Packet)>;

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  // True stops the dispatch of this packet: no handler, no Out.
  virtual bool In(Controller& c, Packet p) = 0;
  virtual void Out(Controller& c, Packet p) = 0;
};

class Router {
 public:
  void AddRouter(std::string_view areaName, uint64_t msgId, MsgHandler handler);
  // An empty function when none is registered.
  MsgHandler GetHandler(std::string_view areaName, uint64_t msgId) const;
  void RemoveHandlers(std::string_view areaName);

 private:
  mutable std::shared_mutex lock_;
  std::map<std::string, std::unordered_map<uint64_t, MsgHandler>, std::less<>> handlersMapping_;
};

class InterceptorProvider {
 public:
  void addInterceptor(std::shared_ptr<Interceptor> itpr);
  std::vector<std::shared_ptr<Interceptor>> getInterceptors() const;

 private:
  mutable std::shared_mutex lock_;
  std::vector<std::shared_ptr<Interceptor>> interceptors_;
};

}  // namespace quellnet::engine
