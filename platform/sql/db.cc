/*
 * Implements the public database interface on top of the connection pool. Each statement leases a
 * connection for just that call, while Transact holds one lease from START TRANSACTION to COMMIT
 * or ROLLBACK and passes its function a session bound to that connection. Error numbers are
 * recovered from the error text, and Row converts between integers and strings on request.
 */
#include <fmt/format.h>

#include "platform/sql/pool.h"
#include "platform/sql/sql.h"

namespace platform::sql {

const Error ErrNotFound = Error::New("sql: no rows in result set");

// Follows the causes down to the innermost error and parses its leading number: "Error 1062
// (23000): ..." gives 1062. Text without the prefix, such as that of ErrNotFound, gives 0.
unsigned ErrorCode(const Error& err) {
  const Error* e = &err;
  while (!e->Cause().ok()) e = &e->Cause();
  const std::string& text = e->Text();
  constexpr std::string_view kPrefix = "Error ";
  if (text.compare(0, kPrefix.size(), kPrefix) != 0) return 0;
  unsigned code = 0;
  for (size_t i = kPrefix.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    code = code * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return code;
}

bool IsDuplicateKey(const Error& err) { return ErrorCode(err) == 1062; }
bool IsDeadlock(const Error& err) { return ErrorCode(err) == 1213; }
bool IsConnectionError(const Error& err) {
  unsigned code = ErrorCode(err);
  return code >= 2000 && code < 3000;
}

// Text is parsed by its leading number, so "12ab" gives 12. NULL, text without a number and values
// out of range all give 0, which callers cannot tell from a stored 0.
int64_t Row::Int(size_t i) const {
  if (auto* n = std::get_if<int64_t>(&cols_[i])) return *n;
  if (auto* s = std::get_if<std::string>(&cols_[i])) {
    try {
      return std::stoll(*s);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// NULL and an empty string both come back empty.
std::string Row::Str(size_t i) const {
  if (auto* s = std::get_if<std::string>(&cols_[i])) return *s;
  if (auto* n = std::get_if<int64_t>(&cols_[i])) return std::to_string(*n);
  return {};
}

// Fetches the full result and keeps the first row, so a query that can match many rows should
// limit itself.
Result<Row> Session::QueryRow(std::string_view query, const Args& args) {
  auto rows = Query(query, args);
  if (!rows) return platform::error::Fail(rows.error());
  if (rows->empty()) return platform::error::Fail(ErrNotFound);
  return std::move(rows->front());
}

namespace {

// The session handed to a transaction's function: every statement runs on its one connection.
class TxSession final : public Session {
 public:
  explicit TxSession(Conn& conn) : conn_(conn) {}
  Result<ExecResult> Exec(std::string_view query, const Args& args) override {
    return conn_.Exec(query, args);
  }
  Result<Rows> Query(std::string_view query, const Args& args) override {
    return conn_.Query(query, args);
  }

 private:
  Conn& conn_;
};

}  // namespace

Result<std::shared_ptr<DB>> DB::Open(const Config& cfg) {
  // Nothing is checked or connected here: a bad setting shows on the first statement.
  return std::shared_ptr<DB>(new DB(std::make_unique<Pool>(cfg)));
}

DB::DB(std::unique_ptr<Pool> pool) : pool_(std::move(pool)) {}
DB::~DB() = default;

Result<ExecResult> DB::Exec(std::string_view query, const Args& args) {
  auto lease = pool_->Acquire();
  if (!lease) return platform::error::Fail(lease.error());
  return (*lease)->Exec(query, args);
}

Result<Rows> DB::Query(std::string_view query, const Args& args) {
  auto lease = pool_->Acquire();
  if (!lease) return platform::error::Fail(lease.error());
  return (*lease)->Query(query, args);
}

// The function must use the session it is given: a statement sent through the DB itself leases
// separately and runs outside this transaction.
Error DB::Transact(const std::function<Error(Session&)>& fn) {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  Conn& conn = **lease;
  if (Error err = conn.Simple("START TRANSACTION")) return err;
  // Refers to the leased connection, so the function must not keep the session after it returns.
  TxSession tx(conn);
  if (Error err = fn(tx)) {
    // A connection whose rollback failed is dropped by the pool (it is marked broken).
    (void)conn.Simple("ROLLBACK");
    // The caller gets the function's own error, whatever became of the rollback.
    return err;
  }
  // A failed commit is returned as well, so only an empty error means the work was committed.
  return conn.Simple("COMMIT");
}

Error DB::Ping() {
  auto lease = pool_->Acquire();
  if (!lease) return lease.error();
  return (*lease)->Ping();
}

size_t DB::OpenConnections() const { return pool_->Open(); }
size_t DB::PoolLimit() const { return pool_->Limit(); }

}  // namespace platform::sql
