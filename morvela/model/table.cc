/*
 * Builds the text pieces that Table joins into SQL statements and cache keys: the quoted column
 * lists and the camel-case names.
 */
#include "morvela/model/table.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace morvela::model {

ColumnLists MakeColumnLists(const std::vector<std::string>& columns) {
  // Columns that the database fills itself are left out of inserts and updates.
  static constexpr std::array<std::string_view, 7> kAutoSet = {
      "`id`",        "`create_at`",   "`create_time`", "`created_at`",
      "`update_at`", "`update_time`", "`updated_at`"};
  ColumnLists out;
  std::vector<std::string> reduced;
  for (const auto& c : columns) {
    std::string quoted = "`" + c + "`";
    out.fieldNames.push_back(quoted);
    // The match is on the quoted name, so `c_time` and `u_time` stay in the reduced lists and the
    // caller's values are written.
    if (std::find(kAutoSet.begin(), kAutoSet.end(), quoted) == kAutoSet.end()) {
      reduced.push_back(quoted);
    }
  }
  for (size_t i = 0; i < out.fieldNames.size(); ++i) {
    out.rows += (i ? "," : "") + out.fieldNames[i];
  }
  for (size_t i = 0; i < reduced.size(); ++i) {
    out.rowsExpectAutoSet += (i ? "," : "") + reduced[i];
    out.rowsWithPlaceHolder += (i ? "," : "") + reduced[i] + "=?";
  }
  return out;
}

std::string LowerCamel(const std::string& snake) {
  std::string out;
  bool up = false;
  for (char c : snake) {
    if (c == '_') {
      // The underscore is dropped and raises the next character: "dev_push_rec" gives
      // "devPushRec".
      up = true;
      continue;
    }
    // toupper is undefined for negative char values, hence the cast to unsigned char.
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

}  // namespace morvela::model
