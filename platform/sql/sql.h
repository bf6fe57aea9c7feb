#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error/error.h"

namespace platform::sql {

using platform::error::Error;
using platform::error::Result;

// A bound statement argument or a result column: NULL, a signed 64-bit integer or a byte text.
using Value = std::variant<std::monostate, int64_t, std::string>;
using Args = std::vector<Value>;

// One result row, columns in select order. NULL reads as 0 or "".
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const { return cols_[i]; }
  int64_t Int(size_t i) const;
  std::string Str(size_t i) const;

 private:
  std::vector<Value> cols_;
};
using Rows = std::vector<Row>;

struct ExecResult {
  int64_t lastInsertId = 0;
  int64_t rowsAffected = 0;
};

// The no-row result of QueryRow, compared by identity.
extern const Error ErrNotFound;

// The server's error number carried by err or by the innermost error it wraps; 0 for none.
unsigned ErrorCode(const Error& err);
// A unique key refused a second row ("Duplicate entry ...").
bool IsDuplicateKey(const Error& err);
// The server rolled the whole transaction back to break a deadlock.
bool IsDeadlock(const Error& err);
// The client could not reach the server or lost its connection (client errors 2000 to 2999), as
// opposed to the server refusing a statement.
bool IsConnectionError(const Error& err);

// Anything that runs statements: the pooled database, or one transaction. Every statement is a
// server-side prepared statement and every value goes in as a bound argument.
class Session {
 public:
  virtual ~Session() = default;
  virtual Result<ExecResult> Exec(std::string_view query, const Args& args = {}) = 0;
  virtual Result<Rows> Query(std::string_view query, const Args& args = {}) = 0;
  // The first row of the result, or ErrNotFound when there is none.
  Result<Row> QueryRow(std::string_view query, const Args& args = {});
};

// Connection settings, each a separate value so that nothing has to be parsed or quoted.
struct Config {
  std::string host;
  unsigned port = 3306;
  std::string user;
  std::string password;
  std::string database;
  std::string unixSocket;  // used instead of host and port when set
  // Upper bound of open connections; callers wait for a free one beyond it. Lowered at run time
  // when the server refuses a connection because it has reached its own limit.
  size_t poolSize = 16;
  unsigned connectTimeoutSeconds = 10;
  // Bounds on waiting for one reply or one write to the server; 0 leaves the client's own.
  unsigned readTimeoutSeconds = 0;
  unsigned writeTimeoutSeconds = 0;
  // Statements without values run on every new connection before its first use, such as
  // session settings; one that fails fails the connection.
  std::vector<std::string> initStatements;
};

class Pool;

// A pooled database handle, safe for use from any number of threads. Opening connects to
// nothing: connections are made when a statement first needs one.
class DB final : public Session {
 public:
  static Result<std::shared_ptr<DB>> Open(const Config& cfg);
  ~DB() override;

  Result<ExecResult> Exec(std::string_view query, const Args& args = {}) override;
  Result<Rows> Query(std::string_view query, const Args& args = {}) override;

  // Runs fn inside one transaction on one connection: an error from fn rolls back and is
  // returned as it is; otherwise the commit's result is returned.
  Error Transact(const std::function<Error(Session&)>& fn);

  Error Ping();

  // Connections currently open (idle or leased); for tests and diagnostics.
  size_t OpenConnections() const;
  size_t PoolLimit() const;

 private:
  explicit DB(std::unique_ptr<Pool> pool);
  std::unique_ptr<Pool> pool_;
};

}  // namespace platform::sql
