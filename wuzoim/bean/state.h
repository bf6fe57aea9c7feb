#pragma once

// The bean package's shared state: caches, locks and the IM service's common key pair.

#include <gmpxx.h>

#include <any>
#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wuzoim::bean {

// A map from text keys to values of any type, safe for concurrent use.
class ConcurrentMap {
 public:
  std::optional<std::any> Load(const std::string& key) const;
  void Store(std::string key, std::any value);
  void Delete(const std::string& key);

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::any> m_;
};

struct State {
  ConcurrentMap UserMsgCache;
  ConcurrentMap UserMsgReplayCache;
  ConcurrentMap UpdateCache;
  ConcurrentMap UpdateGroupMemberCache;
  ConcurrentMap CreateGroupCahCache;
  ConcurrentMap GroupMemberCache;
  ConcurrentMap GroupMsgVersionCache;
  ConcurrentMap GroupMsgCache;

  std::mutex LockGroupMsg;
  std::mutex LockGroupInfo;
  std::mutex LockGroupMsgDB;
  std::mutex LockGroupMember;
  std::mutex LockGroupMemberVersion;
  std::mutex LockGroupUserList;
  std::mutex LockUserMsgAll;
  std::shared_mutex LockGroupMsgReadVersion;

  std::vector<mpz_class> Number_quarter;
  // Lock slots, empty until a lock is put in one.
  std::array<std::shared_ptr<std::mutex>, 1000> locks;
};

// The package state, made on first use and kept until the process ends.
State& Package();

// The common key pair, set from unpadded standard base64 text (43 and 86 characters); text that
// does not decode leaves the key empty. Both are empty until set. The private key is a secret:
// it is never logged.
void SetCommonPubK(std::string_view base64);
void SetCommonPriK(std::string_view base64);
std::string CommonPubK();
std::string CommonPriK();

}  // namespace wuzoim::bean
