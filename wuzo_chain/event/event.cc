/*
 * Carries published events to subscribers through two stages of threads. Publish puts an event on
 * its topic's bounded queue; that topic's dispatch thread pops it and, in Notify, posts one
 * OnListen call per current subscriber to a shared pool. One shared mutex guards the topics, the
 * queues and the closed flag: it is held shared to publish or notify and exclusively to change
 * them. Closing drops the events still queued, but calls already posted to the pool run before the
 * bus is gone.
 */
#include "wuzo_chain/event/event.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace wuzo_chain::event {

namespace {

// A fixed set of threads running posted calls in order of posting.
class Pool {
 public:
  explicit Pool(size_t n) {
    // With n of 0 there is still one thread, so posted calls run.
    for (size_t i = 0; i < std::max<size_t>(n, 1); i++) threads_.emplace_back([this] { Run(); });
  }
  // Runs every call posted so far, then ends the threads.
  ~Pool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }
  void Post(std::function<void()> f) {
    {
      std::lock_guard lock(mu_);
      tasks_.push_back(std::move(f));
    }
    cv_.notify_one();
  }

 private:
  void Run() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
        // The wait has ended, so empty means stop_ is set. While tasks remain, a stopping thread
        // keeps taking them.
        if (tasks_.empty()) return;
        f = std::move(tasks_.front());
        tasks_.pop_front();
      }
      // Run without the lock, so the other threads can take calls meanwhile. Calls start in
      // posting order but may overlap and finish in another.
      f();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Declared last, so the mutex, the queue and stop_ exist before the first thread enters Run.
  std::vector<std::jthread> threads_;
};

class Queue {
 public:
  // Waits for room; false once the queue is closed.
  bool Push(std::shared_ptr<const Event> e) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || q_.size() < defaultEventBufferSize; });
    if (closed_) return false;
    q_.push_back(std::move(e));
    notEmpty_.notify_one();
    return true;
  }
  // The next event, or null once the queue is closed.
  std::shared_ptr<const Event> Pop() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !q_.empty(); });
    // Checked before the queue is read, so events still waiting at the close are not handed out.
    if (closed_) return nullptr;
    auto e = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return e;
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<std::shared_ptr<const Event>> q_;
  bool closed_ = false;
};

class eventBusImpl final : public EventBus {
 public:
  explicit eventBusImpl(size_t poolThreads) : pool_(poolThreads) {}
  ~eventBusImpl() override {
    Close();
    dispatch_.clear();  // each ends with its closed queue
  }

  void Close() override {
    std::unique_lock lock(mu);
    if (closed) return;
    closed = true;
    for (auto& [_, q] : topicChannelMap) q->Close();
    // One OnExit per topic list: a subscriber on two topics gets two calls.
    for (auto& [_, list] : topicMap) {
      for (auto& s : list) pool_.Post([s] { s->OnExit(); });
    }
  }

  void Publish(std::string_view topic, std::any payload) override {
    std::shared_lock lock(mu);
    if (closed) return;
    auto it = topicChannelMap.find(topic);
    if (it == topicChannelMap.end()) return;
    it->second->Push(std::make_shared<const Event>(Event{std::string(topic), std::move(payload)}));
  }

  void Subscriber(std::string_view topic, std::shared_ptr<event::Subscriber> s) override {
    std::unique_lock lock(mu);
    if (closed) return;
    auto it = topicMap.find(topic);
    // A known topic keeps its queue and thread even after UnSubscriber emptied its list, so
    // subscribing again starts no second thread.
    if (it != topicMap.end()) {
      if (std::find(it->second.begin(), it->second.end(), s) == it->second.end()) {
        it->second.push_back(std::move(s));
      }
      return;
    }
    topicMap.emplace(std::string(topic), std::vector{std::move(s)});
    auto q = std::make_shared<Queue>();
    topicChannelMap.emplace(std::string(topic), q);
    dispatch_.emplace_back([this, q] {
      while (auto e = q->Pop()) Notify(e);
    });
  }

  void UnSubscriber(std::string_view topic, const std::shared_ptr<event::Subscriber>& s) override {
    std::unique_lock lock(mu);
    if (closed) return;
    auto it = topicMap.find(topic);
    if (it == topicMap.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), s), list.end());
  }

 private:
  void Notify(const std::shared_ptr<const Event>& e) {
    if (e->Topic.empty()) return;
    std::shared_lock lock(mu);
    auto it = topicMap.find(e->Topic);
    if (it == topicMap.end()) return;
    // The call holds its own references to s and e, so one posted before UnSubscriber still runs
    // and keeps the subscriber alive until then.
    for (const auto& s : it->second) pool_.Post([s, e] { s->OnListen(e); });
  }

  std::shared_mutex mu;
  std::map<std::string, std::vector<std::shared_ptr<event::Subscriber>>, std::less<>> topicMap;
  std::map<std::string, std::shared_ptr<Queue>, std::less<>> topicChannelMap;
  bool closed = false;
  Pool pool_;  // destroyed after the dispatch threads, so their last posts still run
  std::vector<std::jthread> dispatch_;
};

}  // namespace

std::unique_ptr<EventBus> NewEventBus(size_t poolThreads) {
  return std::make_unique<eventBusImpl>(poolThreads);
}

}  // namespace wuzo_chain::event
