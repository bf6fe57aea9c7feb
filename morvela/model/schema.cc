/*
 * Runs a schema file statement by statement on the caller's session and stops at the first one
 * that fails.
 */
#include "morvela/model/schema.h"

#include <fstream>
#include <sstream>

namespace morvela::model {

platform::error::Error ApplySchema(platform::sql::Session& db, const std::string& path) {
  std::ifstream in(path);
  if (!in) return platform::error::Error::New("cannot read schema file " + path);
  std::string line, stmt;
  while (std::getline(in, line)) {
    if (line.rfind("--", 0) == 0) continue;
    stmt += line + "\n";
    if (!line.empty() && line.back() == ';') {
      // Drops the newline added above, then the semicolon, so "a;" and its newline reach Exec as
      // "a".
      stmt.pop_back();
      stmt.pop_back();
      auto res = db.Exec(stmt);
      if (!res) return platform::error::Wrap("schema " + path, res.error());
      stmt.clear();
    }
  }
  return {};
}

}  // namespace morvela::model
