#include "platform/rowcache/rowcache.h"

#include <charconv>
#include <random>

namespace platform::rowcache {
namespace {

// The not-found marker; an encoded row always starts with 'r', so the two never collide.
constexpr std::string_view kNotFound = "*";

std::chrono::milliseconds Jittered(std::chrono::milliseconds base) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  int64_t spread = base.count() / 10;
  if (spread <= 0) return base;
  return base + std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, spread)(rng));
}

bool ReadNumber(std::string_view& in, char end, int64_t* out) {
  size_t pos = in.find(end);
  if (pos == std::string_view::npos) return false;
  auto [p, ec] = std::from_chars(in.data(), in.data() + pos, *out);
  if (ec != std::errc() || p != in.data() + pos) return false;
  in.remove_prefix(pos + 1);
  return true;
}

}  // namespace

CachedConn::CachedConn(std::shared_ptr<sql::DB> db, std::shared_ptr<redis::Client> cache,
                       Options opts)
    : db_(std::move(db)), cache_(std::move(cache)), opts_(opts) {}

// Format: 'r', then per column 'n' (NULL), 'i' <decimal> ';' or 's' <length> ':' <bytes>.
std::string CachedConn::Encode(const sql::Row& row) {
  std::string out = "r";
  for (size_t i = 0; i < row.size(); ++i) {
    const sql::Value& v = row[i];
    if (auto* n = std::get_if<int64_t>(&v)) {
      out += 'i';
      out += std::to_string(*n);
      out += ';';
    } else if (auto* s = std::get_if<std::string>(&v)) {
      out += 's';
      out += std::to_string(s->size());
      out += ':';
      out += *s;
    } else {
      out += 'n';
    }
  }
  return out;
}

bool CachedConn::Decode(std::string_view in, sql::Row* row) {
  if (in.empty() || in[0] != 'r') return false;
  in.remove_prefix(1);
  std::vector<sql::Value> cols;
  while (!in.empty()) {
    char tag = in[0];
    in.remove_prefix(1);
    if (tag == 'n') {
      cols.emplace_back();
    } else if (tag == 'i') {
      int64_t n = 0;
      if (!ReadNumber(in, ';', &n)) return false;
      cols.emplace_back(n);
    } else if (tag == 's') {
      int64_t len = 0;
      if (!ReadNumber(in, ':', &len) || len < 0 || static_cast<uint64_t>(len) > in.size()) {
        return false;
      }
      cols.emplace_back(std::string(in.substr(0, len)));
      in.remove_prefix(len);
    } else {
      return false;
    }
  }
  *row = sql::Row(std::move(cols));
  return true;
}

Error CachedConn::ExecWithKeys(const std::function<Result<sql::ExecResult>(sql::Session&)>& exec,
                               std::span<const std::string> keys, sql::ExecResult* out) {
  auto res = exec(*db_);
  if (!res) return res.error();
  if (out != nullptr) *out = *res;
  if (keys.empty()) return Error();
  auto del = cache_->Del(keys);
  return del ? Error() : del.error();
}

Result<std::optional<sql::Row>> CachedConn::Lookup(const std::string& key, bool* notFound) {
  *notFound = false;
  auto got = cache_->Get(key);
  if (!got) return platform::error::Fail(got.error());
  if (!got->has_value()) return std::optional<sql::Row>();
  if (**got == kNotFound) {
    *notFound = true;
    return std::optional<sql::Row>(sql::Row());
  }
  sql::Row row;
  // An entry that does not decode is treated as a miss and overwritten.
  if (!Decode(**got, &row)) return std::optional<sql::Row>();
  return std::optional<sql::Row>(std::move(row));
}

void CachedConn::Store(const std::string& key, const std::string& value,
                       std::chrono::milliseconds ttl) {
  std::string ms = std::to_string(Jittered(ttl).count());
  std::string_view argv[] = {"SET", key, value, "PX", ms};
  // A failed fill only costs a later miss; the row read from MySQL is still the answer.
  (void)cache_->Do(argv);
}

Result<sql::Row> CachedConn::QueryRow(const std::string& key,
                                      const std::function<Result<sql::Row>(sql::Session&)>& query) {
  bool notFound = false;
  auto hit = Lookup(key, &notFound);
  if (!hit) return platform::error::Fail(hit.error());
  if (notFound) return platform::error::Fail(sql::ErrNotFound);
  if (hit->has_value()) return std::move(**hit);
  auto row = query(*db_);
  if (!row) {
    if (row.error() == sql::ErrNotFound) {
      Store(key, std::string(kNotFound), opts_.notFoundExpiry);
    }
    return row;
  }
  Store(key, Encode(*row), opts_.expiry);
  return row;
}

Result<sql::Row> CachedConn::QueryRowIndex(
    const std::string& key, const std::function<std::string(int64_t)>& idKey,
    const std::function<Result<sql::Row>(sql::Session&)>& indexQuery,
    const std::function<int64_t(const sql::Row&)>& idOf,
    const std::function<Result<sql::Row>(sql::Session&, int64_t)>& primaryQuery) {
  auto got = cache_->Get(key);
  if (!got) return platform::error::Fail(got.error());
  if (got->has_value()) {
    if (**got == kNotFound) return platform::error::Fail(sql::ErrNotFound);
    int64_t id = 0;
    const std::string& text = **got;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (ec == std::errc() && p == text.data() + text.size()) {
      return QueryRow(idKey(id), [&](sql::Session& s) { return primaryQuery(s, id); });
    }
  }
  auto row = indexQuery(*db_);
  if (!row) {
    if (row.error() == sql::ErrNotFound) {
      Store(key, std::string(kNotFound), opts_.notFoundExpiry);
    }
    return row;
  }
  int64_t id = idOf(*row);
  Store(idKey(id), Encode(*row), opts_.expiry);
  Store(key, std::to_string(id), opts_.expiry);
  return row;
}

}  // namespace platform::rowcache
