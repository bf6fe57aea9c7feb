#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/sql/sql.h"

namespace morvela::model {

namespace sql = platform::sql;

// One column of a row record: its name and the record field that holds it.
template <class R>
struct Column {
  std::string name;
  int64_t R::*integer = nullptr;
  std::string R::*text = nullptr;
};

template <class R>
Column<R> Int(const char* name, int64_t R::*m) {
  return Column<R>{name, m, nullptr};
}
template <class R>
Column<R> Str(const char* name, std::string R::*m) {
  return Column<R>{name, nullptr, m};
}

// The four column-list texts of a record.
struct ColumnLists {
  std::vector<std::string> fieldNames;  // every column in backquotes, in field order
  std::string rows;                     // fieldNames joined with ","
  std::string rowsExpectAutoSet;        // the same without the auto-set columns
  std::string rowsWithPlaceHolder;      // the reduced list as "`a`=?,`b`=?"
};
ColumnLists MakeColumnLists(const std::vector<std::string>& columns);

// "user_versions" -> "userVersions".
std::string LowerCamel(const std::string& snake);

// Everything the generic row model needs to know of one table: its columns, its unique key,
// its cache key prefixes and the statement texts built from them once.
template <class R>
class Table {
 public:
  Table(std::string name, std::vector<Column<R>> columns, std::vector<std::string> uniqueKey)
      : name_(std::move(name)), quoted_("`" + name_ + "`"), columns_(std::move(columns)) {
    std::vector<std::string> names;
    for (const auto& c : columns_) names.push_back(c.name);
    lists = MakeColumnLists(names);
    idPrefix = "cache:" + LowerCamel(name_) + ":id:";
    std::string where;
    if (!uniqueKey.empty()) {
      uniquePrefix = "cache:" + LowerCamel(name_) + ":";
      for (const auto& k : uniqueKey) {
        for (size_t i = 0; i < columns_.size(); ++i) {
          if (columns_[i].name == k) unique_.push_back(i);
        }
        uniquePrefix += LowerCamel(k) + ":";
        if (!where.empty()) where += " and ";
        where += "`" + k + "` = ?";
      }
      byUnique = "select " + lists.rows + " from " + quoted_ + " where " + where + " limit 1";
    }
    byId = "select " + lists.rows + " from " + quoted_ + " where `id` = ? limit 1";
    insert = "insert into " + quoted_ + " (" + lists.rowsExpectAutoSet + ") values (";
    for (size_t i = 1; i < columns_.size(); ++i) insert += i == 1 ? "?" : ", ?";
    insert += ")";
    update = "update " + quoted_ + " set " + lists.rowsWithPlaceHolder + " where `id` = ?";
    remove = "delete from " + quoted_ + " where `id` = ?";
  }

  const std::string& name() const { return name_; }
  const std::vector<Column<R>>& columns() const { return columns_; }
  // The table name in backquotes, as every statement writes it.
  const std::string& quoted() const { return quoted_; }
  bool hasUnique() const { return !unique_.empty(); }

  R FromRow(const sql::Row& row) const {
    R r{};
    for (size_t i = 0; i < columns_.size() && i < row.size(); ++i) {
      if (columns_[i].integer) {
        r.*columns_[i].integer = row.Int(i);
      } else {
        r.*columns_[i].text = row.Str(i);
      }
    }
    return r;
  }
  sql::Row ToRow(const R& r) const {
    std::vector<sql::Value> cols;
    for (size_t i = 0; i < columns_.size(); ++i) cols.push_back(Get(r, i));
    return sql::Row(std::move(cols));
  }
  // Every field but `Id`, in field order: the arguments of insert and update.
  sql::Args Values(const R& r) const {
    sql::Args out;
    for (size_t i = 1; i < columns_.size(); ++i) out.push_back(Get(r, i));
    return out;
  }
  sql::Args UniqueValues(const R& r) const {
    sql::Args out;
    for (size_t i : unique_) out.push_back(Get(r, i));
    return out;
  }
  std::string IdKey(int64_t id) const { return idPrefix + std::to_string(id); }
  // Unique key values in key order joined by ":", integers in decimal, nothing escaped.
  std::string UniqueKey(const sql::Args& values) const {
    std::string key = uniquePrefix;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) key += ":";
      if (auto* n = std::get_if<int64_t>(&values[i])) {
        key += std::to_string(*n);
      } else if (auto* s = std::get_if<std::string>(&values[i])) {
        key += *s;
      }
    }
    return key;
  }

  ColumnLists lists;
  std::string idPrefix;
  std::string uniquePrefix;  // empty for a table without a unique key
  std::string byId, byUnique, insert, update, remove;

 private:
  sql::Value Get(const R& r, size_t i) const {
    if (columns_[i].integer) return r.*columns_[i].integer;
    return r.*columns_[i].text;
  }

  std::string name_;
  std::string quoted_;
  std::vector<Column<R>> columns_;
  std::vector<size_t> unique_;
};

}  // namespace morvela::model
