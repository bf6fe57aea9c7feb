/*
 * Keeps the offset from the local wall clock to network time in one atomic and corrects it from
 * three tasks. A search at start asks several hosts at once and keeps the first answer, a periodic
 * loop asks them one after another, and a watch compares the wall clock with elapsed time. When
 * the watch finds a jump it adjusts the offset itself, then signals the periodic loop to measure
 * again. The tasks share the offset and that signal; the channels live for one search attempt.
 */
#include "quellnet/ntp/ntp.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "platform/ntp/ntp.h"
#include "utils/chan.h"

namespace quellnet::ntp {

using namespace std::chrono;
using platform::error::Result;

std::atomic<int64_t> ntpOffSetTime{0};

// Classes instead of aliases, because the header forward-declares both channels and an alias could
// not complete such a declaration.
class HostChan : public utils::Chan<std::string> {
  using Chan::Chan;
};
class OffsetChan : public utils::Chan<int64_t> {
  using Chan::Chan;
};

namespace {

Result<nanoseconds> DefaultQuery(const std::string& host, std::stop_token cancel) {
  platform::ntp::Options o;
  o.cancel = std::move(cancel);
  auto r = platform::ntp::Query(host, o);
  if (!r) return std::unexpected(r.error());
  return r->ClockOffset;
}

// One query on a task of its own; a query no longer waited for finishes there and its result is
// dropped with the state.
struct Pending {
  utils::Signal done;
  std::mutex mu;
  // Empty until the query returns, and filled before done is raised, so a waiter woken by done
  // finds it set.
  std::optional<Result<nanoseconds>> result;
};

}  // namespace

Settings SettingsFromEnv() {
  Settings s;
  if (const char* v = std::getenv("MORVELA_NTP_SERVERS")) {
    // A set variable replaces the default list, so an empty one leaves no servers.
    s.servers.clear();
    std::string_view list(v);
    while (!list.empty()) {
      auto comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      if (!item.empty()) s.servers.emplace_back(item);
      // With no comma left, comma + 1 would wrap to 0, nothing would be removed and the loop would
      // not end.
      if (comma == std::string_view::npos) break;
      list.remove_prefix(comma + 1);
    }
  }
  if (const char* v = std::getenv("MORVELA_NTP_AUTOSTART"))
    s.autostart = std::string_view(v) != "0";
  return s;
}

NetClock::NetClock(Settings settings, std::atomic<int64_t>* offset)
    : s_(std::move(settings)), offset_(offset) {
  if (!s_.query) s_.query = DefaultQuery;
}

NetClock::~NetClock() {
  // All loops are told to stop before any is joined, so they wind down together. The joins come
  // with the destruction of tasks_, which is declared last and so goes while the members its
  // threads use still exist.
  for (auto& t : tasks_) t.request_stop();
}

void NetClock::Start() {
  tasks_.emplace_back([this](std::stop_token st) { retrySyncNtpTime(st); });
  tasks_.emplace_back([this](std::stop_token st) { loopSyncNtpTime(st); });
  tasks_.emplace_back([this](std::stop_token st) { loopCheckSystemTime(st); });
}

system_clock::time_point NetClock::Now() const {
  return s_.clock->Now() + duration_cast<system_clock::duration>(nanoseconds(offset_->load()));
}

void NetClock::print(std::string_view line) {
  std::string l(line);
  l += '\n';
  std::fwrite(l.data(), 1, l.size(), s_.out);
  std::fflush(s_.out);
}

void NetClock::retrySyncNtpTime(std::stop_token st) {
  print("start sync ntp time-------------------");
  for (int i = 0; i < s_.maxRetry && !st.stop_requested(); ++i) {
    if (asyncNtpTime(st)) break;
  }
  print("over sync ntp time-------------------");
}

bool NetClock::asyncNtpTime(std::stop_token st) {
  std::stop_source cancel;
  std::stop_callback onStop(st, [&] { cancel.request_stop(); });
  OffsetChan offsets(1);
  HostChan hosts(1);
  std::atomic<bool> stored{false};

  std::jthread collector([&] {
    auto v = offsets.Receive(cancel.get_token());
    if (!v) v = offsets.TryReceive();  // one that arrived as the attempt ended still counts
    if (!v) return;
    offset_->store(*v);
    stored = true;
    cancel.request_stop();
  });
  std::vector<std::jthread> workers;
  for (int i = 0; i < s_.workers; ++i)
    workers.emplace_back([&] { worker(hosts, offsets, cancel.get_token()); });

  for (const auto& host : s_.servers) {
    // A cancelled hand-over gives up, so the attempt never waits on workers that have stopped.
    if (!hosts.Send(host, cancel.get_token())) break;
    if (stored) {
      cancel.request_stop();
      break;
    }
  }
  hosts.Close();
  // Workers are joined before the cancel, so queries still running get their wait. After that no
  // offset can arrive, and the cancel wakes a collector that is still waiting for one.
  for (auto& w : workers) w.join();
  cancel.request_stop();
  collector.join();
  return stored;
}

void NetClock::worker(HostChan& hosts, OffsetChan& offsets, std::stop_token cancel) {
  while (auto host = hosts.Receive()) {
    auto p = std::make_shared<Pending>();
    // The thread holds copies and shares Pending, so it may outlive this attempt and the clock
    // itself.
    std::thread([p, q = s_.query, h = *host, cancel] {
      auto r = q(h, cancel);
      {
        std::lock_guard l(p->mu);
        p->result = std::move(r);
      }
      p->done.Notify();
    }).detach();
    if (s_.clock->WaitFor(s_.queryWait, &p->done, cancel) != utils::Wake::kSignal) continue;
    std::lock_guard l(p->mu);
    if (p->result && *p->result) {
      offsets.TrySend(p->result->value().count());  // a second offset is dropped
      return;
    }
  }
}

void NetClock::syncNtpTime(std::stop_token st) {
  for (const auto& host : s_.servers) {
    if (st.stop_requested()) return;
    if (auto r = s_.query(host, st)) {
      offset_->store(r->count());
      return;
    }
  }
}

void NetClock::loopSyncNtpTime(std::stop_token st) {
  auto& clock = *s_.clock;
  auto next = clock.Elapsed() + s_.syncPeriod;
  while (true) {
    auto w = clock.WaitUntil(next, &chSystemTimeChange, st);
    if (w == utils::Wake::kStop) return;
    if (w == utils::Wake::kSignal) {
      next = clock.Elapsed() + s_.syncPeriod;  // the next regular measurement is a period away
    } else {
      // Like a ticker, ticks missed while a measurement ran are dropped.
      while (next <= clock.Elapsed()) next += s_.syncPeriod;
    }
    syncNtpTime(st);
  }
}

void NetClock::loopCheckSystemTime(std::stop_token st) {
  auto& clock = *s_.clock;
  const int64_t period = s_.checkPeriod.count();
  int64_t last = utils::UnixMillis(clock.Now());
  int64_t n = 0;
  auto next = clock.Elapsed() + s_.checkPeriod;
  while (clock.WaitUntil(next, nullptr, st) != utils::Wake::kStop) {
    while (next <= clock.Elapsed()) next += s_.checkPeriod;
    int64_t now = utils::UnixMillis(clock.Now());
    // Positive when the wall clock is behind. With a 30000 ms period, last = 0, n = 0 and now =
    // 29700 the deviation is 300, which turns an offset of -1.5 ms into 299 ms.
    int64_t deviation = last + (n + 1) * period - now;
    if (std::abs(deviation) < s_.validRange.count()) {
      // last stays put, so small drifts add up over the ticks until they reach validRange.
      ++n;
      continue;
    }
    // Compare and swap, so a measurement stored meanwhile is not overwritten with a value built
    // from the offset it replaced.
    int64_t cur = offset_->load();
    while (!offset_->compare_exchange_weak(cur, AbsorbDeviation(cur, deviation))) {
    }
    chSystemTimeChange.Notify();
    n = 0;
    last = now;
  }
}

void Start(Settings settings) {
  // This return comes before the once flag, so a call with autostart off does not use up the one
  // start.
  if (!settings.autostart) return;
  static std::once_flag once;
  std::call_once(once, [&] {
    // Never destroyed: its loops run for the life of the process.
    auto* c = new NetClock(std::move(settings), &ntpOffSetTime);
    c->Start();
  });
}

}  // namespace quellnet::ntp
