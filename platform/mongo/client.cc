/*
 * Keeps one connected client per URI text for the whole process and lends out its pooled driver
 * clients. ForURI looks in a map guarded by a mutex and, on a miss, builds a pool, pings the
 * server and only then stores the client. PooledClient pairs each pop from the pool with a push.
 */
#include "platform/mongo/client.h"

#include <mongoc/mongoc.h>

#include <map>
#include <mutex>

#include "platform/mongo/bson_error.h"

namespace platform::mongo {
namespace {

std::once_flag initOnce;

std::mutex& clientsMutex() {
  static std::mutex mu;
  return mu;
}

// Allocated once and not destroyed at exit, so code that runs during shutdown can still use the
// map.
std::map<std::string, std::shared_ptr<Client>>& clients() {
  static auto* m = new std::map<std::string, std::shared_ptr<Client>>();
  return *m;
}

void SetUnlessGiven(mongoc_uri_t* uri, const char* option, int ms) {
  if (ms > 0 && !mongoc_uri_has_option(uri, option))
    mongoc_uri_set_option_as_int32(uri, option, ms);
}

}  // namespace

const Error ErrUnavailable = Error::New("mongo: server unavailable");

bool IsUnavailable(const Error& err) { return error::Is(err, ErrUnavailable); }

Result<std::shared_ptr<Client>> Client::ForURI(const std::string& uri, const Timeouts& timeouts) {
  std::call_once(initOnce, [] { mongoc_init(); });
  // Held through the ping as well, so two first callers cannot build two pools for one URI.
  // Callers for other URIs wait meanwhile.
  std::lock_guard lock(clientsMutex());
  if (auto it = clients().find(uri); it != clients().end()) return it->second;

  bson_error_t err;
  mongoc_uri_t* parsed = mongoc_uri_new_with_error(uri.c_str(), &err);
  if (parsed == nullptr) return error::Fail(ErrorFrom(err));
  SetUnlessGiven(parsed, MONGOC_URI_CONNECTTIMEOUTMS, timeouts.connectMs);
  SetUnlessGiven(parsed, MONGOC_URI_SERVERSELECTIONTIMEOUTMS, timeouts.serverSelectionMs);
  SetUnlessGiven(parsed, MONGOC_URI_SOCKETTIMEOUTMS, timeouts.socketMs);
  mongoc_client_pool_t* pool = mongoc_client_pool_new(parsed);
  mongoc_uri_destroy(parsed);
  if (pool == nullptr) return error::Fail("mongo: cannot create client pool for the URI");
  mongoc_client_pool_set_error_api(pool, MONGOC_ERROR_API_VERSION_2);

  std::shared_ptr<Client> client(new Client(pool));
  // A client that fails its ping never enters the map, so a later call with the same URI tries
  // afresh.
  if (Error e = client->Ping()) {
    mongoc_client_pool_destroy(pool);
    client->pool_ = nullptr;
    return error::Fail(e);
  }
  clients()[uri] = client;
  return client;
}

Error Client::Ping() {
  PooledClient c(pool_);
  bson_t* cmd = BCON_NEW("ping", BCON_INT32(1));
  bson_t reply;
  bson_error_t err;
  bool ok = mongoc_client_command_simple(c.get(), "admin", cmd, nullptr, &reply, &err);
  bson_destroy(cmd);
  // The driver initializes the reply on failure too, so it is destroyed before ok is looked at.
  bson_destroy(&reply);
  if (!ok) return ErrorFrom(err);
  return {};
}

// The pop blocks while the pool has no client to spare, so a thread should not hold more of these
// than it needs.
PooledClient::PooledClient(mongoc_client_pool_t* pool)
    : pool_(pool), client_(mongoc_client_pool_pop(pool)) {}

PooledClient::~PooledClient() { mongoc_client_pool_push(pool_, client_); }

}  // namespace platform::mongo
