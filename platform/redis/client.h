#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

struct redisContext;

namespace platform::redis {

struct Options {
  std::string addr;  // "host:port"
  std::string password;
  int db = 0;
  int poolSize = 10;
  // Bounds connecting and every single command, so a stalled server cannot hang a caller.
  std::chrono::milliseconds timeout{3000};
};

// The cause of every failure to reach the server or to get its reply (as opposed to an error
// reply of the server), compared by identity.
extern const error::Error ErrUnavailable;
bool IsUnavailable(const error::Error& err);

// One reply of the server. Server error replies never appear here: they are returned as errors.
struct Reply {
  enum class Type { Nil, String, Status, Integer, Array };
  Type type = Type::Nil;
  std::string str;  // String and Status
  int64_t integer = 0;
  std::vector<Reply> elements;  // Array
};

// A thread-safe Redis client over a small pool of connections. Connections are made on demand,
// so building a client never fails; the first command reports an unreachable server. A
// connection that saw a transport error is dropped instead of being returned to the pool.
class Client {
 public:
  explicit Client(Options opts);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return opts_; }

  error::Error Ping();
  // nullopt when the key does not exist; an error when the call itself failed.
  error::Result<std::optional<std::string>> Get(std::string_view key);
  error::Error Set(std::string_view key, std::string_view value);
  // The number of keys removed.
  error::Result<int64_t> Del(std::span<const std::string> keys);

  // Any command, binary-safe: every argument is passed with its length.
  error::Result<Reply> Do(std::span<const std::string_view> argv);

 private:
  error::Result<redisContext*> Acquire();
  void Release(redisContext* c, bool healthy);
  error::Result<redisContext*> Connect();

  const Options opts_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<redisContext*> idle_;
  int open_ = 0;  // connections in use or idle
};

}  // namespace platform::redis
