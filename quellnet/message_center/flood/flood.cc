/*
 * Parks a request under a tag until another thread delivers its answer or the time runs out.
 * Registering makes a one-slot queue, a deliverer looks it up and fills it, and the waiter empties
 * it; Finish then removes the tag and turns error and marker answers into failures. A tag must be
 * registered before its request is sent, because an answer to an unknown tag is dropped. Table
 * locks are not held while waiting, and queues are shared pointers, so a queue outlives the
 * removal of its tag. Where both locks are needed, the group table's is taken before that of the
 * table inside it.
 */
#include "quellnet/message_center/flood/flood.h"

#include <utility>

#include "quellnet/config/config.h"
#include "quellnet/engine/log.h"

namespace quellnet::message_center::flood {

using platform::error::Error;
using platform::error::Result;

const Error ErrRouterMarker = Error::New("Routing message to recv node err");

namespace {

const Error& ErrNotBytes() {
  static const Error e = Error::New("answer is not bytes");
  return e;
}

// Matches the whole answer only: the marker with one more byte is an ordinary answer. The pointer
// form of any_cast gives null for another type instead of throwing.
bool IsRouterMarker(const std::any& answer) {
  const auto* b = std::any_cast<Bytes>(&answer);
  return b != nullptr && b->has_value() && **b == config::CLASS_router_err;
}

}  // namespace

bool AnswerQueue::Put(std::any answer) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = std::move(answer);
  }
  // Signalled after the lock is released, so a woken waiter does not run straight into it. Both
  // wake-ups fire because the queue does not know which kind of clock its waiter uses.
  arrived_.Notify();
  arrivedStop_.request_stop();
  return true;
}

std::optional<std::any> AnswerQueue::Take() {
  std::lock_guard lock(mu_);
  std::optional<std::any> out = std::move(slot_);
  // Moving out of an optional leaves it engaged; without the reset the next Take would return an
  // emptied value as if it were an answer.
  slot_.reset();
  return out;
}

void WaitRecvOne::RegisterRequest(const std::string& tag) {
  std::unique_lock lock(mu_);
  // For a known tag this changes nothing, so an answer already in its queue is kept.
  waitRequest_.try_emplace(tag, std::make_shared<AnswerQueue>());
}

void WaitRecvOne::RemoveRequest(const std::string& tag) {
  std::unique_lock lock(mu_);
  waitRequest_.erase(tag);
}

bool WaitRecvOne::FindRequest(const std::string& tag) const { return Find(tag) != nullptr; }

size_t WaitRecvOne::Length() const {
  std::shared_lock lock(mu_);
  return waitRequest_.size();
}

std::vector<std::shared_ptr<AnswerQueue>> WaitRecvOne::GetAllChan() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<AnswerQueue>> out;
  out.reserve(waitRequest_.size());
  for (const auto& [_, q] : waitRequest_) out.push_back(q);
  return out;
}

// Returns a shared pointer, so the queue stays valid if another thread erases the tag once the
// lock is released.
std::shared_ptr<AnswerQueue> WaitRecvOne::Find(const std::string& tag) const {
  std::shared_lock lock(mu_);
  auto it = waitRequest_.find(tag);
  return it == waitRequest_.end() ? nullptr : it->second;
}

bool WaitRecvOne::ResponseBytes(const std::string& tag, Bytes answer) {
  return ResponseItr(tag, std::any(std::move(answer)));
}

bool WaitRecvOne::ResponseItr(const std::string& tag, std::any value) {
  // The table lock is free again when Put runs, and the wait may end in between. True therefore
  // means that the tag was registered at the lookup, not that a waiter got the answer.
  auto q = Find(tag);
  if (!q) return false;
  q->Put(std::move(value));  // a second answer is dropped; the tag was registered all the same
  return true;
}

// Looks in the slot before looking at the clock, so an answer that is already there wins even with
// a timeout of 0 or less. A wake-up without an answer just goes round the loop again.
Result<std::any> WaitRecvOne::Wait(const std::string& tag, std::chrono::nanoseconds timeout,
                                   utils::Clock& clock, const char* warning) {
  if (warning != nullptr && timeout < std::chrono::seconds(1)) {
    if (auto* log = engine::Log()) log->Warn("%s", warning);
  }
  // Looked up once and kept: a RemoveRequest from another thread does not end this wait, which
  // still runs to its answer or deadline.
  auto q = Find(tag);
  if (!q) return std::unexpected(config::ERROR_wait_msg_timeout);
  const auto deadline = clock.Elapsed() + timeout;
  for (;;) {
    if (auto answer = q->Take()) return Finish(tag, std::move(answer));
    if (clock.Elapsed() >= deadline) break;
    clock.WaitUntil(deadline, &q->arrived_, {});
  }
  return Finish(tag, std::nullopt);
}

// The same loop on a clock that waits for a duration, so the time left is worked out anew on each
// pass. Here warning must not be null.
Result<std::any> WaitRecvOne::Wait(const std::string& tag, std::chrono::nanoseconds timeout,
                                   platform::clock::Clock& clock, const char* warning) {
  if (timeout < std::chrono::seconds(1)) {
    if (auto* log = engine::Log()) log->Warn("%s", warning);
  }
  auto q = Find(tag);
  if (!q) return std::unexpected(config::ERROR_wait_msg_timeout);
  const auto deadline = clock.Now() + timeout;
  for (;;) {
    if (auto answer = q->Take()) return Finish(tag, std::move(answer));
    const auto now = clock.Now();
    if (now >= deadline) break;
    // A stop request stays set, so an answer that arrives between Take and this call is still seen
    // by the token.
    clock.WaitFor(deadline - now, q->arrivedStop_.get_token());
  }
  return Finish(tag, std::nullopt);
}

// The tag goes first, whatever the outcome, so a tag serves one wait and must be registered again
// for another. An Error that holds no error is passed on as a value.
Result<std::any> WaitRecvOne::Finish(const std::string& tag, std::optional<std::any> answer) {
  RemoveRequest(tag);
  if (!answer) return std::unexpected(config::ERROR_wait_msg_timeout);
  if (const auto* err = std::any_cast<Error>(&*answer); err != nullptr && *err) {
    return std::unexpected(*err);
  }
  if (IsRouterMarker(*answer)) return std::unexpected(ErrRouterMarker);
  return std::move(*answer);
}

namespace {

// Runs after Finish, so a value refused here, such as an int, has already cost the tag its
// registration.
Result<Bytes> AsBytes(Result<std::any> answer) {
  if (!answer) return std::unexpected(answer.error());
  if (const auto* b = std::any_cast<Bytes>(&*answer)) return *b;
  if (std::any_cast<Error>(&*answer)) return Bytes{};  // an empty error: no error, no bytes
  return std::unexpected(ErrNotBytes());
}

}  // namespace

Result<Bytes> WaitRecvOne::WaitResponse(const std::string& tag, std::chrono::nanoseconds timeout,
                                        utils::Clock& clock) {
  return AsBytes(Wait(tag, timeout, clock, "WaitResponse Timeout time is less than 1 second"));
}

Result<Bytes> WaitRecvOne::WaitResponse(const std::string& tag, std::chrono::nanoseconds timeout,
                                        platform::clock::Clock& clock) {
  return AsBytes(Wait(tag, timeout, clock, "WaitResponse Timeout time is less than 1 second"));
}

Result<Bytes> WaitRecvOne::WaitResponseBy(const std::string& tag, std::chrono::nanoseconds deadline,
                                          utils::Clock& clock) {
  // With a shared deadline of 10 s, a wait that starts at 7 s gets 3 s. One that starts at 12 s
  // gets -2 s and still takes an answer that is already there.
  return AsBytes(Wait(tag, deadline - clock.Elapsed(), clock, nullptr));
}

Result<std::any> WaitRecvOne::WaitResponseItr(const std::string& tag,
                                              std::chrono::nanoseconds timeout,
                                              utils::Clock& clock) {
  return Wait(tag, timeout, clock, "WaitResponseItr Timeout time is less than 1 second");
}

std::shared_ptr<WaitRecvOne> WaitRecvGroup::GetGroup(const std::string& groupID) const {
  std::lock_guard lock(mu_);
  auto it = group_.find(groupID);
  return it == group_.end() ? nullptr : it->second;
}

void WaitRecvGroup::RegisterRequest(const std::string& groupID, const std::string& tag) {
  std::lock_guard lock(mu_);
  // operator[] inserts a null pointer for a new group, filled on the next line. The lock is held
  // until the tag is in, so no other thread can find the group empty and drop it.
  auto& g = group_[groupID];
  if (!g) g = std::make_shared<WaitRecvOne>();
  g->RegisterRequest(tag);
}

void WaitRecvGroup::RemoveRequest(const std::string& groupID, const std::string& tag) {
  std::lock_guard lock(mu_);
  auto it = group_.find(groupID);
  if (it == group_.end()) return;
  it->second->RemoveRequest(tag);
  if (it->second->Length() == 0) group_.erase(it);
}

// During a wait the group may have been dropped and another made under the same ID, so the pointer
// is compared as well as the name.
void WaitRecvGroup::DropIfEmpty(const std::string& groupID,
                                const std::shared_ptr<WaitRecvOne>& group) {
  std::lock_guard lock(mu_);
  auto it = group_.find(groupID);
  // Registrations take this lock too, so an empty group here has no registration in flight.
  if (it != group_.end() && it->second == group && group->Length() == 0) group_.erase(it);
}

Result<Bytes> WaitRecvGroup::WaitResponse(const std::string& groupID, const std::string& tag,
                                          std::chrono::nanoseconds timeout, utils::Clock& clock) {
  auto g = GetGroup(groupID);
  if (!g) return std::unexpected(config::ERROR_wait_msg_timeout);
  // Waits without the group table's lock; holding it would keep a deliverer from reaching the
  // group through GetGroup.
  auto out = g->WaitResponse(tag, timeout, clock);
  DropIfEmpty(groupID, g);  // the wait removed the tag, maybe the group's last
  return out;
}

Result<Bytes> WaitRecvGroup::WaitResponse(const std::string& groupID, const std::string& tag,
                                          std::chrono::nanoseconds timeout,
                                          platform::clock::Clock& clock) {
  auto g = GetGroup(groupID);
  if (!g) return std::unexpected(config::ERROR_wait_msg_timeout);
  auto out = g->WaitResponse(tag, timeout, clock);
  DropIfEmpty(groupID, g);
  return out;
}

size_t WaitRecvGroup::Groups() const {
  std::lock_guard lock(mu_);
  return group_.size();
}

WaitRecvGroup& GroupWaitRecv() {
  static WaitRecvGroup* table = new WaitRecvGroup;  // never destroyed: tasks may use it until exit
  return *table;
}

namespace {

// Made on first use and never destroyed, so it stays usable while the process shuts down.
WaitRecvOne& ProcessTable() {
  static WaitRecvOne* table = new WaitRecvOne;
  return *table;
}

}  // namespace

void RegisterRequest(const std::string& tag) { ProcessTable().RegisterRequest(tag); }

void RemoveRequest(const std::string& tag) { ProcessTable().RemoveRequest(tag); }

bool ResponseBytes(const std::string& tag, Bytes answer) {
  return ProcessTable().ResponseBytes(tag, std::move(answer));
}

Result<Bytes> WaitResponse(const std::string& tag, std::chrono::nanoseconds timeout,
                           utils::Clock& clock) {
  return ProcessTable().WaitResponse(tag, timeout, clock);
}

Result<Bytes> WaitResponseBy(const std::string& tag, std::chrono::nanoseconds deadline,
                             utils::Clock& clock) {
  return ProcessTable().WaitResponseBy(tag, deadline, clock);
}

}  // namespace quellnet::message_center::flood
