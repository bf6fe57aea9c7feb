#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "utils/chan.h"

namespace utils {

// Rate-token channels by class; a class without one is not limited. Empty in this program:
// creating and refilling channels belongs to whoever limits a class.
extern std::map<std::string, std::shared_ptr<Chan<bool>>> timetokenChan;
extern std::shared_mutex timetokenChanLock;

// Takes a token of cls. Without wait it answers whether one was taken; with wait it blocks until
// one arrives and answers true.
bool GetTimeToken(const std::string& cls, bool wait);

}  // namespace utils
