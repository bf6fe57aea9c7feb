#pragma once

// Rendezvous of a request and its answer: the requester registers a tag (a message hash taken as
// text), sends, and waits on the tag; the task that handles incoming packets puts the answer
// under the tag without waiting. One process-wide table, and one table of groups, a group per
// engine session (its index in decimal).

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/clock/clock.h"
#include "platform/error/error.h"
#include "utils/clock.h"

namespace quellnet::message_center::flood {

// Seconds.
inline constexpr int64_t waitRequstTime = 30;

// The answer to a request whose routing failed: "Routing message to recv node err".
extern const platform::error::Error ErrRouterMarker;

// An answer as bytes: none is a valid answer.
using Bytes = std::optional<std::string>;

// Room for exactly one answer: a byte answer, an error, or a value of any other kind. Once it
// holds one, later answers are dropped. Never closed: a deliverer that still holds it after
// the wait has ended puts its answer into a queue nobody reads, and the answer goes with it.
class AnswerQueue {
 public:
  // False when the queue already holds an answer.
  bool Put(std::any answer);
  std::optional<std::any> Take();

 private:
  friend class WaitRecvOne;
  std::mutex mu_;
  std::optional<std::any> slot_;
  utils::Signal arrived_;
  // Stopped when the answer arrives: the wake-up of a wait on a platform clock.
  std::stop_source arrivedStop_;
};

// One table of tags.
class WaitRecvOne {
 public:
  // A second registration of a tag leaves the first in force.
  void RegisterRequest(const std::string& tag);
  void RemoveRequest(const std::string& tag);
  bool FindRequest(const std::string& tag) const;
  size_t Length() const;
  std::vector<std::shared_ptr<AnswerQueue>> GetAllChan() const;

  // False when the tag is not registered; otherwise true, and the answer is kept unless the
  // tag's queue holds one already. Never waits.
  bool ResponseBytes(const std::string& tag, Bytes answer);
  bool ResponseItr(const std::string& tag, std::any value);

  // The answer bytes: an error answer gives that error, the routing-error marker "Routing message
  // to recv node err"; an unregistered tag or no answer within timeout "wait message timeout".
  // The tag is gone when the wait ends. A timeout of 0 only looks whether the answer is there.
  platform::error::Result<Bytes> WaitResponse(const std::string& tag,
                                              std::chrono::nanoseconds timeout,
                                              utils::Clock& clock = utils::Clock::Real());
  // The same, with a value of any kind returned as it came.
  platform::error::Result<std::any> WaitResponseItr(const std::string& tag,
                                                    std::chrono::nanoseconds timeout,
                                                    utils::Clock& clock = utils::Clock::Real());
  // The answer bytes as above, the time-out counted on a platform clock.
  platform::error::Result<Bytes> WaitResponse(const std::string& tag,
                                              std::chrono::nanoseconds timeout,
                                              platform::clock::Clock& clock);
  // As WaitResponse, until a point of the clock's elapsed time that several waits share, so
  // that waiting for them one after another takes no longer than side by side: no warning when
  // little of the time is left.
  platform::error::Result<Bytes> WaitResponseBy(const std::string& tag,
                                                std::chrono::nanoseconds deadline,
                                                utils::Clock& clock);

 private:
  std::shared_ptr<AnswerQueue> Find(const std::string& tag) const;
  platform::error::Result<std::any> Wait(const std::string& tag, std::chrono::nanoseconds timeout,
                                         utils::Clock& clock, const char* warning);
  platform::error::Result<std::any> Wait(const std::string& tag, std::chrono::nanoseconds timeout,
                                         platform::clock::Clock& clock, const char* warning);
  // What a wait ends with once it has an answer, or none.
  platform::error::Result<std::any> Finish(const std::string& tag, std::optional<std::any> answer);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<AnswerQueue>> waitRequest_;
};

// Tables of tags by group. A group exists while it has tags: it is made by the registration of
// its first tag and dropped when its last tag goes, both under the table's lock, so a
// registration never lands in a group that has been dropped.
class WaitRecvGroup {
 public:
  std::shared_ptr<WaitRecvOne> GetGroup(const std::string& groupID) const;
  void RegisterRequest(const std::string& groupID, const std::string& tag);
  void RemoveRequest(const std::string& groupID, const std::string& tag);
  // "wait message timeout" at once when the group does not exist.
  platform::error::Result<Bytes> WaitResponse(const std::string& groupID, const std::string& tag,
                                              std::chrono::nanoseconds timeout,
                                              utils::Clock& clock = utils::Clock::Real());
  platform::error::Result<Bytes> WaitResponse(const std::string& groupID, const std::string& tag,
                                              std::chrono::nanoseconds timeout,
                                              platform::clock::Clock& clock);
  size_t Groups() const;

 private:
  void DropIfEmpty(const std::string& groupID, const std::shared_ptr<WaitRecvOne>& group);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<WaitRecvOne>> group_;
};

// The process-wide grouped table: neighbour requests wait here, in the group of the session
// they went out on.
WaitRecvGroup& GroupWaitRecv();

// The process-wide table of tags: acknowledgements of announcements, and the requests that
// Forward passes on. It takes byte answers only.
void RegisterRequest(const std::string& tag);
void RemoveRequest(const std::string& tag);
// What the packet handlers call: false, and the answer dropped, when the tag is not registered.
bool ResponseBytes(const std::string& tag, Bytes answer);
platform::error::Result<Bytes> WaitResponse(const std::string& tag,
                                            std::chrono::nanoseconds timeout,
                                            utils::Clock& clock = utils::Clock::Real());
platform::error::Result<Bytes> WaitResponseBy(const std::string& tag,
                                              std::chrono::nanoseconds deadline,
                                              utils::Clock& clock);

}  // namespace quellnet::message_center::flood
