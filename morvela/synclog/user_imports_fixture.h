#pragma once

// Shared fixture of the profile, receipt and address-data import tests: one fresh database and a
// private single-chat collection for the whole binary, fresh addresses per test, and a log
// capture.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "morvela/model/testing.h"
#include "morvela/synclog/user_imports.h"
#include "platform/mongo/collection.h"
#include "quellnet/nodeStore/address.h"

namespace morvela::synclog::testing {

struct Stores {
  model::testing::Env env;
  UserImportModels models;
  std::shared_ptr<platform::mongo::Collection> singleMsg;
};

inline Stores& Shared() {
  static Stores* s = [] {
    auto* st = new Stores{model::testing::FreshEnv("mv_users", 9), {}, {}};
    st->models.users = *model::NewUsersModel(st->env.db, st->env.cache);
    st->models.contacts = *model::NewContactsModel(st->env.db, st->env.cache);
    std::string uri = platform::testenv::Get("MORVELA_MONGO_URI");
    std::string name = "users_single_" + platform::mongo::ObjectId::New().Hex();
    st->singleMsg = std::make_shared<platform::mongo::Collection>(
        *platform::mongo::Client::ForURI(uri), "Message", name);
    st->models.singleMsg = mongo::NewSingleMsgModel(st->singleMsg);
    return st;
  }();
  return *s;
}

// A 32-byte address no other test of the binary uses.
inline std::string NewAddr() {
  static std::atomic<uint32_t> next{1};
  uint32_t n = next++;
  std::string a(32, '\x3c');
  for (int i = 0; i < 4; ++i) a[31 - i] = static_cast<char>(n >> (8 * i));
  return a;
}

inline std::string Text(const std::string& addr) { return quellnet::nodeStore::B58String(addr); }

// The address of a new user with a profile row, as a user must have one before its contacts.
inline std::string NewUser() {
  model::Users u;
  std::string addr = NewAddr();
  u.Addr = Text(addr);
  EXPECT_FALSE(Shared().models.users->CreateUser(u));
  return addr;
}

inline std::span<const uint8_t> Span(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Captures what the default logger writes, as "level text" lines, while it lives.
class LogCapture {
 public:
  LogCapture()
      : previous_(spdlog::default_logger()),
        sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_pattern("%l %v");
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  std::vector<std::string> Lines() { return sink_->last_formatted(); }
  int Count(const std::string& needle) {
    int n = 0;
    for (const auto& l : Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

 private:
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace morvela::synclog::testing
