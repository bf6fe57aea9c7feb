#pragma once

// An in-process publish and subscribe bus. Each topic has a bounded queue and one dispatch
// thread; OnListen and OnExit calls run on a small pool owned by the bus.

#include <any>
#include <memory>
#include <string>
#include <string_view>

namespace wuzo_chain::event {

inline constexpr size_t defaultEventBufferSize = 10'240;

struct Event {
  std::string Topic;
  std::any Payload;
};

// A subscriber is identified by its object.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void OnExit() = 0;
  virtual void OnListen(const std::shared_ptr<const Event>& e) = 0;
};

class EventBus {
 public:
  virtual ~EventBus() = default;
  virtual void Close() = 0;
  // Waits for room while the topic's queue is full; a topic nobody subscribed to drops it.
  virtual void Publish(std::string_view topic, std::any payload) = 0;
  virtual void Subscriber(std::string_view topic, std::shared_ptr<event::Subscriber> s) = 0;
  virtual void UnSubscriber(std::string_view topic,
                            const std::shared_ptr<event::Subscriber>& s) = 0;
};

// A new open bus; destroying it closes it and waits for its threads, after every OnExit ran.
std::unique_ptr<EventBus> NewEventBus(size_t poolThreads = 4);

}  // namespace wuzo_chain::event
