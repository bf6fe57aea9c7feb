/*
 * Wraps one MySQL client handle: connecting, running prepared statements and turning results into
 * rows of integers, strings and NULLs. Exec and Query both take a statement from the
 * per-connection cache through Prepare, bind and execute it in Run, and then read the outcome.
 * Failures reported by the client library pass through ConnError or StmtError, which also mark the
 * connection broken when the error is a client-side one.
 */
#include "platform/sql/conn.h"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>

#include <cstring>
#include <mutex>

namespace platform::sql {
namespace {

// Prepared statements kept per connection; the import's statement texts are few and fixed, so
// the bound only matters for texts built with a variable number of placeholders.
constexpr size_t kMaxCachedStatements = 256;

// The library's initialisation is not thread-safe, so it must be done once before threads connect
// at the same time.
void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ErrorCode in db.cc reads the number back out of this text, so the "Error " prefix and the digits
// right after it must stay as they are.
Error ServerError(unsigned code, const char* state, const char* text) {
  return Error::New(fmt::format("Error {} ({}): {}", code, state, text));
}

// These types are fetched as int64; the rest, decimals, floats and dates included, arrive as text.
bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The options must be set before mysql_real_connect to take effect. A failure without a server or
// client error number, such as running out of memory, leaves *errnoOut at 0.
Result<std::unique_ptr<Conn>> Conn::Connect(const Config& cfg, unsigned* errnoOut) {
  LibraryInit();
  *errnoOut = 0;
  MYSQL* my = mysql_init(nullptr);
  if (my == nullptr) return platform::error::Fail("mysql: out of memory");
  unsigned timeout = cfg.connectTimeoutSeconds;
  mysql_options(my, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  // Zero leaves the client library's own timeout in place; the same goes for the write timeout.
  if (unsigned t = cfg.readTimeoutSeconds; t != 0) mysql_options(my, MYSQL_OPT_READ_TIMEOUT, &t);
  if (unsigned t = cfg.writeTimeoutSeconds; t != 0) mysql_options(my, MYSQL_OPT_WRITE_TIMEOUT, &t);
  mysql_options(my, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  unsigned zero = 0;
  mysql_options(my, MYSQL_OPT_LOCAL_INFILE, &zero);
  my_bool noReconnect = 0;
  // A silent reconnect would drop an open transaction and invalidate the statements held in
  // stmts_, so a lost connection must surface as an error instead.
  mysql_options(my, MYSQL_OPT_RECONNECT, &noReconnect);
  for (const std::string& init : cfg.initStatements) {
    mysql_options(my, MYSQL_INIT_COMMAND, init.c_str());
  }
  const char* socket = cfg.unixSocket.empty() ? nullptr : cfg.unixSocket.c_str();
  const char* host = socket ? "localhost" : cfg.host.c_str();
  if (mysql_real_connect(my, host, cfg.user.c_str(), cfg.password.c_str(),
                         cfg.database.empty() ? nullptr : cfg.database.c_str(),
                         socket ? 0 : cfg.port, socket, 0) == nullptr) {
    *errnoOut = mysql_errno(my);
    // The error text belongs to the handle, so it is copied before mysql_close frees it.
    Error err = ServerError(mysql_errno(my), mysql_sqlstate(my), mysql_error(my));
    mysql_close(my);
    return platform::error::Fail(err);
  }
  return std::unique_ptr<Conn>(new Conn(my));
}

Conn::~Conn() {
  for (auto& [text, st] : stmts_) mysql_stmt_close(st);
  mysql_close(my_);
}

void Conn::NoteErrno(unsigned code) {
  // Client-side errors (2000 and up) mean the connection itself failed; the pool drops it.
  if (code >= CR_MIN_ERROR && code <= CR_MAX_ERROR) broken_ = true;
}

Error Conn::ConnError() {
  NoteErrno(mysql_errno(my_));
  return ServerError(mysql_errno(my_), mysql_sqlstate(my_), mysql_error(my_));
}

Error Conn::StmtError(MYSQL_STMT* st) {
  NoteErrno(mysql_stmt_errno(st));
  return ServerError(mysql_stmt_errno(st), mysql_stmt_sqlstate(st), mysql_stmt_error(st));
}

// Statements are cached by their exact text. When 256 are held, the next new text closes them all
// and starts over, so a returned pointer is good only until the next Prepare.
Result<MYSQL_STMT*> Conn::Prepare(std::string_view query) {
  std::string key(query);
  if (auto it = stmts_.find(key); it != stmts_.end()) return it->second;
  if (stmts_.size() >= kMaxCachedStatements) {
    for (auto& [text, st] : stmts_) mysql_stmt_close(st);
    stmts_.clear();
  }
  MYSQL_STMT* st = mysql_stmt_init(my_);
  if (st == nullptr) return platform::error::Fail(ConnError());
  my_bool updateMax = 1;
  // Makes mysql_stmt_store_result compute each column's max_length, from which Query sizes its
  // buffers.
  mysql_stmt_attr_set(st, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMax);
  if (mysql_stmt_prepare(st, query.data(), query.size()) != 0) {
    Error err = StmtError(st);
    mysql_stmt_close(st);
    return platform::error::Fail(err);
  }
  stmts_.emplace(std::move(key), st);
  return st;
}

// The binds point straight into args and the local lengths, which only have to live until
// mysql_stmt_execute returns. An argument that is neither an integer nor a string is sent as NULL.
Error Conn::Run(MYSQL_STMT* st, const Args& args) {
  // mysql_stmt_bind_param reads one bind per placeholder, so a shorter array would be read past
  // its end.
  if (mysql_stmt_param_count(st) != args.size()) {
    return Error::New(fmt::format("sql: statement expects {} arguments, got {}",
                                  mysql_stmt_param_count(st), args.size()));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    if (auto* n = std::get_if<int64_t>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = const_cast<int64_t*>(n);
    } else if (auto* s = std::get_if<std::string>(&args[i])) {
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = const_cast<char*>(s->data());
      b.buffer_length = lengths[i] = s->size();
      b.length = &lengths[i];
    } else {
      b.buffer_type = MYSQL_TYPE_NULL;
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st, binds.data()) != 0) return StmtError(st);
  if (mysql_stmt_execute(st) != 0) return StmtError(st);
  return Error();
}

Result<ExecResult> Conn::Exec(std::string_view query, const Args& args) {
  auto st = Prepare(query);
  if (!st) return platform::error::Fail(st.error());
  if (Error err = Run(*st, args)) return platform::error::Fail(err);
  ExecResult res{static_cast<int64_t>(mysql_stmt_insert_id(*st)),
                 static_cast<int64_t>(mysql_stmt_affected_rows(*st))};
  // A statement run through Exec may still produce rows; they are not wanted.
  if (mysql_stmt_field_count(*st) > 0) {
    // An unread result would block the next command on this connection with an out-of-sync error.
    mysql_stmt_store_result(*st);
    mysql_stmt_free_result(*st);
  }
  return res;
}

// Buffers the whole result in the client, binds one reusable buffer per column, and copies each
// fetched row out of those buffers. A statement that yields no columns returns no rows and is not
// an error.
Result<Rows> Conn::Query(std::string_view query, const Args& args) {
  auto stp = Prepare(query);
  if (!stp) return platform::error::Fail(stp.error());
  MYSQL_STMT* st = *stp;
  if (Error err = Run(st, args)) return platform::error::Fail(err);
  unsigned ncols = mysql_stmt_field_count(st);
  Rows rows;
  if (ncols == 0) return rows;
  // Has to come before the buffers are sized and the rows reserved, as it supplies both max_length
  // and the row count.
  if (mysql_stmt_store_result(st) != 0) return platform::error::Fail(StmtError(st));
  MYSQL_RES* meta = mysql_stmt_result_metadata(st);
  if (meta == nullptr) {
    mysql_stmt_free_result(st);
    return platform::error::Fail(StmtError(st));
  }
  MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  std::vector<MYSQL_BIND> binds(ncols);
  std::vector<int64_t> ints(ncols);
  std::vector<std::string> bufs(ncols);
  std::vector<unsigned long> lengths(ncols);
  std::vector<my_bool> nulls(ncols);
  std::vector<bool> isInt(ncols);
  for (unsigned i = 0; i < ncols; ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    isInt[i] = IsIntegerType(fields[i].type);
    if (isInt[i]) {
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &ints[i];
      b.is_unsigned = 0;
    } else {
      // The extra byte keeps the buffer non-empty when the column holds only NULLs or empty
      // strings; a longest value of 5 bytes gets 6.
      bufs[i].resize(fields[i].max_length + 1);
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = bufs[i].data();
      b.buffer_length = bufs[i].size();
    }
    b.length = &lengths[i];
    b.is_null = &nulls[i];
  }
  // The fields array lives inside meta, so meta is freed only once the loop above is done with it.
  mysql_free_result(meta);
  Error err;
  if (mysql_stmt_bind_result(st, binds.data()) != 0) {
    err = StmtError(st);
  } else {
    rows.reserve(mysql_stmt_num_rows(st));
    for (;;) {
      int rc = mysql_stmt_fetch(st);
      if (rc == MYSQL_NO_DATA) break;
      // Only 1 means failure. A truncated row also returns a non-zero code, but it goes on and is
      // handled below by comparing lengths.
      if (rc == 1) {
        err = StmtError(st);
        break;
      }
      std::vector<Value> cols(ncols);
      for (unsigned i = 0; i < ncols; ++i) {
        // The column keeps its default value, which stands for NULL.
        if (nulls[i]) continue;
        if (isInt[i]) {
          cols[i] = ints[i];
        } else if (lengths[i] <= bufs[i].size()) {
          // The length is passed explicitly so that zero bytes inside the value survive.
          cols[i] = std::string(bufs[i].data(), lengths[i]);
        } else {
          // Longer than the stored maximum (a converted type): fetch the whole value.
          std::string whole(lengths[i], '\0');
          MYSQL_BIND one;
          std::memset(&one, 0, sizeof one);
          unsigned long got = 0;
          one.buffer_type = MYSQL_TYPE_STRING;
          one.buffer = whole.data();
          one.buffer_length = whole.size();
          one.length = &got;
          if (mysql_stmt_fetch_column(st, &one, i, 0) != 0) {
            err = StmtError(st);
            // Leaves only the column loop; the check of err after it ends the row loop, so no
            // half-filled row is added.
            break;
          }
          cols[i] = std::move(whole);
        }
      }
      if (err) break;
      rows.emplace_back(std::move(cols));
    }
  }
  // Reached on success and on failure alike, because the statement stays in the cache and must be
  // ready to execute again.
  mysql_stmt_free_result(st);
  if (err) return platform::error::Fail(err);
  return rows;
}

// Sends the text directly, without preparing it or taking a place in the statement cache.
Error Conn::Simple(std::string_view query) {
  if (mysql_real_query(my_, query.data(), query.size()) != 0) return ConnError();
  return Error();
}

Error Conn::Ping() {
  if (mysql_ping(my_) != 0) return ConnError();
  return Error();
}

}  // namespace platform::sql
