#include "quellnet/engine/session_store.h"

#include <mutex>

namespace quellnet::engine {

uint64_t sessionStore::nextIndex() {
  std::unique_lock l(lock_);
  while (sessionByIndex_.contains(indexMax_)) indexMax_++;
  return indexMax_++;
}

void sessionStore::appendToNameLocked(const std::string& customName, const SessionPtr& ss) {
  auto& list = customNameStore_[customName];
  if (!list) list = std::make_shared<NameList>();
  list->Add(ss);
}

void sessionStore::removeFromNameLocked(const std::string& customName, uint64_t index) {
  auto it = customNameStore_.find(customName);
  if (it == customNameStore_.end()) return;
  auto entries = it->second->GetAll();
  for (size_t i = 0; i < entries.size(); i++) {
    if (entries[i]->GetIndex() == index) {
      it->second->Remove(i);
      break;
    }
  }
  if (it->second->GetAll().empty()) customNameStore_.erase(it);
}

void sessionStore::addToAreaMap(AreaMap& m, std::string_view areaName, const SessionPtr& ss) {
  std::unique_lock l(lock_);
  auto it = m.find(areaName);
  if (it == m.end()) it = m.emplace(std::string(areaName), AreaMap::mapped_type{}).first;
  it->second.try_emplace(ss->GetIndex(), ss);
}

void sessionStore::addSession(const std::string& customName, const SessionPtr& ss,
                              std::string_view mode, std::string_view areaName) {
  if (mode == "up") {
    addUpSession(areaName, ss);
  } else if (mode == "down") {
    addDownSession(areaName, ss);
  }
  std::unique_lock l(lock_);
  if (sessionByIndex_.try_emplace(ss->GetIndex(), ss).second) appendToNameLocked(customName, ss);
}

void sessionStore::addUpSession(std::string_view areaName, const SessionPtr& ss) {
  addToAreaMap(upSessionByIndex_, areaName, ss);
}

void sessionStore::addDownSession(std::string_view areaName, const SessionPtr& ss) {
  addToAreaMap(downSessionByIndex_, areaName, ss);
}

void sessionStore::addOnlyUpSession(const std::string& customName, const SessionPtr& ss,
                                    std::string_view areaName) {
  addUpSession(areaName, ss);
  std::unique_lock l(lock_);
  appendToNameLocked(customName, ss);
  sessionByIndex_.try_emplace(ss->GetIndex(), ss);
}

void sessionStore::addOnlyDownSession(const std::string& customName, const SessionPtr& ss,
                                      std::string_view areaName) {
  addDownSession(areaName, ss);
  std::unique_lock l(lock_);
  appendToNameLocked(customName, ss);
  sessionByIndex_.try_emplace(ss->GetIndex(), ss);
}

void sessionStore::delNodeUpSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  if (auto it = upSessionByIndex_.find(areaName); it != upSessionByIndex_.end()) {
    it->second.erase(ss.GetIndex());
  }
}

void sessionStore::delNodeDownSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  if (auto it = downSessionByIndex_.find(areaName); it != downSessionByIndex_.end()) {
    it->second.erase(ss.GetIndex());
  }
}

void sessionStore::removeSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  const uint64_t index = ss.GetIndex();
  SessionPtr found;
  if (auto it = sessionByIndex_.find(index); it != sessionByIndex_.end()) found = it->second;
  auto up = upSessionByIndex_.find(areaName);
  if (up != upSessionByIndex_.end()) {
    if (auto it = up->second.find(index); it != up->second.end()) found = it->second;
  }
  auto down = downSessionByIndex_.find(areaName);
  if (down != downSessionByIndex_.end()) {
    if (auto it = down->second.find(index); it != down->second.end()) found = it->second;
  }
  if (!found) return;
  removeFromNameLocked(found->GetName(), index);
  sessionByIndex_.erase(index);
  if (up != upSessionByIndex_.end()) up->second.erase(index);
  if (down != downSessionByIndex_.end()) down->second.erase(index);
}

void sessionStore::removeCustomSession(const Session& ss) {
  std::unique_lock l(lock_);
  removeFromNameLocked(ss.GetName(), ss.GetIndex());
}

void sessionStore::renameSession(uint64_t index, const std::string& customName) {
  std::unique_lock l(lock_);
  auto it = sessionByIndex_.find(index);
  if (it == sessionByIndex_.end()) return;
  SessionPtr ss = it->second;
  const std::string old = ss->GetName();
  if (!customNameStore_.contains(old)) return;
  removeFromNameLocked(old, index);
  appendToNameLocked(customName, ss);
}

std::pair<SessionPtr, bool> sessionStore::getSession(std::string_view areaName,
                                                     const std::string& customName) const {
  std::shared_lock l(lock_);
  auto it = customNameStore_.find(customName);
  if (it == customNameStore_.end()) return {nullptr, false};
  for (const auto& ss : it->second->GetAll()) {
    if (ss->GetAreaName() == areaName) return {ss, true};
  }
  return {nullptr, false};
}

std::pair<std::vector<SessionPtr>, bool> sessionStore::getSessionAll(
    std::string_view areaName, const std::string& customName) const {
  std::shared_lock l(lock_);
  std::vector<SessionPtr> out;
  auto it = customNameStore_.find(customName);
  if (it == customNameStore_.end()) return {out, false};
  for (const auto& ss : it->second->GetAll()) {
    if (ss->GetAreaName() == areaName) out.push_back(ss);
  }
  return {out, true};
}

std::vector<SessionPtr> sessionStore::getAllSession(std::string_view areaName) const {
  std::shared_lock l(lock_);
  std::vector<SessionPtr> out;
  for (const auto& [index, ss] : sessionByIndex_) {
    if (ss->GetAreaName() == areaName) out.push_back(ss);
  }
  return out;
}

std::vector<SessionPtr> sessionStore::listAreaMap(const AreaMap& m,
                                                  std::string_view areaName) const {
  std::shared_lock l(lock_);
  std::vector<SessionPtr> out;
  auto it = m.find(areaName);
  if (it == m.end()) return out;
  for (const auto& [index, ss] : it->second) out.push_back(ss);
  return out;
}

std::vector<SessionPtr> sessionStore::getAllUpSession(std::string_view areaName) const {
  return listAreaMap(upSessionByIndex_, areaName);
}

std::vector<SessionPtr> sessionStore::getAllDownSession(std::string_view areaName) const {
  return listAreaMap(downSessionByIndex_, areaName);
}

int64_t sessionStore::getSessionCnt(std::string_view areaName) const {
  std::shared_lock l(lock_);
  int64_t n = 0;
  for (const auto& [index, ss] : sessionByIndex_) n += ss->GetAreaName() == areaName;
  return n;
}

bool sessionStore::checkInSessionByIndex(const Session& ss) const {
  std::shared_lock l(lock_);
  return sessionByIndex_.contains(ss.GetIndex());
}

std::vector<SessionPtr> sessionStore::allSessions() const {
  std::shared_lock l(lock_);
  std::unordered_map<uint64_t, SessionPtr> all = sessionByIndex_;
  for (const AreaMap* m : {&upSessionByIndex_, &downSessionByIndex_}) {
    for (const auto& [area, inner] : *m) all.insert(inner.begin(), inner.end());
  }
  std::vector<SessionPtr> out;
  for (auto& [index, ss] : all) out.push_back(std::move(ss));
  return out;
}

}  // namespace quellnet::engine
