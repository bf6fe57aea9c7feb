#pragma once

// A session that only has an index and a name, and counts its closes.

#include <atomic>

#include "quellnet/engine/session.h"

namespace quellnet::nodeStore::testing {

class FakeSession final : public engine::sessionBase {
 public:
  FakeSession(uint64_t index, std::string name = "") : sessionBase("", 0), index_(index) {
    SetBaseName(name);
  }
  uint64_t GetIndex() const override { return index_; }
  std::string GetRemoteHost() const override { return ""; }
  platform::error::Error Send(uint64_t, std::optional<std::string_view>,
                              std::optional<std::string_view>, std::chrono::nanoseconds) override {
    return {};
  }
  void Close() override { closes++; }
  std::atomic<int> closes{0};

 private:
  const uint64_t index_;
};

}  // namespace quellnet::nodeStore::testing
