/*
 * Files sessions in four places: by index, by name, and in an up and a down ring per area. Writers
 * take lock_ exclusively and readers share it; the Locked helpers expect the caller to hold it
 * already. Two derived tables, the count per area and the joined ring names, are updated within
 * the same lock hold as the map they follow. Name lists are found through the session's current
 * name, so a rename must reach the store before the session itself changes.
 */
#include "quellnet/engine/session_store.h"

#include <mutex>

namespace quellnet::engine {

uint64_t sessionStore::nextIndex() {
  // Steps over indexes already filed, then past the one handed out: with indexMax_ at 5 and both 5
  // and 6 filed, it returns 7 and leaves 8. Nothing is filed here, yet the number is not given out
  // again.
  std::unique_lock l(lock_);
  while (sessionByIndex_.contains(indexMax_)) indexMax_++;
  return indexMax_++;
}

// Does not look for duplicates: a session added twice has two entries and needs two removals.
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

// Takes lock_ itself, so it must not be called with the lock held. An index already in the ring
// keeps its entry and causes no rebuild.
void sessionStore::addToAreaMap(AreaMap& m, std::string_view areaName, const SessionPtr& ss) {
  std::unique_lock l(lock_);
  auto it = m.find(areaName);
  if (it == m.end()) it = m.emplace(std::string(areaName), AreaMap::mapped_type{}).first;
  if (it->second.try_emplace(ss->GetIndex(), ss).second) refreshDownUpLocked(areaName);
}

// Counts under the session's own area, not the area name passed to the add and remove calls. An
// area that falls to 0 loses its entry, which getSessionCnt reads as 0.
void sessionStore::countLocked(const Session& ss, int64_t by) {
  const std::string area = ss.GetAreaName();
  auto it = countByArea_.find(area);
  if (it == countByArea_.end()) it = countByArea_.emplace(area, 0).first;
  it->second += by;
  if (it->second == 0) countByArea_.erase(it);
}

void sessionStore::refreshDownUpLocked(std::string_view areaName,
                                       const std::pair<uint64_t, const std::string*>& renamed) {
  // A new list is built and swapped in, never edited in place, so a reader still holding the old
  // pointer keeps an unchanged list. A session in both rings appears twice.
  auto names = std::make_shared<std::vector<std::string>>();
  for (const AreaMap* m : {&downSessionByIndex_, &upSessionByIndex_}) {
    auto it = m->find(areaName);
    if (it == m->end()) continue;
    for (const auto& [index, ss] : it->second) {
      names->push_back(renamed.second && index == renamed.first ? *renamed.second : ss->GetName());
    }
  }
  auto it = downUp_.find(areaName);
  if (names->empty()) {
    if (it != downUp_.end()) downUp_.erase(it);
  } else if (it == downUp_.end()) {
    downUp_.emplace(std::string(areaName), std::move(names));
  } else {
    it->second = std::move(names);
  }
}

void sessionStore::addSession(const std::string& customName, const SessionPtr& ss,
                              std::string_view mode, std::string_view areaName) {
  // The ring entry is made under a separate lock hold, so a reader may see the session in its ring
  // shortly before it can be found by index or name. Any other mode, such as an empty one, files
  // it in no ring.
  if (mode == "up") {
    addUpSession(areaName, ss);
  } else if (mode == "down") {
    addDownSession(areaName, ss);
  }
  std::unique_lock l(lock_);
  // The name is added only with a new index, so filing a session again, even under another name,
  // leaves the name lists alone.
  if (sessionByIndex_.try_emplace(ss->GetIndex(), ss).second) {
    appendToNameLocked(customName, ss);
    countLocked(*ss, 1);
  }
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
  // Unlike addSession, the name entry is added on each call; the count still grows only when the
  // index is new.
  appendToNameLocked(customName, ss);
  if (sessionByIndex_.try_emplace(ss->GetIndex(), ss).second) countLocked(*ss, 1);
}

void sessionStore::addOnlyDownSession(const std::string& customName, const SessionPtr& ss,
                                      std::string_view areaName) {
  addDownSession(areaName, ss);
  std::unique_lock l(lock_);
  appendToNameLocked(customName, ss);
  if (sessionByIndex_.try_emplace(ss->GetIndex(), ss).second) countLocked(*ss, 1);
}

// Leaves the index, the name list and the count as they are; the session merely drops out of the
// up ring.
void sessionStore::delNodeUpSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  if (auto it = upSessionByIndex_.find(areaName); it != upSessionByIndex_.end()) {
    if (it->second.erase(ss.GetIndex())) refreshDownUpLocked(areaName);
  }
}

void sessionStore::delNodeDownSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  if (auto it = downSessionByIndex_.find(areaName); it != downSessionByIndex_.end()) {
    if (it->second.erase(ss.GetIndex())) refreshDownUpLocked(areaName);
  }
}

void sessionStore::removeSession(std::string_view areaName, const Session& ss) {
  std::unique_lock l(lock_);
  const uint64_t index = ss.GetIndex();
  // The session may be filed in a ring alone, so all three maps are searched before giving up. The
  // stored pointer also keeps it alive while its entries are erased.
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
  // Takes out one entry of the session's current name; a session added twice under that name keeps
  // the other.
  removeFromNameLocked(found->GetName(), index);
  if (auto it = sessionByIndex_.find(index); it != sessionByIndex_.end()) {
    countLocked(*it->second, -1);
    sessionByIndex_.erase(it);
  }
  // Both rings are cleared first, so the joined names are rebuilt at most once.
  bool ring = false;
  if (up != upSessionByIndex_.end()) ring |= up->second.erase(index) > 0;
  if (down != downSessionByIndex_.end()) ring |= down->second.erase(index) > 0;
  if (ring) refreshDownUpLocked(areaName);
}

void sessionStore::removeCustomSession(const Session& ss) {
  std::unique_lock l(lock_);
  removeFromNameLocked(ss.GetName(), ss.GetIndex());
}

// Must run before the session's own SetName: the old list is found through GetName. If no list has
// that old name, nothing changes and the new name is not filed either.
void sessionStore::renameSession(uint64_t index, const std::string& customName) {
  std::unique_lock l(lock_);
  auto it = sessionByIndex_.find(index);
  if (it == sessionByIndex_.end()) return;
  SessionPtr ss = it->second;
  const std::string old = ss->GetName();
  if (!customNameStore_.contains(old)) return;
  removeFromNameLocked(old, index);
  appendToNameLocked(customName, ss);
  // The session takes the name only after this returns.
  for (const AreaMap* m : {&upSessionByIndex_, &downSessionByIndex_}) {
    for (const auto& [area, inner] : *m) {
      // GetName still returns the old name here, so the new one is passed in for this index. The
      // rebuild touches downUp_ alone, so the loops over the ring maps stay valid.
      if (inner.contains(index)) refreshDownUpLocked(area, {index, &customName});
    }
  }
}

// One name may have sessions in several areas, so the list is searched for the first one in the
// area asked for.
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
  // True says that the name has a list in some area; the result can still be empty for this one.
  return {out, true};
}

std::vector<SessionPtr> sessionStore::getAllSession(std::string_view areaName) const {
  std::shared_lock l(lock_);
  std::vector<SessionPtr> out;
  // Scans the sessions of all areas, and misses one that was put in a ring alone.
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
  auto it = countByArea_.find(areaName);
  return it == countByArea_.end() ? 0 : it->second;
}

std::shared_ptr<const std::vector<std::string>> sessionStore::getDownUpNames(
    std::string_view areaName) const {
  // One shared empty list stands for areas without ring names, so callers can dereference the
  // result without a null check.
  static const auto kNone = std::make_shared<const std::vector<std::string>>();
  std::shared_lock l(lock_);
  auto it = downUp_.find(areaName);
  return it == downUp_.end() ? kNone : it->second;
}

bool sessionStore::checkInSessionByIndex(const Session& ss) const {
  std::shared_lock l(lock_);
  return sessionByIndex_.contains(ss.GetIndex());
}

std::vector<SessionPtr> sessionStore::allSessions() const {
  std::shared_lock l(lock_);
  // Starts from a copy of the index map; insert skips indexes already present, so a session filed
  // in several maps comes out once.
  std::unordered_map<uint64_t, SessionPtr> all = sessionByIndex_;
  for (const AreaMap* m : {&upSessionByIndex_, &downSessionByIndex_}) {
    for (const auto& [area, inner] : *m) all.insert(inner.begin(), inner.end());
  }
  std::vector<SessionPtr> out;
  for (auto& [index, ss] : all) out.push_back(std::move(ss));
  return out;
}

}  // namespace quellnet::engine
