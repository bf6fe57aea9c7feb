#pragma once

#include <memory>
#include <string>

#include "platform/error/error.h"

typedef struct _mongoc_client_pool_t mongoc_client_pool_t;
typedef struct _mongoc_client_t mongoc_client_t;

namespace platform::mongo {

using platform::error::Error;
using platform::error::Result;

// The cause of every failure to reach the server or to keep a connection to it, compared by
// identity (server error replies do not carry it).
extern const Error ErrUnavailable;
bool IsUnavailable(const Error& err);

// Bounds on the driver's waits, in milliseconds; 0 keeps the driver's default. A value the URI
// sets itself wins.
struct Timeouts {
  int connectMs = 0;
  int serverSelectionMs = 0;
  int socketMs = 0;
};

// A connection to one MongoDB deployment, shared by the whole process and safe for concurrent
// use: each operation borrows a client of the underlying pool for its duration.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The one client for `uri` in this process, made, connected and checked with a ping on first
  // use; later calls with the same text return the same client (with the timeouts of the first).
  static Result<std::shared_ptr<Client>> ForURI(const std::string& uri,
                                                const Timeouts& timeouts = {});

  // Sends {ping: 1} to the "admin" database.
  Error Ping();

  mongoc_client_pool_t* pool() const { return pool_; }

 private:
  explicit Client(mongoc_client_pool_t* pool) : pool_(pool) {}

  // Never freed: clients live as long as the process.
  mongoc_client_pool_t* pool_;
};

// A client of the pool for the lifetime of this value.
class PooledClient {
 public:
  explicit PooledClient(mongoc_client_pool_t* pool);
  ~PooledClient();
  PooledClient(const PooledClient&) = delete;
  PooledClient& operator=(const PooledClient&) = delete;

  mongoc_client_t* get() const { return client_; }

 private:
  mongoc_client_pool_t* pool_;
  mongoc_client_t* client_;
};

}  // namespace platform::mongo
