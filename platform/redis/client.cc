#include "platform/redis/client.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <memory>

namespace platform::redis {

using error::Error;
using error::Fail;
using error::Result;

namespace {

timeval ToTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};
using ReplyPtr = std::unique_ptr<redisReply, ReplyFree>;

// Converts a reply; a server error reply (at any depth) becomes an error.
Result<Reply> Convert(const redisReply* r) {
  Reply out;
  switch (r->type) {
    case REDIS_REPLY_NIL:
      out.type = Reply::Type::Nil;
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.str.assign(r->str, r->len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r->integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r->elements);
      for (size_t i = 0; i < r->elements; i++) {
        auto e = Convert(r->element[i]);
        if (!e) return e;
        out.elements.push_back(std::move(*e));
      }
      break;
    case REDIS_REPLY_ERROR:
      return Fail(std::string(r->str, r->len));
    default:
      return Fail("redis: unexpected reply type " + std::to_string(r->type));
  }
  return out;
}

// Runs one command on c; healthy is cleared when the connection can no longer be trusted.
Result<Reply> Run(redisContext* c, std::span<const std::string_view> argv, bool* healthy) {
  std::vector<const char*> args;
  std::vector<size_t> lens;
  args.reserve(argv.size());
  lens.reserve(argv.size());
  for (auto a : argv) {
    args.push_back(a.data());
    lens.push_back(a.size());
  }
  ReplyPtr r(static_cast<redisReply*>(
      redisCommandArgv(c, static_cast<int>(args.size()), args.data(), lens.data())));
  if (r == nullptr) {
    *healthy = false;
    return Fail(Error::WithCause(std::string("redis: ") + (c->err != 0 ? c->errstr : "no reply"),
                                 ErrUnavailable));
  }
  return Convert(r.get());
}

}  // namespace

const Error ErrUnavailable = Error::New("redis: server unavailable");

bool IsUnavailable(const Error& err) { return error::Is(err, ErrUnavailable); }

Client::Client(Options opts) : opts_(std::move(opts)) {}

Client::~Client() {
  for (auto* c : idle_) redisFree(c);
}

Result<redisContext*> Client::Connect() {
  auto colon = opts_.addr.rfind(':');
  if (opts_.addr.empty() || colon == std::string::npos || colon == 0) {
    return Fail("redis: invalid address \"" + opts_.addr + "\" (want host:port)");
  }
  std::string host = opts_.addr.substr(0, colon);
  std::string_view portText = std::string_view(opts_.addr).substr(colon + 1);
  int port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port <= 0 || port > 65535) {
    return Fail("redis: invalid port in address \"" + opts_.addr + "\"");
  }
  redisContext* c = redisConnectWithTimeout(host.c_str(), port, ToTimeval(opts_.timeout));
  if (c == nullptr) return Fail("redis: cannot allocate a connection");
  if (c->err != 0) {
    Error err = Error::WithCause("redis: dial " + opts_.addr + ": " + c->errstr, ErrUnavailable);
    redisFree(c);
    return Fail(err);
  }
  redisSetTimeout(c, ToTimeval(opts_.timeout));
  bool healthy = true;
  if (!opts_.password.empty()) {
    std::string_view auth[] = {"AUTH", opts_.password};
    if (auto r = Run(c, auth, &healthy); !r) {
      redisFree(c);
      return Fail(r.error());
    }
  }
  if (opts_.db != 0) {
    std::string db = std::to_string(opts_.db);
    std::string_view sel[] = {"SELECT", db};
    if (auto r = Run(c, sel, &healthy); !r) {
      redisFree(c);
      return Fail(r.error());
    }
  }
  return c;
}

Result<redisContext*> Client::Acquire() {
  {
    std::unique_lock lock(mu_);
    int limit = opts_.poolSize > 0 ? opts_.poolSize : 1;
    freed_.wait(lock, [&] { return !idle_.empty() || open_ < limit; });
    if (!idle_.empty()) {
      redisContext* c = idle_.back();
      idle_.pop_back();
      return c;
    }
    open_++;
  }
  // Dial outside the lock so a slow server does not hold up callers with idle connections.
  auto c = Connect();
  if (!c) {
    std::lock_guard lock(mu_);
    open_--;
    freed_.notify_one();
  }
  return c;
}

void Client::Release(redisContext* c, bool healthy) {
  std::lock_guard lock(mu_);
  if (healthy && c->err == 0) {
    idle_.push_back(c);
  } else {
    redisFree(c);
    open_--;
  }
  freed_.notify_one();
}

Result<Reply> Client::Do(std::span<const std::string_view> argv) {
  if (argv.empty()) return Fail("redis: empty command");
  auto c = Acquire();
  if (!c) return Fail(c.error());
  bool healthy = true;
  auto r = Run(*c, argv, &healthy);
  Release(*c, healthy);
  return r;
}

Error Client::Ping() {
  std::string_view argv[] = {"PING"};
  auto r = Do(argv);
  if (!r) return r.error();
  return {};
}

Result<std::optional<std::string>> Client::Get(std::string_view key) {
  std::string_view argv[] = {"GET", key};
  auto r = Do(argv);
  if (!r) return Fail(r.error());
  if (r->type == Reply::Type::Nil) return std::optional<std::string>();
  if (r->type != Reply::Type::String) return Fail("redis: GET returned a non-string reply");
  return std::optional<std::string>(std::move(r->str));
}

Error Client::Set(std::string_view key, std::string_view value) {
  std::string_view argv[] = {"SET", key, value};
  auto r = Do(argv);
  if (!r) return r.error();
  return {};
}

Result<int64_t> Client::Del(std::span<const std::string> keys) {
  if (keys.empty()) return int64_t{0};
  std::vector<std::string_view> argv;
  argv.reserve(keys.size() + 1);
  argv.emplace_back("DEL");
  for (const auto& k : keys) argv.emplace_back(k);
  auto r = Do(argv);
  if (!r) return Fail(r.error());
  if (r->type != Reply::Type::Integer) return Fail("redis: DEL returned a non-integer reply");
  return r->integer;
}

}  // namespace platform::redis
