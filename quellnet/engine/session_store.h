#pragma once

// All sessions of one engine: by index, by peer name, and per area the up and down sessions the
// overlay's one-by-one routing walks. The store lock is taken before any name list's lock.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "quellnet/engine/session.h"
#include "quellnet/engine/utils_bridge.h"

namespace quellnet::engine {

using SessionPtr = std::shared_ptr<Session>;

class sessionStore {
 public:
  explicit sessionStore(uint64_t firstIndex) : indexMax_(firstIndex) {}

  // The next free index, for a session about to be constructed.
  uint64_t nextIndex();

  void addSession(const std::string& customName, const SessionPtr& ss, std::string_view mode,
                  std::string_view areaName);
  void addUpSession(std::string_view areaName, const SessionPtr& ss);
  void addDownSession(std::string_view areaName, const SessionPtr& ss);
  void addOnlyUpSession(const std::string& customName, const SessionPtr& ss,
                        std::string_view areaName);
  void addOnlyDownSession(const std::string& customName, const SessionPtr& ss,
                          std::string_view areaName);
  void delNodeUpSession(std::string_view areaName, const Session& ss);
  void delNodeDownSession(std::string_view areaName, const Session& ss);
  void removeSession(std::string_view areaName, const Session& ss);
  void removeCustomSession(const Session& ss);
  void renameSession(uint64_t index, const std::string& customName);

  std::pair<SessionPtr, bool> getSession(std::string_view areaName,
                                         const std::string& customName) const;
  std::pair<std::vector<SessionPtr>, bool> getSessionAll(std::string_view areaName,
                                                         const std::string& customName) const;
  std::vector<SessionPtr> getAllSession(std::string_view areaName) const;
  std::vector<SessionPtr> getAllUpSession(std::string_view areaName) const;
  std::vector<SessionPtr> getAllDownSession(std::string_view areaName) const;
  int64_t getSessionCnt(std::string_view areaName) const;
  // The names of the area's down sessions, then its up sessions; kept as the rings change.
  std::shared_ptr<const std::vector<std::string>> getDownUpNames(std::string_view areaName) const;
  bool checkInSessionByIndex(const Session& ss) const;
  // Every session filed anywhere, of every area.
  std::vector<SessionPtr> allSessions() const;

 private:
  using NameList = SyncList<SessionPtr>;
  using AreaMap = std::map<std::string, std::unordered_map<uint64_t, SessionPtr>, std::less<>>;

  void appendToNameLocked(const std::string& customName, const SessionPtr& ss);
  // Removes the first entry of the name's list with this index; drops the name when its list is
  // then empty.
  void removeFromNameLocked(const std::string& customName, uint64_t index);
  void addToAreaMap(AreaMap& m, std::string_view areaName, const SessionPtr& ss);
  std::vector<SessionPtr> listAreaMap(const AreaMap& m, std::string_view areaName) const;
  void countLocked(const Session& ss, int64_t by);
  // After a ring change in the area; renamed gives the name an index is about to take.
  void refreshDownUpLocked(std::string_view areaName,
                           const std::pair<uint64_t, const std::string*>& renamed = {0, nullptr});

  mutable std::shared_mutex lock_;
  uint64_t indexMax_;
  std::unordered_map<uint64_t, SessionPtr> sessionByIndex_;
  std::unordered_map<std::string, std::shared_ptr<NameList>> customNameStore_;
  AreaMap upSessionByIndex_;
  AreaMap downSessionByIndex_;
  // Derived from the above under the same lock, so that the overlay's per-message questions
  // cost no scan.
  std::map<std::string, int64_t, std::less<>> countByArea_;  // sessionByIndex_ per area
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>, std::less<>> downUp_;
};

}  // namespace quellnet::engine
