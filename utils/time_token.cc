#include "utils/time_token.h"

#include <mutex>

namespace utils {

std::map<std::string, std::shared_ptr<Chan<bool>>> timetokenChan;
std::shared_mutex timetokenChanLock;

bool GetTimeToken(const std::string& cls, bool wait) {
  std::shared_ptr<Chan<bool>> ch;
  bool allow = true;
  {
    std::shared_lock lock(timetokenChanLock);
    auto it = timetokenChan.find(cls);
    if (it != timetokenChan.end()) {
      ch = it->second;
      allow = ch->TryReceive().has_value();
    }
  }
  if (!wait || allow) return allow;
  // Outside the lock, so a waiting caller holds up nobody else.
  ch->Receive();
  return true;
}

}  // namespace utils
