/*
 * Keeps the handlers that packets are dispatched to, the interceptors and the attributes that
 * handlers share. Each class guards its own containers with its own shared mutex, which readers
 * share and writers hold alone. Lookups return copies, so a caller runs a handler or walks the
 * interceptors without the lock, and a change made meanwhile does not reach the copy.
 */
#include "quellnet/engine/router.h"

#include <mutex>

#include "quellnet/engine/engine.h"
#include "quellnet/engine/log.h"

namespace quellnet::engine {

std::any ControllerImpl::GetAttribute(const std::string& name) const {
  std::shared_lock l(lock_);
  auto it = attributes_.find(name);
  return it == attributes_.end() ? std::any() : it->second;
}

Engine& ControllerImpl::GetNet() const { return engine_; }

std::pair<SessionPtr, bool> ControllerImpl::GetSession(std::string_view areaName,
                                                       const std::string& name) const {
  std::shared_lock l(lock_);
  return engine_.GetSession(areaName, name);
}

void ControllerImpl::SetAttribute(const std::string& name, std::any value) {
  std::unique_lock l(lock_);
  attributes_[name] = std::move(value);
}

void Router::AddRouter(std::string_view areaName, uint64_t msgId, MsgHandler handler) {
  std::unique_lock l(lock_);
  auto it = handlersMapping_.find(areaName);
  if (it == handlersMapping_.end()) {
    it = handlersMapping_.emplace(std::string(areaName), decltype(it->second){}).first;
  } else if (it->second.contains(msgId)) {
    // Only logged: the later handler still replaces the earlier one below.
    if (LeveledLogger* log = Log()) log->Error("protocol number [%d] covered!", msgId);
  }
  it->second[msgId] = std::move(handler);
}

MsgHandler Router::GetHandler(std::string_view areaName, uint64_t msgId) const {
  std::shared_lock l(lock_);
  auto it = handlersMapping_.find(areaName);
  if (it == handlersMapping_.end()) return {};
  // An unknown area and an unknown id both give an empty function, which throws when called, so
  // callers must test it first.
  auto h = it->second.find(msgId);
  return h == it->second.end() ? MsgHandler() : h->second;
}

void Router::RemoveHandlers(std::string_view areaName) {
  std::unique_lock l(lock_);
  // Erased by iterator, as std::map has no erase by string_view before C++23.
  if (auto it = handlersMapping_.find(areaName); it != handlersMapping_.end()) {
    handlersMapping_.erase(it);
  }
}

void InterceptorProvider::addInterceptor(std::shared_ptr<Interceptor> itpr) {
  std::unique_lock l(lock_);
  interceptors_.push_back(std::move(itpr));
}

std::vector<std::shared_ptr<Interceptor>> InterceptorProvider::getInterceptors() const {
  std::shared_lock l(lock_);
  return interceptors_;
}

}  // namespace quellnet::engine
