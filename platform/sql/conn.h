#pragma once

#include <mysql.h>

#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/sql/sql.h"

namespace platform::sql {

// One MariaDB connection with its cache of prepared statements. Not thread-safe: the pool hands
// it to one user at a time.
class Conn {
 public:
  // Connects; on failure returns the server's error and its number in *errnoOut.
  static Result<std::unique_ptr<Conn>> Connect(const Config& cfg, unsigned* errnoOut);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Result<ExecResult> Exec(std::string_view query, const Args& args);
  Result<Rows> Query(std::string_view query, const Args& args);
  // A statement without values (transaction control).
  Error Simple(std::string_view query);
  Error Ping();

  // True once an error showed the connection cannot be trusted any more.
  bool broken() const { return broken_; }

 private:
  explicit Conn(MYSQL* my) : my_(my) {}
  Result<MYSQL_STMT*> Prepare(std::string_view query);
  Error Run(MYSQL_STMT* st, const Args& args);
  Error StmtError(MYSQL_STMT* st);
  Error ConnError();
  void NoteErrno(unsigned code);

  MYSQL* my_;
  std::unordered_map<std::string, MYSQL_STMT*> stmts_;
  bool broken_ = false;
};

}  // namespace platform::sql
